#pragma once
// Checksums (OpenSSL's), as lower-case hex: the hub's file checksums and the converted
// model's layout check. Throw std::runtime_error when a file cannot be read.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quillory::digest {

// sha256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* data, std::size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest so far; the object must be reset() before further use.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_of_file(const std::filesystem::path& path);

// git's blob id of a file: sha1 of "blob {size}\0" followed by the bytes.
std::string git_blob_sha1(const std::filesystem::path& path);

}  // namespace quillory::digest
