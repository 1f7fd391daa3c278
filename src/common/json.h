// JSON for the whole system. Every JSON value we build is an ordered object so
// that key order is the order of insertion: answers, manifests and logs whose
// key order is part of their contract come out the same every time.
#pragma once

#include <nlohmann/json.hpp>

namespace velloran {

using Json = nlohmann::ordered_json;

}  // namespace velloran
