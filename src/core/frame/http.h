#pragma once
// The one HTTP(S) client, over libcurl: the writing models' chat requests and the model
// hub's metadata and file transfers. One blocking request per call, on any thread; never
// throws — what went wrong comes back in the response.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::http {

// Response header names in lower case, values trimmed. Only the last response's headers
// are kept: a redirect chain's earlier answers are dropped.
using Headers = std::map<std::string, std::string>;

// Why no whole answer arrived.
enum class Fault {
  None,
  Deadline,   // the whole request took longer than `deadline`
  Stalled,    // no byte arrived for `stall_timeout`
  Cancelled,  // `cancelled` said so
  Stopped,    // the body callback refused a piece
  TooLarge,   // the body passed `max_body`; nothing past it was read
  Failed,     // no connection, TLS, an answer cut short of its announced length, …
};

struct Request {
  std::string url;
  std::vector<std::string> headers;      // "Name: value"
  std::optional<std::string> post_body;  // a POST with this body; otherwise a GET
  bool head_only = false;                // HEAD: status and headers, no body
  bool follow_redirects = false;
  std::optional<std::uint64_t> range_from;  // "Range: bytes={n}-"
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds deadline{0};       // connect to last byte; 0: none
  std::chrono::milliseconds stall_timeout{0};  // since the last byte (or the start); 0: none
  std::size_t receive_buffer = 0;              // bytes per body piece; 0: libcurl's default
  std::size_t max_body = 0;                    // a longer body is refused (TooLarge); 0: no cap
  std::function<bool()> cancelled;             // polled about once a second while it runs
};

struct Response {
  long status = 0;  // 0 when no answer arrived
  Headers headers;
  std::string body;          // the body, unless a callback took it
  std::string redirect_url;  // where a 3xx answer points, absolute (followed only when asked)
  bool connected = false;    // a connection was made
  Fault fault = Fault::None;
  std::string error;  // why, in libcurl's words; empty when fault is None

  bool ok() const { return fault == Fault::None; }
  std::string header(const std::string& lower_case_name) const;
};

// Receives the body piece by piece; `head` has the status and headers already. Returning
// false stops the transfer (Fault::Stopped).
using BodySink = std::function<bool(std::string_view piece, const Response& head)>;

Response perform(const Request& request, const BodySink& sink = {});

}  // namespace quillory::http
