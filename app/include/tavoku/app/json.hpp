#pragma once

#include <nlohmann/json.hpp>

namespace tavoku::app {

// Objects keep the order their keys were added in: fixed records keep their
// declared order, and objects built key by key add their keys in ascending
// order.
using Json = nlohmann::ordered_json;

}  // namespace tavoku::app
