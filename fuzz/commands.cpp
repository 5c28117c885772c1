// Spoken commands and the restore of protected spans: never a crash, and the restored text
// stays linear in the input (a forged placeholder must not multiply it).
#include "core/text/commands.h"

#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  const std::string text = fuzz::input(data, size);
  const commands::Processed result = commands::process_commands(text);
  const std::string restored = commands::restore_protected(result.text, result.spans);
  // Commands add at most a few characters each ("[SOURCE NEEDED]" for "source needed.").
  if (restored.size() > 4 * size + 64) std::abort();
  // The text as a writing model might answer it: any tokens, in any order.
  commands::restore_protected(text, result.spans);
  return 0;
}
