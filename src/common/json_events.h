// A JSON text read as a stream of events, without building its value: for
// texts read in bulk only to be measured or rewritten (a pack's manifests),
// where building each value costs more than everything else done with it.
//
// The events are given only for a text that json_loads would read as it
// stands: strict JSON, nested at most kMaxJsonDepth deep, with no key
// repeated within an object (json_loads keeps one of them, a stream cannot
// take back what it gave). For anything else, or when a handler stops,
// read_json_events answers false, and the caller reads the text with
// json_loads instead, so the two readings never disagree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velloran {

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;

  // Each answers whether to go on. `depth()` is the number of containers
  // around the event (an object's keys and values are one deeper than the
  // object's own start and end).
  virtual bool null() { return true; }
  virtual bool boolean(bool) { return true; }
  // As the parser reads them: a negative integer, a non-negative one.
  virtual bool integer(int64_t) { return true; }
  virtual bool unsigned_integer(uint64_t) { return true; }
  virtual bool floating(double) { return true; }
  virtual bool string(std::string&) { return true; }  // decoded, UTF-8
  virtual bool start_object() { return true; }
  virtual bool key(std::string&) { return true; }
  virtual bool end_object() { return true; }
  virtual bool start_array() { return true; }
  virtual bool end_array() { return true; }

  size_t depth() const { return depth_; }

 private:
  friend class JsonEventReader;
  size_t depth_ = 0;
};

bool read_json_events(std::string_view text, JsonEvents& events);

}  // namespace velloran
