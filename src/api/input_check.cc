/*
 * Holds a request against what its route declares and gathers the problems found into a single 422
 * answer. Query values are checked as text and stay text; the body is measured for depth, parsed,
 * validated against the route's compiled schema and only then stored in request.json. Handlers can
 * therefore rely on request.json only after check_input has returned nothing. The compiled schemas
 * sit in one process-wide cache guarded by a mutex.
 */
#include "api/input_check.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/text.h"

namespace velloran::api {

namespace {

Json problem(Json loc, const std::string& msg, const std::string& type) {
  Json p = Json::object();
  p["loc"] = std::move(loc);
  p["msg"] = msg;
  p["type"] = type;
  return p;
}

// The whole text must be consumed and fit a long long: "12x" stops at x, and an overflowing number
// sets errno, which is why errno is cleared first.
bool is_integer_text(const std::string& v) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  std::strtoll(v.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool is_boolean_text(const std::string& v) {
  static const char* kWords[] = {"true", "false", "1", "0", "yes", "no", "on", "off"};
  std::string lower = to_lower_ascii(v);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Compiled schemas, one per route, built on first use. Routes live as long
// as the application, so their addresses are stable keys.
class SchemaCache {
 public:
  // The route must have a body_schema. The lock is held while compiling, so two first requests
  // cannot build the same schema twice. The returned reference outlives the lock because entries
  // are never removed and the unique_ptr keeps the schema in place when the map rehashes.
  const valijson::Schema& get(const Route& route) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(&route);
    if (it != cache_.end()) return *it->second;
    auto schema = std::make_unique<valijson::Schema>();
    // The adapter takes a plain nlohmann::json, so the schema goes through text to become one.
    nlohmann::json plain = nlohmann::json::parse(route.body_schema->dump());
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    valijson::SchemaParser parser;
    parser.populateSchema(adapter, *schema);
    return *cache_.emplace(&route, std::move(schema)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const Route*, std::unique_ptr<valijson::Schema>> cache_;
};

SchemaCache& schema_cache() {
  static SchemaCache cache;
  return cache;
}

// "<root>.name.2" context from valijson becomes ["body", "name", 2].
Json location(const std::vector<std::string>& context) {
  Json loc = Json::array({"body"});
  for (size_t i = 1; i < context.size(); ++i) {
    std::string part = context[i];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      part = part.substr(1, part.size() - 2);
      // Quotes are tested before digits, so a property named "2" stays text while the array index
      // [2] becomes a number.
      if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
        loc.push_back(part.substr(1, part.size() - 2));
      } else if (is_integer_text(part)) {
        loc.push_back(std::strtoll(part.c_str(), nullptr, 10));
      } else {
        loc.push_back(part);
      }
    } else {
      loc.push_back(part);
    }
  }
  return loc;
}

// A field that names a file or folder: "..._path" or "..._dir".
bool is_path_field(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return ends("_path") || ends("_dir");
}

bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20;
    // the cast keeps accented names acceptable.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

std::optional<Response> check_input(const Route& route, Request& request) {
  Json problems = Json::array();

  // Undeclared parameters are ignored, and of a repeated one only the first value is checked.
  // Types other than integer and boolean pass as they are.
  for (const QueryParam& q : route.query) {
    auto value = request.query_value(q.name);
    if (!value) {
      if (q.required) problems.push_back(problem({"query", q.name}, "field required", "missing"));
      continue;
    }
    if (q.type == "integer" && !is_integer_text(*value)) {
      problems.push_back(problem({"query", q.name}, "value is not a valid integer", "int_parsing"));
    } else if (q.type == "boolean" && !is_boolean_text(*value)) {
      problems.push_back(problem({"query", q.name}, "value is not a valid boolean", "bool_parsing"));
    }
  }

  if (route.body_schema) {
    if (trim(request.body).empty()) {
      // A schema that admits null makes the body optional: no body reads as null.
      const Json type = route.body_schema->value("type", Json());
      // With type ["object", "null"] an empty body is accepted and the handler sees null; with
      // "object", or no type at all, the body is required.
      const bool optional =
          type == "null" || (type.is_array() && std::find(type.begin(), type.end(), "null") != type.end());
      if (optional) {
        request.json = nullptr;
      } else {
        problems.push_back(problem({"body"}, "field required", "missing"));
      }
    } else if (json_nesting_depth(request.body) > kMaxJsonDepth) {
      problems.push_back(problem(
          {"body"}, "the JSON is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep", "json_too_deep"));
    } else {
      // The false argument makes bad JSON come back as a discarded value instead of an exception.
      // The depth check comes first, so deeply nested text reaches neither parser nor validator.
      nlohmann::json plain = nlohmann::json::parse(request.body, nullptr, false);
      if (plain.is_discarded()) {
        problems.push_back(problem({"body"}, "JSON decode error", "json_invalid"));
      } else {
        valijson::Validator validator;
        valijson::ValidationResults results;
        valijson::adapters::NlohmannJsonAdapter target(plain);
        if (!validator.validate(schema_cache().get(route), target, &results)) {
          valijson::ValidationResults::Error err;
          // popError takes out one error at a time, so the loop reports each of them and not just
          // the first.
          while (results.popError(err)) {
            problems.push_back(problem(location(err.context), err.description, "value_error"));
          }
        } else {
          // The validator worked on a plain nlohmann::json; the handler's Json is parsed afresh
          // from the same text.
          request.json = Json::parse(request.body);
          if (request.json.is_object()) {
            // Looks at the top-level fields only: "source_dir" is checked, a field inside a nested
            // object is not.
            for (const auto& [name, value] : request.json.items()) {
              if (is_path_field(name) && value.is_string() && has_control_character(value.get<std::string>())) {
                problems.push_back(problem({"body", name}, "a path may not hold control characters", "value_error"));
              }
            }
          }
        }
      }
    }
  }

  if (problems.empty()) return std::nullopt;
  return Response::error(422, problems);
}

// The fallback stands in for an absent flag only; "off" or any other unlisted text is false even
// when the fallback is true.
bool query_flag(const Request& request, std::string_view name, bool fallback) {
  const std::optional<std::string> value = request.query_value(name);
  if (!value) return fallback;
  const std::string lower = to_lower_ascii(*value);
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

}  // namespace velloran::api
