/*
 * Runs one blocking libcurl transfer per call and turns its outcome into a Response. perform()
 * builds the headers and a Transfer on its stack, set_options() hands both to libcurl, and the
 * callbacks then fill the response and note in the Transfer why they stopped. read_outcome()
 * combines those notes with libcurl's result code, which alone cannot tell a stall from a
 * cancellation or an oversized body from a refused piece. The request, the sink and the Transfer
 * are passed by pointer, so they must stay alive and in place until the transfer ends.
 */
#include "core/frame/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/frame/app_info.h"
#include "core/frame/strings.h"

namespace quillory::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks share during one transfer.
struct Transfer {
  CURL* curl = nullptr;
  Response* response = nullptr;
  const BodySink* sink = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  std::size_t max_body = 0;
  // Counts body bytes whether they go to the sink or to the response, so the cap holds for both.
  std::size_t received = 0;
  bool too_large = false;
  bool body_started = false;
  // The stall is timed from the last byte, by this transfer's own clock: libcurl's low-speed
  // limit averages over its window and reports seconds late.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool stalled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  // Headers count as progress too, so a slow answer is not stalled while they are still coming.
  static_cast<Transfer*>(user)->last_byte = std::chrono::steady_clock::now();
  auto& headers = static_cast<Transfer*>(user)->response->headers;
  const std::string_view line(data, size * count);
  // A status line opens a new answer, so what was collected so far belongs to an earlier one, such
  // as a redirect.
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value may contain others. A repeated name keeps
    // its last value.
    headers[strings::lower_ascii(strings::strip(line.substr(0, colon)))] =
        std::string(strings::strip(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  if (!t.body_started) {
    t.body_started = true;
    // The sink is promised the status along with the first piece, and read_outcome() runs too late
    // for that.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response->status);
  }
  t.received += n;
  // Checked before the piece is passed on: with a cap of 100, pieces of 60 and 50 deliver the
  // first and refuse the second at 110. Returning 0 makes libcurl end with CURLE_WRITE_ERROR.
  if (t.max_body > 0 && t.received > t.max_body) {
    t.too_large = true;
    return 0;
  }
  if (!*t.sink) {
    t.response->body.append(data, n);
    return n;
  }
  return (*t.sink)(std::string_view(data, n), *t.response) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (curl_off_t connected = 0; t.stall.count() > 0 &&
                                curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
                                connected == 0)
    t.last_byte = now;  // connecting is the connect time-out's
  // The flag is set because both non-zero returns here end in the same CURLE_ABORTED_BY_CALLBACK.
  if (t.stall.count() > 0 && now - t.last_byte >= t.stall) {
    t.stalled = true;
    return 1;
  }
  // The function may be empty, as this callback is also installed for a stall limit alone.
  return *t.cancelled && (*t.cancelled)() ? 1 : 0;
}

}  // namespace

std::string Response::header(const std::string& lower_case_name) const {
  // The lookup is exact, so a name with capitals finds nothing, and a missing header looks the
  // same as an empty one.
  const auto it = headers.find(lower_case_name);
  return it == headers.end() ? "" : it->second;
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

HeaderList header_list(const Request& request) {
  HeaderList list;
  const auto add = [&](const std::string& line) {
    // The append returns the head of the list, which is the old pointer unless the list was empty.
    // Ownership is released first so that reset() does not free nodes still in use.
    if (curl_slist* longer = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(longer);
    }
  };
  add("Expect:");  // curl would otherwise hold a large POST body for "100-continue"
  for (const auto& h : request.headers) add(h);
  if (request.range_from) add("Range: bytes=" + std::to_string(*request.range_from) + "-");
  return list;
}

// Everything the request asks of the transfer; the strings and `t` outlive the transfer.
void set_options(CURL* c, const Request& request, Transfer& t, curl_slist* headers, char* error,
                 const std::string& agent) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Set for the first address and for redirects alike, so an answer cannot lead the transfer to
  // another scheme such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Zero means no overall limit to libcurl as well.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  t.stall = request.stall_timeout;
  if (request.receive_buffer > 0)
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when NOPROGRESS is off, and it is the only place
  // where cancellation and stalls are noticed.
  if (request.cancelled || request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (request.head_only) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body. The explicit size lets a body contain
    // zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  }
}

// The response's status, redirect, error and fault once the transfer has ended with `rc`.
void read_outcome(CURL* c, CURLcode rc, const Request& request, const Transfer& t, const char* error,
                  Response& response) {
  // Read again here because on_body() never runs for an answer without a body, such as one to
  // HEAD.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  response.connected = connect_time > 0;
  if (char* url = nullptr; curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &url) == CURLE_OK && url) {
    response.redirect_url = url;
  }
  // The buffer's text is more specific than the general message for the code, which is used only
  // when the buffer is empty.
  response.error = error[0] ? error : (rc == CURLE_OK ? "" : curl_easy_strerror(rc));

  switch (rc) {
    case CURLE_OK:
      break;  // a body shorter than its Content-Length is CURLE_PARTIAL_FILE
    case CURLE_OPERATION_TIMEDOUT:
      // With no deadline and no connection, the connect time-out ran out, which counts as Failed.
      // When a deadline is set, the fault is Deadline even if no connection was made.
      response.fault = response.connected || request.deadline.count() > 0 ? Fault::Deadline : Fault::Failed;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      // No connection in all that time is a failure to connect, not a stall.
      response.fault = !t.stalled ? Fault::Cancelled : response.connected ? Fault::Stalled : Fault::Failed;
      if (t.stalled) response.error = "no data for " + std::to_string(request.stall_timeout.count()) + " ms";
      break;
    case CURLE_WRITE_ERROR:
      if (t.too_large) {
        response.fault = Fault::TooLarge;
        response.error = "answer larger than " + std::to_string(request.max_body) + " bytes";
        // The part received before the cap is dropped, though pieces already given to a sink stay
        // with it.
        response.body.clear();
      } else {
        // Once the body has begun, a write error is taken as the sink's refusal.
        response.fault = t.body_started ? Fault::Stopped : Fault::Failed;
      }
      break;
    default:
      response.fault = Fault::Failed;
      break;
  }
  if (response.fault == Fault::None) response.error.clear();
}

}  // namespace

Response perform(const Request& request, const BodySink& sink) {
  // libcurl's global set-up must finish before any handle is made; threads arriving together wait
  // here for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Response response;
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.fault = Fault::Failed;
    response.error = "could not start an HTTP request";
    return response;
  }
  const HeaderList headers = header_list(request);
  // The values follow the order of Transfer's fields, and the stall clock starts here.
  Transfer t{curl.get(), &response, &sink, &request.cancelled, request.max_body};
  // Starts empty so that read_outcome() can tell whether libcurl wrote a message.
  char error[CURL_ERROR_SIZE] = "";
  const std::string agent = std::string("quillory/") + VERSION;
  set_options(curl.get(), request, t, headers.get(), error, agent);
  const CURLcode rc = curl_easy_perform(curl.get());
  read_outcome(curl.get(), rc, request, t, error, response);
  return response;
}

}  // namespace quillory::http
