// The voice profile: any text is either a profile, nothing, or a clear refusal, and the
// rendering of what loads never crashes.
#include "core/text/profile.h"

#include <stdexcept>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  try {
    if (const auto loaded = profile::parse_profile(fuzz::input(data, size)))
      profile::render_for_prompt(*loaded);
  } catch (const std::runtime_error&) {
    // A refusal with its reason is the expected outcome for bad input.
  }
  return 0;
}
