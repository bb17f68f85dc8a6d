// A small X11 client for the window tests: finds a top-level window by title,
// closes it the way a window manager does, unmaps it, and captures its pixels.
//
//   xwin find <title> <timeout-ms>          prints "<id> <width> <height> <x> <y>" once viewable
//   xwin count <title>                      prints how many viewable windows carry the title
//   xwin popups                             prints how many pop-ups (menus) are shown
//   xwin info <id>                          prints its class, size hints and first icon size
//   xwin click <id> <x> <y> <button>        clicks there with the real pointer (XTEST)
//   xwin close <id>                         sends WM_DELETE_WINDOW
//   xwin unmap <id>                         unmaps it, as a window manager does to minimise
//   xwin mapped <id>                        prints 1 when viewable, else 0
//   xwin shot <id> <file.ppm>               writes the window's pixels as a binary PPM
//   xwin wait-painted <title> <timeout-ms> [skip-top-rows]
//                                           waits until the window shows light page text;
//                                           prints "<frames> <largest light share>"
//
// Exit status 0 on success, 1 on a time-out or failure, 2 on bad usage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* dpy = nullptr;

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::string windowTitle(Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  const std::pair<Atom, Atom> props[] = {{netName, utf8}, {XA_WM_NAME, AnyPropertyType}};
  for (auto [prop, type] : props) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
      std::string s(reinterpret_cast<char*>(data), n);
      XFree(data);
      if (!s.empty()) return s;
    }
  }
  return "";
}

bool viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// Top-level windows with the title: children of the root (no window manager), or
// their children (a reparenting window manager).
std::vector<Window> findAll(const std::string& title, bool onlyViewable) {
  std::vector<Window> out;
  std::vector<Window> level{DefaultRootWindow(dpy)};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window root, par, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, parent, &root, &par, &kids, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        if (windowTitle(kids[i]) == title && (!onlyViewable || viewable(kids[i]))) out.push_back(kids[i]);
        next.push_back(kids[i]);
      }
      if (kids) XFree(kids);
    }
    level = std::move(next);
  }
  return out;
}

bool geometry(Window w, int& width, int& height, int& x, int& y) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return false;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  width = a.width;
  height = a.height;
  return true;
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

bool capture(Window w, Pixels& p) {
  int x, y;
  if (!geometry(w, p.width, p.height, x, y)) return false;
  XImage* img = XGetImage(dpy, w, 0, 0, p.width, p.height, AllPlanes, ZPixmap);
  if (!img) return false;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  const int rs = __builtin_ctzl(img->red_mask), gs = __builtin_ctzl(img->green_mask),
            bs = __builtin_ctzl(img->blue_mask);
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  for (int j = 0; j < p.height; ++j) {
    const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(j) * img->bytes_per_line);
    for (int i = 0; i < p.width; ++i) {
      unsigned long px = direct ? row[i] : XGetPixel(img, i, j);
      unsigned char* o = &p.rgb[(static_cast<size_t>(j) * p.width + i) * 3];
      o[0] = (px & img->red_mask) >> rs;
      o[1] = (px & img->green_mask) >> gs;
      o[2] = (px & img->blue_mask) >> bs;
    }
  }
  XDestroyImage(img);
  return true;
}

using Clock = std::chrono::steady_clock;

