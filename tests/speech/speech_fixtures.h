#pragma once
// Test data for the speech engine: random-weight faster-whisper models written by
// tools/fw_model.py, speech WAVs made by espeak-ng, reference outputs of tools/fw_reference.py.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillory::testing {

// Why the Python tools cannot run here (Debian's python3 with numpy missing), or nullopt.
std::optional<std::string> python_missing();

// A model directory made by fw_model.py with these arguments, cached per test process.
std::filesystem::path generated_model(const std::vector<std::string>& args = {});

// A 16 kHz mono 16-bit WAV of `text` spoken by espeak-ng, cached per test process.
std::filesystem::path speech_wav(const std::string& text);

// Runs fw_reference.py and reads OUT.npz: array name → values (row-major) and shape.
struct Array {
  std::vector<double> values;
  std::vector<std::size_t> shape;
};
std::map<std::string, Array> reference(const std::filesystem::path& model,
                                       const std::vector<std::string>& args);

// Reads a 16-bit PCM WAV's samples as floats.
std::vector<float> wav_samples(const std::filesystem::path& wav);

// model.bin in CTranslate2 binary version 6, from arrays given as raw little-endian bytes.
struct RawVariable {
  std::vector<std::uint32_t> shape;
  std::uint8_t dtype;
  std::string bytes;
};
std::string serialize_model_bin(const std::map<std::string, RawVariable>& variables,
                                const std::map<std::string, std::string>& aliases, std::uint32_t version = 6);

// A copy of the default generated model with its model.bin rewritten by `edit`.
using ModelEdit = std::function<void(std::map<std::string, RawVariable>& variables,
                                     std::map<std::string, std::string>& aliases)>;
std::filesystem::path edited_model(const std::string& name, const ModelEdit& edit);

}  // namespace quillory::testing
