/*
 * Runs the loopback servers that stand in for writing-model services in tests. ModelPeer serves
 * its routes on a thread of its own, so the answers set by the test and the record of requests are
 * guarded by one mutex. SilentPeer and refused_url cover the failures before any answer: a
 * connection that hangs and one that is refused. The helpers at the end build the JSON each
 * service would send.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quillory::testing {

namespace {

// A socket bound to 127.0.0.1 on a free port; returns the fd and sets the port.
int bind_loopback(int& port) {
  // Close-on-exec keeps child processes started by a test from inheriting the socket and holding
  // the port open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The routes are set and the port is bound before the thread starts, so port_ is final by the time
// anything else can read it.
ModelPeer::ModelPeer() : chat_body_(ollama_answer("")) {
  server_.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
    // Has to come before the lock: remember() takes the same mutex, which is not recursive, so
    // calling it with the lock held would deadlock.
    remember(req);
    std::lock_guard lock(mutex_);
    res.status = tags_status_;
    res.set_content(R"({"models": []})", "application/json");
  });
  const auto chat = [this](const httplib::Request& req, httplib::Response& res) {
    remember(req);
    std::lock_guard lock(mutex_);
    res.status = chat_status_;
    if (chat_size_ == 0) {
      res.set_content(chat_body_, "application/json");
      return;
    }
    // Splits the answer around its filler. With a size of 10 the head takes positions 0 to 24, the
    // letters 25 to 34 and the tail 35 to 37, a total of 38 bytes.
    const std::string head = R"({"message": {"content": ")", tail = "\"}}";
    const std::size_t total = head.size() + chat_size_ + tail.size();
    // The provider runs after this handler has returned, so it copies head, tail and total and
    // takes the mutex again itself.
    res.set_content_provider(
        total, "application/json",
        [this, head, tail, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string piece;
          // Makes at most 64 KiB a call, so a huge answer never sits in memory whole.
          for (std::size_t i = offset; i < offset + std::min<std::size_t>(length, 64 * 1024); ++i)
            piece += i < head.size()            ? head[i]
                     : i >= total - tail.size() ? tail[i - (total - tail.size())]
                                                : 'a';
          // Returning false ends the transfer once the client is gone; a piece that was not
          // written is not counted.
          if (!sink.write(piece.data(), piece.size())) return false;
          std::lock_guard sent(mutex_);
          chat_sent_ += piece.size();
          return true;
        });
  };
  server_.Post("/api/chat", chat);
  server_.Post("/api/v1/chat/completions", chat);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the loopback peer");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ModelPeer::~ModelPeer() {
  // The thread sits in the listen call until stop(), so joining first would wait for ever.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ModelPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelPeer::answer_tags(int status) {
  std::lock_guard lock(mutex_);
  tags_status_ = status;
}

void ModelPeer::answer_chat(int status, std::string body) {
  std::lock_guard lock(mutex_);
  chat_status_ = status;
  chat_body_ = std::move(body);
}

void ModelPeer::answer_chat_of_size(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  chat_status_ = 200;
  chat_size_ = bytes;
}

std::size_t ModelPeer::chat_bytes_sent() {
  std::lock_guard lock(mutex_);
  return chat_sent_;
}

std::vector<Received> ModelPeer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void ModelPeer::remember(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  received_.push_back({req.method, req.path, req.body, req.headers});
}

SilentPeer::SilentPeer() {
  fd_ = bind_loopback(port_);
  // The kernel completes handshakes for a listening socket on its own, so clients connect although
  // nothing here calls accept.
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

SilentPeer::~SilentPeer() { ::close(fd_); }

std::string SilentPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string refused_url() {
  // The socket is bound but never listens, and is closed at once, which leaves the number of a
  // port that was just free.
  int port = 0;
  ::close(bind_loopback(port));
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string ollama_answer(const std::string& content) {
  return nlohmann::json{
      {"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}
      .dump();
}

std::string openrouter_answer(const std::string& content) {
  // The extra braces around the message make "choices" an array with one object in it.
  return nlohmann::json{{"id", "gen-1"},
                        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}
      .dump();
}

}  // namespace quillory::testing
