/*
 * Reads a binary file of named arrays into an index of variables and aliases without copying the
 * array data. Both ways in, a memory-mapped file or a string of bytes, set up the same fields and
 * then run one parser, which checks every length against the bytes left before using it. Each
 * Variable points into that storage, so its data is valid only while the storage is held. Numbers
 * are converted only when a caller asks for floats or a scalar, and malformed input ends in a
 * ModelError.
 */
#include "core/speech/model_bin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>

namespace quillory::speech {

namespace {

std::size_t item_size(DType t) {
  switch (t) {
    case DType::Float32:
    case DType::Int32:
      return 4;
    case DType::Int16:
    case DType::Float16:
    case DType::BFloat16:
      return 2;
    case DType::Int8:
      return 1;
  }
  // Reached only by a value outside the cases above.
  return 0;
}

// Widens a 16-bit float exactly. The exponent bias goes from 15 to 127, hence the 112 added below:
// 0x3c00 has exponent 15, which becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ff;
  std::uint32_t bits;
  if (exp == 0x1f) {
    // Infinity and NaN: the exponent is all ones in both formats, and the NaN payload is kept.
    bits = sign | 0x7f800000 | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: renormalise
    // Shifts the leading one up to bit 10, lowering the exponent at each step. For 0x0200 one
    // shift gives exponent 112, which is 2^-15. The loop ends because a zero mantissa was handled
    // above.
    exp = 113;
    while (!(mant & 0x400)) {
      mant <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
  }
  return std::bit_cast<float>(bits);
}

template <typename T>
T load(const std::uint8_t* p) {
  T v;
  // Array data follows names of varying length and may be unaligned, so it is copied out rather
  // than read through a cast pointer.
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian hosts only (x86-64, arm64)
}

// Bounds-checked cursor over the file's bytes.
struct Cursor {
  const std::uint8_t* p;
  std::size_t size, pos = 0;
  const std::string& label;

  [[noreturn]] void truncated(std::string_view what) const {
    throw ModelError(label + " is truncated (in " + std::string(what) + ")");
  }
  const std::uint8_t* take(std::size_t n, std::string_view what) {
    // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n could for a huge n.
    if (n > size - pos) truncated(what);
    const auto* r = p + pos;
    pos += n;
    return r;
  }
  template <typename T>
  T read(std::string_view what) {
    return load<T>(take(sizeof(T), what));
  }
  std::string string(std::string_view what) {
    // The stored length counts the closing zero byte: "abc" is stored with length 4 and returned
    // as 3 characters.
    const auto len = read<std::uint16_t>(what);
    if (len == 0)
      throw ModelError(label + " has an invalid string length of 0 (in " + std::string(what) + ")");
    const auto* s = take(len, what);
    if (s[len - 1] != 0)
      throw ModelError(label + " has an unterminated string (in " + std::string(what) + ")");
    return std::string(reinterpret_cast<const char*>(s), len - 1);
  }
};

// Owns one mapping and unmaps it when the last holder lets go; a null addr means nothing was
// mapped.
struct Mapping {
  void* addr = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (addr) munmap(addr, size);
  }
};

}  // namespace

