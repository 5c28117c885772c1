// quillory-cli dictate start|stop|toggle|cancel|language next|LANG and quillory-cli
// paste-last: drive the running Quillory over its remote-control socket, for desktops where
// a key is bound to a command. They print what Quillory did ("listening", "transcribing",
// "language de", …); when it did nothing of what was asked ("busy: transcribing", "not
// ready: no model — …") the status is 1.

#include <cstdio>
#include <optional>

#include "cli/subcommands.h"
#include "core/frame/remote_control.h"

namespace quillory::cli {

namespace {

int send_command(const char* name, const remote_control::Command& command) {
  namespace rc = remote_control;
  const auto path = rc::socket_path();
  if (!path) {
    std::fprintf(stderr, "quillory-cli %s: %s\n", name, path.error().c_str());
    return 1;
  }
  const rc::Answer answer = rc::send(*path, command);
  if (answer.not_running) {
    std::fprintf(stderr, "quillory-cli %s: Quillory is not running — start it, then try again.\n", name);
    return 1;
  }
  // What happened, on standard output; when nothing did what was asked, why, and status 1.
  if (!answer.ok) {
    std::fprintf(stderr, "quillory-cli %s: %s\n", name, answer.text.c_str());
    return 1;
  }
  std::printf("%s\n", answer.text.c_str());
  return 0;
}

}  // namespace

int run_dictate(const Args& args) {
  namespace rc = remote_control;
  std::optional<rc::Command> command;
  if (args.size() == 2 && args[0] == "language")
    command = rc::parse_command("dictate language " + args[1]);
  else if (args.size() == 1)
    if (const auto verb = rc::parse_verb(args[0]); verb && *verb != rc::Verb::Show)
      command = rc::Command(*verb);
  if (!command) {
    std::fprintf(stderr, "quillory-cli dictate: give one of %s\n", rc::VERBS);
    return 2;
  }
  return send_command("dictate", *command);
}

int run_paste_last(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "quillory-cli paste-last: takes no arguments\n");
    return 2;
  }
  return send_command("paste-last", remote_control::Command(remote_control::Verb::PasteLast));
}

}  // namespace quillory::cli
