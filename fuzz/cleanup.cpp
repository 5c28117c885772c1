// The basic cleanup: never a crash, and it only removes or re-cases characters.
#include <cstdlib>

#include "core/text/cleaner.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string cleaned = quillory::cleaner::basic_cleanup(quillory::fuzz::input(data, size));
  if (cleaned.size() > size) std::abort();
  return 0;
}
