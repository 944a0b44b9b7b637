/*
 * Runs HTTP requests for many callers on one thread through libcurl's multi interface. Callers put
 * a request and its callback in a queue under the mutex and wake the thread. The thread takes the
 * queue over, gives each request its own easy handle, drives the transfers and passes each outcome
 * to its callback. The mutex covers the queue, the count of outstanding requests and the stop
 * flag; the map of running transfers belongs to the thread alone and needs no lock. The coroutine
 * form wraps the callback form and carries the result back to the caller's executor.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <utility>
#include <vector>

namespace tavoku::app {
namespace asio = boost::asio;

namespace {

// libcurl's process-wide set-up, once, before the first handle.
void initialise_curl() {
  // A function-local static is initialised once even when several threads build clients at the
  // same time.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// One request under way. libcurl holds raw pointers to this object and its error buffer, so it
// lives on the heap, where moving the owning pointer leaves its address unchanged.
struct HttpClient::Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
  Done done;

  ~Transfer() {
    // The handle goes before the header list, because libcurl does not copy the list and the
    // handle still refers to it.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The limit itself is allowed: with a limit of 10 and 8 bytes held, a chunk of 2 is kept,
    // while a chunk of 3 would make 11 and ends the transfer. The flag lets describe() name the
    // size instead of libcurl's generic write error.
    if (self->body.size() + length > self->max_body) {
      self->too_large = true;
      return 0;  // stops the transfer
    }
    self->body.append(data, length);
    return length;
  }

  // The client's description of a failure: libcurl's detail when it gave
  // one, else the text of its code.
  std::string describe(CURLcode code) const {
    if (too_large) return "reply larger than " + std::to_string(max_body) + " bytes";
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  }

  HttpResult outcome(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A status of 0 means no response arrived, so the whole result is an error. Once a status is
    // known it is kept even if the transfer failed later: a 200 whose connection then breaks gives
    // status 200, no body and a body_error.
    if (status == 0) return std::unexpected(describe(code));
    HttpResponse response;
    response.status = status;
    if (code == CURLE_OK) {
      response.body = std::move(body);
    } else {
      response.body_error = describe(code);
    }
    return response;
  }
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {
  initialise_curl();
  // The thread starts last because run() reads multi_ as soon as it begins.
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  {
    // The flag is set under the lock before the wakeup, so the thread sees it on its next pass.
    // The multi handle is freed only after the join, when nothing else uses it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::send(HttpRequest request, Done done) {
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // The refusal is only noted here and reported after the lock is released, so a callback that
      // calls send() again does not deadlock on the mutex.
      refusal = "the client is shutting down";
    } else if (outstanding_ >= limits_.max_requests) {
      refusal = "too many requests at once (" + std::to_string(limits_.max_requests) + ")";
    } else {
      ++outstanding_;
      queued_.emplace_back(std::move(request), std::move(done));
    }
  }
  if (!refusal.empty()) {
    done(std::unexpected(std::move(refusal)));
    return;
  }
  // Of the multi functions, this wakeup is the one that may be called from another thread; the
  // rest stay on the client's thread.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

asio::awaitable<HttpResult> HttpClient::fetch(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [this, executor](auto handler, HttpRequest request) {
    // std::function needs a copyable callable and the coroutine's handler can only be moved, so it
    // is held through a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    send(std::move(request), [shared, executor](HttpResult result) {
      // Posting keeps the coroutine from resuming on the client's thread, where its work would
      // hold up the other transfers.
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(initiate), asio::use_awaitable, std::move(request));
  co_return co_await std::move(operation);
}

void HttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  const auto finish = [this](std::unique_ptr<Transfer> transfer, HttpResult result) {
    // The callback runs without the lock, so it may call send(). The request still counts as
    // outstanding until it returns, so at the limit a send from inside the callback is refused.
    transfer->done(std::move(result));
    std::lock_guard lock(mutex_);
    --outstanding_;
  };

  for (;;) {
    std::deque<std::pair<HttpRequest, Done>> incoming;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties the queue in one short step, so callers don't wait while the handles are
      // set up.
      incoming.swap(queued_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& [request, done] : incoming) {
        done(std::unexpected(std::string("the client is shutting down")));
      }
      for (auto& [easy, transfer] : running) {
        // Each handle leaves the multi handle before the map, destroyed on return, cleans it up.
        curl_multi_remove_handle(multi, easy);
        transfer->done(std::unexpected(std::string("the client is shutting down")));
      }
      return;
    }

    for (auto& [request, done] : incoming) {
      auto transfer = std::make_unique<Transfer>();
      transfer->done = std::move(done);
      transfer->max_body = limits_.max_body;
      transfer->easy = curl_easy_init();
      CURL* easy = transfer->easy;
      if (easy == nullptr) {
        finish(std::move(transfer), std::unexpected(std::string("out of memory")));
        continue;
      }
      // libcurl copies the URL, so the request need not outlive this pass.
      curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with
      // several threads.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(limits_.connect_timeout.count()));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
      if (request.json_body) {
        transfer->headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
        // The size must be set before the copy below, which takes that many bytes; a body
        // containing zero bytes is then sent whole.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.json_body->c_str());
      }
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        finish(std::move(transfer), std::unexpected(std::string("could not start the request")));
        continue;
      }
      running.emplace(easy, std::move(transfer));
    }

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // The code is read before the handle is removed, since removal invalidates the message.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      // Taking the entry out of the map passes ownership to finish(), which destroys the transfer
      // after its callback.
      auto node = running.extract(easy);
      if (node.empty()) continue;
      HttpResult result = node.mapped()->outcome(code);
      finish(std::move(node.mapped()), std::move(result));
    }
    // Sleeps until a socket is ready, a wakeup comes or a second passes. A wakeup sent before this
    // call is remembered and ends it at once, so a request queued meanwhile does not wait.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

std::string status_line(long status) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

}  // namespace tavoku::app