std::size_t Variable::elements() const {
  // Starting from 1 makes an empty shape, a scalar, count as one element; a zero dimension gives
  // 0.
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// first and count are in elements, not bytes, and are not checked here: the caller keeps first +
// count within elements(). Integer types throw unless count is 0.
void Variable::to_float(float* out, std::size_t first, std::size_t count) const {
  if (count == 0) return;  // an empty array has no buffer: memcpy must not see null
  const std::uint8_t* p = data + first * item_size(dtype);
  switch (dtype) {
    case DType::Float32:
      std::memcpy(out, p, count * 4);
      return;
    case DType::Float16:
      for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float(load<std::uint16_t>(p + 2 * i));
      return;
    case DType::BFloat16:
      // A bfloat16 is the upper half of a 32-bit float, so 0x3f80 becomes 0x3f800000, which is
      // 1.0.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = std::bit_cast<float>(std::uint32_t(load<std::uint16_t>(p + 2 * i)) << 16);
      return;
    default:
      throw ModelError("variable " + name + " is not a floating-point array");
  }
}

std::vector<float> Variable::to_float() const {
  std::vector<float> v(elements());
  to_float(v.data(), 0, v.size());
  return v;
}

long long Variable::scalar() const {
  if (!shape.empty()) throw ModelError("variable " + name + " is not a scalar");
  switch (dtype) {
    case DType::Int8:
      return load<std::int8_t>(data);
    case DType::Int16:
      return load<std::int16_t>(data);
    case DType::Int32:
      return load<std::int32_t>(data);
    default: {
      float f;
      to_float(&f, 0, 1);
      // Out of range (or NaN), the cast would be undefined.
      if (!(f >= -0x1p63f && f < 0x1p63f)) throw ModelError("variable " + name + " is out of range");
      // The fraction is dropped, so 2.9 gives 2.
      return static_cast<long long>(f);
    }
  }
}

ModelBin ModelBin::open(const std::filesystem::path& path) {
  const std::string label = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ModelError("cannot open " + label + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelError(label + " is not a regular file");
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0. An empty file stays unmapped and fails in the parser as truncated.
  if (mapping->size > 0) {
    void* addr = mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw ModelError("cannot map " + label + ": " + std::strerror(err));
    }
    // Set only on success, so the destructor never sees MAP_FAILED. The mapping outlives the
    // descriptor closed below.
    mapping->addr = addr;
  }
  ::close(fd);
  ModelBin m;
  m.bytes_ = static_cast<const std::uint8_t*>(mapping->addr);
  m.size_ = mapping->size;
  m.storage_ = mapping;
  m.label_ = label;
  m.parse_all();
  return m;
}

ModelBin ModelBin::parse(std::string bytes, std::string_view label) {
  // Held on the heap so the bytes keep their address when the ModelBin moves, even for a string
  // short enough to be stored inline.
  auto buffer = std::make_shared<std::string>(std::move(bytes));
  ModelBin m;
  m.bytes_ = reinterpret_cast<const std::uint8_t*>(buffer->data());
  m.size_ = buffer->size();
  m.storage_ = buffer;
  m.label_ = label;
  m.parse_all();
  return m;
}

// Fields have no markers between them, so the reads must follow the file's order exactly; each
// version test decides whether a field is there at all.
void ModelBin::parse_all() {
  Cursor c{bytes_, size_, 0, label_};
  version_ = c.read<std::uint32_t>("binary version");
  if (version_ == 0 || version_ > 6)
    throw ModelError(label_ + " has binary version " + std::to_string(version_) +
                     "; versions 1 to 6 are supported");
  if (version_ >= 2) {
    spec_name_ = c.string("spec name");
    spec_revision_ = c.read<std::uint32_t>("spec revision");
  }
  const auto count = c.read<std::uint32_t>("variable count");
  for (std::uint32_t i = 0; i < count; ++i) {
    Variable v;
    v.name = c.string("variable name");
    const auto rank = c.read<std::uint8_t>(v.name);
    std::size_t elements = 1;
    for (unsigned d = 0; d < rank; ++d) {
      v.shape.push_back(c.read<std::uint32_t>(v.name));
      // Caps the element count at 2^48, so multiplying by an item size of at most 4 cannot
      // overflow 64 bits. Three dimensions of 65536 just pass; a further dimension of 2 is
      // refused. The zero test avoids dividing by zero.
      if (v.shape.back() != 0 && elements > (std::size_t(1) << 48) / v.shape.back())
        throw ModelError(label_ + ": variable " + v.name + " has an impossible shape");
      elements *= v.shape.back();
    }
    const auto type_byte = c.read<std::uint8_t>(v.name);
    const auto size_field = c.read<std::uint32_t>(v.name);
    std::size_t num_bytes;
    if (version_ >= 4) {
      if (type_byte > 5)
        throw ModelError(label_ + ": variable " + v.name + " has unknown data type " +
                         std::to_string(type_byte));
      v.dtype = static_cast<DType>(type_byte);
      num_bytes = size_field;
    } else {  // before version 4: the byte is the item size, the count is in elements
      if (type_byte == 4)
        v.dtype = DType::Float32;
      else if (type_byte == 2)
        v.dtype = DType::Int16;
      else if (type_byte == 1)
        v.dtype = DType::Int8;
      else
        throw ModelError(label_ + ": variable " + v.name + " has unknown item size " +
                         std::to_string(type_byte));
      // Widened before multiplying: 2^30 items of 4 bytes are 2^32 bytes, which would wrap to 0 in
      // 32 bits.
      num_bytes = std::size_t(size_field) * type_byte;
    }
    // Once this holds, elements() and the byte count agree, so reading a whole variable stays
    // inside its data.
    if (num_bytes != elements * item_size(v.dtype))
      throw ModelError(label_ + ": variable " + v.name + " has " + std::to_string(num_bytes) +
                       " bytes, its shape needs " + std::to_string(elements * item_size(v.dtype)));
    v.num_bytes = num_bytes;
    v.data = c.take(num_bytes, v.name);
    if (!variables_.emplace(v.name, v).second)
      throw ModelError(label_ + ": variable " + v.name + " appears twice");
  }
  if (version_ >= 3) {
    const auto n_aliases = c.read<std::uint32_t>("alias count");
    for (std::uint32_t i = 0; i < n_aliases; ++i) {
      auto alias = c.string("alias name");
      auto target = c.string("alias target");
      // A repeated alias takes the later target, while a repeated variable is an error. Targets
      // are not checked here; find returns null for one that names no variable.
      aliases_[std::move(alias)] = std::move(target);
    }
  }
  if (c.pos != size_)
    throw ModelError(label_ + " has " + std::to_string(size_ - c.pos) + " unexpected bytes at the end");
}

// A variable's own name wins over an alias of the same name. Aliases are followed one step only,
// so an alias of an alias is not found.
const Variable* ModelBin::find(std::string_view name) const {
  if (auto it = variables_.find(name); it != variables_.end()) return &it->second;
  if (auto a = aliases_.find(name); a != aliases_.end()) {
    if (auto it = variables_.find(a->second); it != variables_.end()) return &it->second;
  }
  return nullptr;
}

const Variable& ModelBin::get(std::string_view name) const {
  if (const auto* v = find(name)) return *v;
  throw ModelError(label_ + " has no variable " + std::string(name));
}

}  // namespace quillory::speech