Window waitFor(const std::string& title, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    auto found = findAll(title, true);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

Window parseId(const char* s) { return static_cast<Window>(std::strtoul(s, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "xwin: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  std::string cmd = argv[1];

  if (cmd == "find" && argc == 4) {
    Window w = waitFor(argv[2], std::atoi(argv[3]));
    int width, height, x, y;
    if (!w || !geometry(w, width, height, x, y)) return 1;
    std::printf("%lu %d %d %d %d\n", w, width, height, x, y);
    return 0;
  }
  if (cmd == "popups" && argc == 2) {
    // Menus and other pop-ups: viewable override-redirect windows on the root.
    Window root, parent, *kids = nullptr;
    unsigned n = 0, count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.override_redirect) ++count;
      }
      if (kids) XFree(kids);
    }
    std::printf("%u\n", count);
    return 0;
  }
  if (cmd == "count" && argc == 3) {
    std::printf("%zu\n", findAll(argv[2], true).size());
    return 0;
  }
  if (cmd == "close" && argc == 3) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = parseId(argv[2]);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev)) return 1;
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "info" && argc == 3) {
    Window w = parseId(argv[2]);
    XClassHint cls{};
    if (XGetClassHint(dpy, w, &cls)) {
      std::printf("class %s %s\n", cls.res_name, cls.res_class);
      XFree(cls.res_name);
      XFree(cls.res_class);
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(dpy, w, &hints, &supplied)) {
      std::printf("min %d %d\n", (hints.flags & PMinSize) ? hints.min_width : 0,
                  (hints.flags & PMinSize) ? hints.min_height : 0);
      std::printf("max %d %d\n", (hints.flags & PMaxSize) ? hints.max_width : 0,
                  (hints.flags & PMaxSize) ? hints.max_height : 0);
    }
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &actual,
                       &format, &n, &after, &data);
    long iw = 0, ih = 0;
    if (data && n == 2) {
      iw = reinterpret_cast<long*>(data)[0];
      ih = reinterpret_cast<long*>(data)[1];
    }
    if (data) XFree(data);
    std::printf("icon %ld %ld\n", iw, ih);
    data = nullptr;
    n = 0;
    XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_STARTUP_ID", False), 0, 256, False, AnyPropertyType,
                       &actual, &format, &n, &after, &data);
    std::printf("startup %s\n", data && n ? reinterpret_cast<char*>(data) : "-");
    if (data) XFree(data);
    return 0;
  }
  if (cmd == "click" && argc == 6) {
    // A real pointer click through the XTEST extension, at window coordinates.
    Window w = parseId(argv[2]);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), std::atoi(argv[3]), std::atoi(argv[4]), &x, &y, &child);
    unsigned button = static_cast<unsigned>(std::atoi(argv[5]));
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "unmap" && argc == 3) {
    XUnmapWindow(dpy, parseId(argv[2]));
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "mapped" && argc == 3) {
    std::printf("%d\n", viewable(parseId(argv[2])) ? 1 : 0);
    return 0;
  }
  if (cmd == "shot" && argc == 4) {
    Pixels p;
    if (!capture(parseId(argv[2]), p)) return 1;
    FILE* f = std::fopen(argv[3], "wb");
    if (!f) return 1;
    std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
    std::fwrite(p.rgb.data(), 1, p.rgb.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (cmd == "wait-painted" && (argc == 4 || argc == 5)) {
    // The page has painted once light text shows on a mostly dark window. Every frame
    // from the first one is looked at; prints how many were seen and the largest share
    // of light pixels in any of them (a light theme colour would fill the window).
    auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
    const int skipTop = argc == 5 ? std::atoi(argv[4]) : 0;  // rows of browser chrome to leave out
    Window w = waitFor(argv[2], std::atoi(argv[3]));
    int frames = 0;
    double worst = 0;
    while (w && Clock::now() < deadline) {
      Pixels p;
      if (capture(w, p)) {
        ++frames;
        size_t light = 0, dark = 0;
        const size_t first = static_cast<size_t>(std::min(skipTop, p.height)) * p.width * 3;
        for (size_t i = first; i + 2 < p.rgb.size(); i += 3) {
          const unsigned char r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
          if (r > 200 && g > 200 && b > 200) ++light;
          if (r < 0x40 && g < 0x40 && b < 0x40) ++dark;
        }
        const size_t total = std::max<size_t>(1, (p.rgb.size() - first) / 3);
        double share = static_cast<double>(light) / total;
        if (share > worst) worst = share;
        if (light >= 200 && dark * 2 >= total) {
          std::printf("%d %.4f\n", frames, worst);
          return 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
  }
  return 2;
}
