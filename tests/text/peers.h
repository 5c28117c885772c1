#pragma once
// Loopback HTTP peers for the writing-model tests: a cpp-httplib server that speaks
// Ollama's /api/tags and /api/chat and OpenRouter's /api/v1/chat/completions with
// answers set by the test, plus addresses that refuse or never answer.

#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::testing {

struct Received {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class ModelPeer {
 public:
  ModelPeer();
  ~ModelPeer();
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string url() const;

  // What the next requests get back (defaults: tags 200, chat 200 with `chat_body`).
  void answer_tags(int status);
  void answer_chat(int status, std::string body);
  // An Ollama answer whose content is `bytes` long, made as it is sent.
  void answer_chat_of_size(std::size_t bytes);
  // Bytes of chat answers handed to the connection so far.
  std::size_t chat_bytes_sent();

  std::vector<Received> received();

 private:
  void remember(const httplib::Request& req);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int tags_status_ = 200;
  int chat_status_ = 200;
  std::string chat_body_;
  std::size_t chat_size_ = 0;  // > 0: a made answer of this size instead of chat_body_
  std::size_t chat_sent_ = 0;
  std::vector<Received> received_;
};

// A listening socket that completes connections and never reads or answers.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An address on the loopback where nothing listens: connections are refused.
std::string refused_url();

// The JSON answers of the two services for a given reply text.
std::string ollama_answer(const std::string& content);
std::string openrouter_answer(const std::string& content);

}  // namespace quillory::testing
