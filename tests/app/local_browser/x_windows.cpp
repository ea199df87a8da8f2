// The X side of the end-to-end test, apart: Xlib's macros (Bool, None ...)
// collide with the application's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

// Whether a mapped top-level X window belongs to one of `pids`.
bool has_mapped_window(const std::vector<pid_t>& pids) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  bool found = false;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (wm_pid != None && XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr && items == 1 && format == 32) {
        const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        found = std::find(pids.begin(), pids.end(), pid) != pids.end();
      }
      if (data) XFree(data);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return found;
}

