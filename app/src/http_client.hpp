#pragma once

// The back end's HTTP client, for the registry: libcurl's multi interface
// on one thread of its own, so any number of requests wait at once without
// holding a runtime or worker thread, each bounded in time and size.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavoku::app {

struct HttpRequest {
  std::string url;
  // Sent as the body of a POST with the type application/json; a GET
  // without one.
  std::optional<std::string> json_body;
};

struct HttpResponse {
  long status = 0;
  // The body; nullopt when it could not be read whole (the connection
  // broke, the time ran out or it grew past the limit once the status had
  // arrived), with the reason in body_error.
  std::optional<std::string> body;
  std::string body_error;
};

// A response, or the description of why none arrived.
using HttpResult = std::expected<HttpResponse, std::string>;

// Longest wait for the connection (and TLS) to be set up, and for the whole
// exchange.
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{30000};
// The largest reply body read; the registry's largest reply is a friend
// list, far below it.
inline constexpr std::size_t kHttpMaxBody = 8 * 1024 * 1024;
// Requests waiting or under way at once; past it a request fails at once.
inline constexpr std::size_t kHttpMaxRequests = 256;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout = kHttpConnectTimeout;
  std::chrono::milliseconds total_timeout = kHttpTotalTimeout;
  std::size_t max_body = kHttpMaxBody;
  std::size_t max_requests = kHttpMaxRequests;
};

class HttpClient {
 public:
  using Done = std::function<void(HttpResult)>;

  explicit HttpClient(HttpLimits limits = {});
  // Fails what is still waiting or under way, then joins the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a request; `done` runs exactly once, on the client's thread (or
  // at once on the caller's, when the request is refused).
  void send(HttpRequest request, Done done);

  // The same for a coroutine: resumes on the caller's executor.
  boost::asio::awaitable<HttpResult> fetch(HttpRequest request);

 private:
  struct Transfer;
  void run();

  HttpLimits limits_;
  std::mutex mutex_;
  std::deque<std::pair<HttpRequest, Done>> queued_;
  std::size_t outstanding_ = 0;  // queued or under way
  bool stopping_ = false;
  void* multi_ = nullptr;  // CURLM*
  std::thread thread_;
};

// "404 Not Found": the status, a space and its standard reason phrase (just
// the number for a status without one).
std::string status_line(long status);

}  // namespace tavoku::app
