#pragma once

#include <cstdint>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"

namespace tavoku::shell {

// Development and browser-test front door: serves the embedded page and a
// WebSocket bridge on 127.0.0.1 only. Every request must carry the random
// token of the printed URL (in the query, or in the cookie set from it) and
// no foreign Origin. Prints {"url":"http://127.0.0.1:PORT/index.html?token=..."}
// and serves until killed. Port 0 picks a free port.
int run_serve(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime,
              std::uint16_t port);

}  // namespace tavoku::shell
