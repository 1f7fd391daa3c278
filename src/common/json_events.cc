/*
 * Runs nlohmann's SAX parser over a text and passes each event to the caller's handler, stopping
 * at the first false. The adapter adds two checks of its own, nesting depth and repeated keys, and
 * keeps the handler's depth up to date as containers open and close.
 */
#include "common/json_events.h"

#include <unordered_set>
#include <vector>

namespace velloran {

// Adapts the parser's event interface to JsonEvents, keeping the depth and
// each open object's keys.
class JsonEventReader : public nlohmann::json_sax<Json> {
 public:
  // Starting from 0 lets one handler object serve several readings in turn.
  explicit JsonEventReader(JsonEvents& events) : events_(events) { events_.depth_ = 0; }

  bool null() override { return events_.null(); }
  bool boolean(bool value) override { return events_.boolean(value); }
  bool number_integer(number_integer_t value) override { return events_.integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return events_.unsigned_integer(value); }
  bool number_float(number_float_t value, const string_t&) override { return events_.floating(value); }
  bool string(string_t& value) override { return events_.string(value); }
  bool binary(binary_t&) override { return false; }  // not in JSON text

  // The handler is called before the depth rises, so start and end report the same depth. At depth
  // 64 a further container is refused without reaching the handler.
  bool start_object(std::size_t) override {
    if (!room() || !events_.start_object()) return false;
    ++events_.depth_;
    if (keys_.size() < events_.depth_) keys_.resize(events_.depth_);
    // Drops the keys of an earlier object at this depth: in [{"a":1},{"a":2}] both objects use
    // slot 1, and the second "a" is no repeat.
    keys_[events_.depth_ - 1].clear();
    return true;
  }
  bool key(string_t& value) override {
    // The key is copied into the set before the handler gets its modifiable reference.
    if (!keys_[events_.depth_ - 1].insert(value).second) return false;  // a repeated key
    return events_.key(value);
  }
  bool end_object() override {
    --events_.depth_;
    return events_.end_object();
  }
  bool start_array(std::size_t) override {
    if (!room() || !events_.start_array()) return false;
    ++events_.depth_;
    return true;
  }
  bool end_array() override {
    --events_.depth_;
    return events_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Whether one more container may open.
  bool room() const { return events_.depth_ < kMaxJsonDepth; }

  JsonEvents& events_;
  std::vector<std::unordered_set<std::string>> keys_;  // by depth, reused
};

// A fault late in the text is found only after earlier events were delivered, so on false whatever
// the handler gathered is incomplete.
bool read_json_events(std::string_view text, JsonEvents& events) {
  JsonEventReader reader(events);
  return Json::sax_parse(text, &reader);
}

}  // namespace velloran
