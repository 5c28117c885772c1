// model.bin: any bytes are a model or a ModelError, and reading every variable of a model
// that parses is safe.
#include "core/speech/model_bin.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::speech;
  try {
    const ModelBin bin = ModelBin::parse(quillory::fuzz::input(data, size));
    for (const auto& [name, variable] : bin.variables()) {
      bin.get(name);
      try {
        if (variable.elements() <= (1u << 20)) variable.to_float();
      } catch (const ModelError&) {
      }
      try {
        if (variable.shape.empty()) variable.scalar();
      } catch (const ModelError&) {
      }
    }
  } catch (const ModelError&) {
  }
  return 0;
}
