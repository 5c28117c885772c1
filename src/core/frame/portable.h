#pragma once
// The few system calls Linux offers in one step and macOS does not (close-on-exec pipes and
// sockets, a peer's user id, thread names, the running program's path), in one form for
// both. The rest of core calls these and never the Linux-only forms.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace quillory::portable {

// A pipe whose two ends are closed on exec, so a child another thread starts never
// inherits it. False, with errno set, on failure.
bool cloexec_pipe(int fds[2]);

// A stream socket of `domain`, closed on exec and never raising SIGPIPE on a write to a
// closed peer; -1 with errno set on failure.
int stream_socket(int domain);

// The next connection on `listen_fd`, closed on exec, non-blocking and without SIGPIPE;
// -1 with errno set when there is none or accept failed.
int accept_connection(int listen_fd);

// Sends what it can of `size` bytes; a closed peer gives -1 (EPIPE), never a signal.
ssize_t send_some(int fd, const char* data, std::size_t size);

// The user id of the process at the other end of a local socket, or none.
std::optional<unsigned> peer_uid(int fd);

// Names the calling thread for debuggers and `top -H` (at most 15 characters are kept).
void name_this_thread(const char* name);

// The running program's file; empty when it cannot be learnt.
std::filesystem::path executable_path();

}  // namespace quillory::portable
