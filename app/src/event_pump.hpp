#pragma once

#include <boost/asio/awaitable.hpp>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/node/node.hpp"

namespace tavoku::app {

// Addresses a friend could not use (loopback, unspecified, private ranges),
// by plain tests on the address's text; no address is parsed.
bool is_private_address(std::string_view text);
// Whether the text is a relay circuit address.
bool is_relay_address(std::string_view text);

// Handles one node event as the pump does; the pump keeps no state of its
// own between events.
boost::asio::awaitable<void> handle_node_event(AppState& state, EventSink& events,
                                               node::NodeEvent event);

// Turns what the node reports into state updates, direct-message work and
// page events, one event at a time, until the node's event channel closes.
boost::asio::awaitable<void> run_event_pump(AppState& state, EventSink& events,
                                            node::EventReceiver receiver);

}  // namespace tavoku::app
