#pragma once

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"

namespace tavoku::shell {

// Reads {"id":N,"cmd":"...","args":{...}} lines on stdin and answers
// {"id":N,"ok":RESULT} or {"id":N,"err":"TEXT"} on stdout; events go out as
// {"event":"NAME","payload":...}. Returns when stdin closes and every
// call in flight has been answered.
int run_headless(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime);

}  // namespace tavoku::shell
