#pragma once
// Reader of CTranslate2's model.bin (binary versions 1 to 6): named arrays with a shape
// and a data type, plus aliases. The file is memory-mapped and read in place; every
// field is bounds-checked, so a truncated or hostile file gives a ModelError, never a crash.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::speech {

// A model file or directory that cannot be used; the message says which file and why.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// CTranslate2's data type ids.
enum class DType : std::uint8_t { Float32 = 0, Int8 = 1, Int16 = 2, Int32 = 3, Float16 = 4, BFloat16 = 5 };

struct Variable {
  std::string name;
  std::vector<std::uint32_t> shape;  // row-major
  DType dtype = DType::Float32;
  const std::uint8_t* data = nullptr;  // little-endian, inside the mapping
  std::size_t num_bytes = 0;

  std::size_t elements() const;
  // The values as float32 (float types only; `first`/`count` in elements).
  void to_float(float* out, std::size_t first, std::size_t count) const;
  std::vector<float> to_float() const;
  // A rank-0 integer (any int type) or float scalar, as an integer.
  long long scalar() const;
};

class ModelBin {
 public:
  // Maps and parses a file. Throws ModelError naming the file and the fault.
  static ModelBin open(const std::filesystem::path& path);
  // Parses bytes held in memory (copied).
  static ModelBin parse(std::string bytes, std::string_view label = "model.bin");

  std::uint32_t binary_version() const { return version_; }
  const std::string& spec_name() const { return spec_name_; }
  std::uint32_t spec_revision() const { return spec_revision_; }

  // A variable by name or alias; nullptr when absent (an alias to nothing is absent too).
  const Variable* find(std::string_view name) const;
  // As find, or throws ModelError "model.bin has no variable {name}".
  const Variable& get(std::string_view name) const;
  const std::map<std::string, Variable, std::less<>>& variables() const { return variables_; }
  const std::string& label() const { return label_; }

 private:
  void parse_all();

  std::shared_ptr<const void> storage_;  // keeps the mapping or buffer alive
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::string label_;
  std::uint32_t version_ = 0;
  std::string spec_name_;
  std::uint32_t spec_revision_ = 1;
  std::map<std::string, Variable, std::less<>> variables_;
  std::map<std::string, std::string, std::less<>> aliases_;
};

}  // namespace quillory::speech
