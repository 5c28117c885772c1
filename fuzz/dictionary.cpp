// dictionary.json as a writer might leave it: loading, applying and writing it back never
// crash. The input is the file; it is applied to itself and to a short transcript.
#include "core/text/dictionary.h"

#include "core/frame/paths.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  fuzz::set_up();
  const std::string bytes = fuzz::input(data, size);
  fuzz::write_file(paths::DICTIONARY_PATH(), bytes);
  const dictionary::Dictionary dict = dictionary::load_dictionary();
  dictionary::apply_dictionary("bee high is great, um, see you on the web site", dict);
  dictionary::apply_dictionary(bytes, dict);
  dictionary::initial_prompt_terms(dict);
  dictionary::detail::serialize(dict);
  return 0;
}
