#include "tavoku/p2p/util/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavoku::p2p {

Notifier::Notifier(const boost::asio::any_io_executor& executor)
    : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

Task<void> Notifier::wait() {
  // The expiry is never touched again: moving it would cancel the other
  // waiters and set them waking each other in turn.
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tavoku::p2p
