/*
 * Supplies the speech tests with models, recordings and expected outputs by running external
 * tools, and reads or writes the binary formats involved. generated_model, speech_wav and
 * reference each derive a path under test_dir() from their arguments and run a tool only when that
 * file is absent. reference then unpacks its .npz through parse_npy, while edited_model lets a
 * callback alter the default model's variables and writes them back through serialize_model_bin. A
 * failing tool surfaces as std::runtime_error, so tests ask python_missing first and skip.
 */
#include "speech/speech_fixtures.h"

#include <sndfile.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/speech/model_bin.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::testing {

namespace {

const std::string PYTHON = "/usr/bin/python3";
const fs::path TOOLS = fs::path(QUILLORY_SOURCE_DIR) / "tests" / "speech" / "tools";

// argv needs at least two entries, because the failure message quotes argv[0] and argv[1].
void run_or_throw(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeout_s = 300;
  const auto r = run_process(argv, options);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err + r.out);
}

// Makes a directory name: a character that is not a letter or digit becomes an underscore, and one
// more closes each argument. {"--vocab", "v3"} gives "__vocab_v3_".
std::string key_of(const std::vector<std::string>& args) {
  std::string key;
  for (const auto& a : args) {
    for (char c : a) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    key += '_';
  }
  return key.empty() ? "default" : key;
}

// One .npy entry of an uncompressed .npz (float64 or int64, C order).
Array parse_npy(const std::string& npy) {
  if (npy.size() < 10 || npy.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not a .npy entry");
  std::uint16_t header_len;
  // The 16-bit header length sits at byte 8 and the header text starts at byte 10, so the data
  // begin at 10 + header_len.
  std::memcpy(&header_len, npy.data() + 8, 2);
  const std::string header = npy.substr(10, header_len);
  Array a;
  const auto open = header.find('(', header.find("'shape'"));
  const auto close = header.find(')', open);
  std::string dims = header.substr(open + 1, close - open - 1);
  // Collects the runs of digits between the parentheses: "(4, 51865)" gives 4 and 51865. After the
  // comma of "(3,)" no digit follows, and the break keeps stoul from seeing an empty string.
  for (std::size_t p = 0; p < dims.size();) {
    while (p < dims.size() && !std::isdigit(static_cast<unsigned char>(dims[p]))) ++p;
    if (p >= dims.size()) break;
    std::size_t end = p;
    while (end < dims.size() && std::isdigit(static_cast<unsigned char>(dims[end]))) ++end;
    a.shape.push_back(std::stoul(dims.substr(p, end - p)));
    p = end;
  }
  // Starting at 1 makes the empty shape "()" a single value.
  std::size_t n = 1;
  for (auto d : a.shape) n *= d;
  const char* data = npy.data() + 10 + header_len;
  a.values.resize(n);
  if (header.find("<f8") != std::string::npos) {
    std::memcpy(a.values.data(), data, n * 8);
  } else if (header.find("<i8") != std::string::npos) {
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t v;
      std::memcpy(&v, data + 8 * i, 8);
      a.values[i] = double(v);
    }
  } else {
    throw std::runtime_error("unexpected .npy type in " + header);
  }
  return a;
}

}  // namespace

std::optional<std::string> python_missing() {
  // The static initialiser runs the checks once per process; later calls return the stored answer
  // without starting Python again.
  static const std::optional<std::string> missing = []() -> std::optional<std::string> {
    if (!fs::exists(PYTHON)) return "needs Debian's /usr/bin/python3 (run scripts/bootstrap)";
    const auto r = run_process({PYTHON, "-c", "import numpy"});
    if (r.exit_code != 0) return "needs python3-numpy for the reference tools (run scripts/bootstrap)";
    return std::nullopt;
  }();
  return missing;
}

