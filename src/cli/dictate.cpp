// quillory-cli dictate start|stop|toggle|cancel: drives the running Quillory over its
// remote-control socket, for desktops where a key is bound to a command.

#include <cstdio>

#include "cli/subcommands.h"
#include "core/frame/remote_control.h"

namespace quillory::cli {

int run_dictate(const Args& args) {
  namespace rc = remote_control;
  const auto verb = args.size() == 1 ? rc::parse_verb(args[0]) : std::nullopt;
  if (!verb || *verb == rc::Verb::Show) {
    std::fprintf(stderr, "quillory-cli dictate: give one of %s\n", rc::VERBS);
    return 2;
  }
  const auto path = rc::socket_path();
  if (!path) {
    std::fprintf(stderr, "quillory-cli dictate: %s\n", path.error().c_str());
    return 1;
  }
  const rc::Answer answer = rc::send(*path, *verb);
  if (answer.not_running) {
    std::fprintf(stderr, "quillory-cli dictate: Quillory is not running — start it, then try again.\n");
    return 1;
  }
  if (!answer.error.empty()) {
    std::fprintf(stderr, "quillory-cli dictate: %s\n", answer.error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace quillory::cli
