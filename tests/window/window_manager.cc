/*
 * Looks for an exact title among the root window's direct children, then sends that window a
 * WM_DELETE_WINDOW message, so its program closes itself rather than being killed.
 */
#include "window/window_manager.h"

#include <gdk/gdkx.h>

namespace velloran::testing {

namespace {

::Window window_titled(Display* x, const std::string& title) {
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned int n = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return 0;
  // Children come bottom to top in stacking order, so the lowest of several equal titles wins.
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool close_window_titled(const std::string& title) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window w = window_titled(x, title);
  if (!w) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the event goes to the client that created the window.
  XSendEvent(x, w, False, NoEventMask, &ev);
  // Xlib buffers the request until flushed; true means sent, not yet closed.
  XFlush(x);
  return true;
}

}  // namespace velloran::testing