fs::path generated_model(const std::vector<std::string>& args) {
  const fs::path dir = test_dir() / "models" / key_of(args);
  // Looks for model.bin rather than the directory, so a directory without it is generated again.
  if (!fs::exists(dir / "model.bin")) {
    std::vector<std::string> argv{PYTHON, (TOOLS / "fw_model.py").string(), dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_or_throw(argv);
  }
  return dir;
}

fs::path speech_wav(const std::string& text) {
  const fs::path wav = test_dir() / "wav" / (std::to_string(std::hash<std::string>{}(text)) + ".wav");
  if (!fs::exists(wav)) {
    fs::create_directories(wav.parent_path());
    const fs::path raw = wav.string() + ".espeak.wav";
    run_or_throw({"espeak-ng", "-w", raw.string(), text});
    run_or_throw(
        {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav.string()});
    fs::remove(raw);
  }
  return wav;
}

std::map<std::string, Array> reference(const fs::path& model, const std::vector<std::string>& args) {
  // The model path is part of the hash, so the same arguments against two models do not share a
  // result.
  const fs::path out =
      test_dir() / "ref" / (std::to_string(std::hash<std::string>{}(key_of(args) + model.string())) + ".npz");
  if (!fs::exists(out)) {
    fs::create_directories(out.parent_path());
    std::vector<std::string> argv{PYTHON, (TOOLS / "fw_reference.py").string(), model.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--out", out.string()});
    run_or_throw(argv);
  }
  const std::string zip = read_file(out);
  std::map<std::string, Array> arrays;
  std::size_t p = 0;
  // Walks the local file headers: 30 fixed bytes, the name, the extra field, then the data. The
  // central directory starts with another signature, which ends the loop.
  while (p + 30 <= zip.size() && zip.compare(p, 4, "PK\x03\x04") == 0) {
    std::uint32_t size;
    std::uint16_t name_len, extra_len;
    std::memcpy(&size, zip.data() + p + 18, 4);  // compressed size (stored: the same)
    std::memcpy(&name_len, zip.data() + p + 26, 2);
    std::memcpy(&extra_len, zip.data() + p + 28, 2);
    std::string name = zip.substr(p + 30, name_len);
    const std::size_t data = p + 30 + name_len + extra_len;
    if (name.ends_with(".npy")) name.resize(name.size() - 4);
    arrays[name] = parse_npy(zip.substr(data, size));
    p = data + size;
  }
  if (arrays.empty()) throw std::runtime_error("no arrays in " + out.string());
  return arrays;
}

std::vector<float> wav_samples(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + wav.string());
  std::vector<float> samples(std::size_t(info.frames * info.channels));
  sf_read_float(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
  return samples;
}

std::string serialize_model_bin(const std::map<std::string, RawVariable>& variables,
                                const std::map<std::string, std::string>& aliases, std::uint32_t version) {
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto str = [&](const std::string& s) {
    // The stored length counts the closing NUL: "WhisperSpec" has 11 characters, so 12 is written
    // and the entry takes 2 + 12 = 14 bytes.
    const std::uint16_t len = std::uint16_t(s.size() + 1);
    out.append(reinterpret_cast<const char*>(&len), 2);
    out += s;
    out += '\0';
  };
  u32(version);
  str("WhisperSpec");
  u32(3);
  u32(std::uint32_t(variables.size()));
  for (const auto& [name, v] : variables) {
    str(name);
    out += char(v.shape.size());
    for (auto d : v.shape) u32(d);
    out += char(v.dtype);
    u32(std::uint32_t(v.bytes.size()));
    out += v.bytes;
  }
  u32(std::uint32_t(aliases.size()));
  for (const auto& [alias, target] : aliases) {
    str(alias);
    str(target);
  }
  return out;
}

fs::path edited_model(const std::string& name, const ModelEdit& edit) {
  const fs::path source = generated_model();
  // Nothing is cached here: each call rewrites the files, so reusing a name with another edit
  // replaces the earlier model.
  const fs::path dir = test_dir() / "edited" / name;
  fs::create_directories(dir);
  fs::copy_file(source / "vocabulary.txt", dir / "vocabulary.txt", fs::copy_options::overwrite_existing);
  const auto bin = speech::ModelBin::open(source / "model.bin");
  std::map<std::string, RawVariable> vars;
  for (const auto& [n, v] : bin.variables())
    vars[n] = {v.shape, std::uint8_t(v.dtype),
               std::string(reinterpret_cast<const char*>(v.data), v.num_bytes)};
  // Set by hand before edit runs, so the callback can change or drop the alias as it can a
  // variable.
  std::map<std::string, std::string> aliases{{"decoder/projection/weight", "decoder/embeddings/weight"}};
  edit(vars, aliases);
  write_file(dir / "model.bin", serialize_model_bin(vars, aliases));
  return dir;
}

}  // namespace quillory::testing
