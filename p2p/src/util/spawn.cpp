/*
 * Runs a coroutine in the background and turns an exception that escapes it into an error log
 * entry and an optional callback.
 */
#include "tavoku/p2p/util/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "tavoku/core/log.hpp"

namespace tavoku::p2p {

void spawn(const boost::asio::any_io_executor& executor, Task<void> task, std::string_view what,
           std::function<void()> on_exception) {
  // The handler copies the name because the viewed text may be gone when the task ends.
  boost::asio::co_spawn(
      executor, std::move(task),
      [what = std::string(what), on_exception = std::move(on_exception)](std::exception_ptr e) {
        if (!e) return;
        std::string text = "unknown exception";
        try {
          // Rethrowing gives access to the message; exceptions not derived from std::exception
          // keep the default text.
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          text = ex.what();
        } catch (...) {
        }
        TLOG(ERROR, "tavoku_p2p", "background task failed", {{"task", what}, {"error", text}});
        if (on_exception) on_exception();
      });
}

}  // namespace tavoku::p2p
