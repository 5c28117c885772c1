/*
 * Runs bytes through an OpenSSL digest context and spells the result in hex. The whole-file
 * functions share one reading loop and differ in algorithm and prefix, while Sha256 keeps its
 * context between calls so that a caller can feed it in pieces.
 */
#include "core/frame/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace quillory::digest {

namespace {

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half goes first, so byte 0x3f becomes "3f" and SHA-256's 32 bytes become 64
    // characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// The digest of `prefix` followed by the file's bytes.
std::string digest_of_file(const EVP_MD* kind, const std::string& prefix, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path.string() + ": " + std::strerror(errno));
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), kind, nullptr))
    throw std::runtime_error("Could not start a checksum");
  EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
  std::vector<char> buffer(1 << 20);
  // A short last read fails the stream, yet gcount() still tells how much arrived: a file of 1 MiB
  // and 5 bytes gives a full piece, then one of 5.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets the eof and fail bits but not bad, so a normal finish passes.
  if (in.bad()) throw std::runtime_error("Could not read " + path.string());
  return hex_digest(ctx.get());
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::runtime_error("Could not start a checksum");
  reset();
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
std::string Sha256::hex() { return hex_digest(ctx_); }

std::string sha256_of_file(const fs::path& path) { return digest_of_file(EVP_sha256(), "", path); }

std::string git_blob_sha1(const fs::path& path) {
  std::string prefix = "blob " + std::to_string(fs::file_size(path));
  // Appended as a character, because a "\0" literal would count as an empty string.
  prefix += '\0';
  return digest_of_file(EVP_sha1(), prefix, path);
}

}  // namespace quillory::digest
