// A virtual X display (Xvfb) for the tests of the native window: started on
// a free display number, which the server picks and reports itself (so two
// test programs running side by side never race for one), and stopped on
// destruction.
#pragma once

#include <sys/types.h>

#include <string>

namespace velloran::testing {

class VirtualDisplay {
 public:
  // A screen of `width` × `height` at 24 bits. Throws when Xvfb cannot start.
  VirtualDisplay(int width, int height);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<n>", the value for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace velloran::testing
