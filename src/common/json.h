// JSON for the whole system. Every JSON value we build is an ordered object so
// that key order is the order of insertion: answers, manifests and logs whose
// key order is part of their contract come out the same every time.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velloran {

using Json = nlohmann::ordered_json;

}  // namespace velloran

namespace velloran {

// An optional value as JSON: the value, or null when there is none.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// JSON text in the stored-document style: ", " and ": " between items and
// keys, and with `ensure_ascii` every non-ASCII character written as a
// \uXXXX escape (two for characters beyond the Basic Multilingual Plane).
std::string json_dumps(const Json& value, bool ensure_ascii = true);

// Arrays and objects nest at most this deep in JSON this program reads from
// outside (request bodies, bundle and backup manifests, stored columns): the
// parser, the schema validator and the destructor of what they build all
// recurse, so deeper text could exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in a JSON text, counted without
// parsing it.
size_t json_nesting_depth(std::string_view text);

// Json::parse of text from outside, refusing text nested deeper than
// kMaxJsonDepth before it is parsed: JsonTooDeepError, whose message ends a
// sentence ("... is nested more than 64 levels deep"). Other faults throw as
// Json::parse throws.
class JsonTooDeepError : public std::runtime_error {
 public:
  JsonTooDeepError() : std::runtime_error("it is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep") {}
};
Json parse_outside_json(const std::string& text);

// Reads JSON text, including what json_dumps wrote for a text holding bytes
// that are not UTF-8 (a file name from another system, say): each such byte
// was written as a lone \udc80..\udcff escape, which a strict reader refuses,
// and comes back here as the same byte. Anything else reads as Json::parse
// reads it. A text that is not JSON, or is nested deeper than kMaxJsonDepth,
// gives a discarded value (never throws).
Json json_loads(const std::string& text);

// JSON text with no whitespace ("," and ":"), all ASCII: quote and backslash
// escaped, \b \f \n \r \t in short form, every other character outside
// space..tilde (other controls, DEL, non-ASCII) as \u with four lowercase hex
// digits (a surrogate pair above the Basic Multilingual Plane); "/" as is.
// With `sort_keys`, object keys at every level in code point order.
std::string json_compact_ascii(const Json& value, bool sort_keys = false);

}  // namespace velloran
