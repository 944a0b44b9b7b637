#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p {

// Starts task in the background on executor. Our coroutines report failures
// as values; an exception escaping one (out of memory, a bug) is logged at
// ERROR with what names the task, and on_exception then ends whatever the
// task served (a connection, a session) so nothing is left half-working.
void spawn(const boost::asio::any_io_executor& executor, Task<void> task, std::string_view what,
           std::function<void()> on_exception = {});

}  // namespace tavoku::p2p
