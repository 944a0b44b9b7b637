#pragma once

#include <boost/asio/awaitable.hpp>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/node/node.hpp"

namespace tavoku::app {

// Turns what the node reports into state updates, direct-message work and
// page events, one event at a time, until the node's event channel closes.
boost::asio::awaitable<void> run_event_pump(AppState& state, EventSink& events,
                                            node::EventReceiver receiver);

}  // namespace tavoku::app
