// The launcher's top-level window without the engine's view: its class, its geometry at the
// monitor's DPI, its hooks, the child content following the client area, and the end of the
// message loop when it goes. Prints each finding; exits 1 when one fails.
#include <windows.h>

#include <cstdio>
#include <string>

#include "engine/host.h"
#include "host/common/entry.h"
#include "host/windows/win32_window.h"

namespace {

// Three scenarios run one after another, each with ProbeWindow objects of its own that are gone
// when it returns. The first one checks that the window class is not yet registered, so it has to
// run before any other code makes a window. Hook counters in the probe and direct Win32 queries
// supply the facts to compare with the window object's own state. A failed check only raises this
// counter, so the run goes on to the end and main turns the total into the exit code.
int failures = 0;

// Flushes after each line, so the findings so far are still seen if a later step crashes or hangs.
void check(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!condition) ++failures;
}

// The lookup uses this module's handle because window classes belong to a module; cbSize has to be
// filled in before the call.
bool classRegistered() {
  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  return GetClassInfoExW(GetModuleHandleW(nullptr), L"VIEW_HOST_WIN32_WINDOW", &info) != 0;
}

// Counts its hooks and can refuse creation.
class ProbeWindow : public Win32Window {
 public:
  explicit ProbeWindow(bool accept = true) : accept_(accept) {}
  // destroy() is called here because, once the base destructor runs, a virtual call no longer
  // reaches this class's onDestroy.
  ~ProbeWindow() override { destroy(); }
  int created = 0;
  int destroyed = 0;

 protected:
  bool onCreate() override {
    ++created;
    return accept_;
  }
  void onDestroy() override { ++destroyed; }

 private:
  // What onCreate returns; false makes create() fail, although the hook has still been counted.
  bool accept_;
};

// Whether a quit message waits in the thread's queue (it is taken out).
bool quitPosted(WPARAM* code) {
  MSG message;
  // Other messages are dispatched on the way, so asking also drains the queue. The code is written
  // only when a quit is found, so a caller's preset value survives otherwise.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      *code = message.wParam;
      return true;
    }
    DispatchMessageW(&message);
  }
  return false;
}

RECT windowRect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

std::string text(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") - (" +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

void classAndGeometry() {
  check(!classRegistered(), "no window class before the first window");
  {
    ProbeWindow first;
    check(first.create(L"quenmark", {10, 20}, {400, 300}), "the window is made");
    HWND window = first.handle();
    check(window != nullptr && first.created == 1, "the creation hook ran once");
    check(!IsWindowVisible(window), "the window is hidden until shown");
    check(classRegistered(), "the window class is registered");

    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    GetClassInfoExW(GetModuleHandleW(nullptr), L"VIEW_HOST_WIN32_WINDOW", &info);
    check((info.style & (CS_HREDRAW | CS_VREDRAW)) == (CS_HREDRAW | CS_VREDRAW),
          "the class redraws on horizontal and vertical size changes");
    check(info.hbrBackground == nullptr && info.lpszMenuName == nullptr,
          "the class has no background brush and no menu");
    check(info.hCursor == LoadCursorW(nullptr, IDC_ARROW), "the class shows the arrow cursor");

    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    check((style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW, "an overlapped window");
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    check(std::wstring(title) == L"quenmark", "the title");

    const unsigned dpi =
        EngineGetDpiForMonitor(MonitorFromPoint({10, 20}, MONITOR_DEFAULTTONEAREST));
    // Position and size are scaled separately and then added, because scaling the far edge in one
    // go could round differently. With a scale of dpi / 96, 144 DPI gives left 15, top 30, right
    // 15 + 600 = 615 and bottom 30 + 450 = 480.
    const RECT expected{host::scaleForDpi(10, dpi), host::scaleForDpi(20, dpi),
                        host::scaleForDpi(10, dpi) + host::scaleForDpi(400, dpi),
                        host::scaleForDpi(20, dpi) + host::scaleForDpi(300, dpi)};
    check(same(windowRect(window), expected), "placed at the monitor's DPI " + std::to_string(dpi) +
                                                  ": " + text(windowRect(window)) + ", expected " +
                                                  text(expected));

    first.show();
    check(IsWindowVisible(window), "show makes it visible");

    {
      // The inner scope ends this object while the first still lives, which shows that the class
      // goes with the last object and not with any earlier one.
      ProbeWindow second;
      check(second.create(L"second", {30, 30}, {200, 100}), "a second window is made");
    }
    check(classRegistered(), "the class stays while a window object remains");
  }
  check(!classRegistered(), "the class is unregistered when the last window object goes");
}

void hooks() {
  {
    ProbeWindow refusing(false);
    check(!refusing.create(L"refused", {10, 10}, {200, 100}),
          "create fails when the creation hook fails");
  }
  ProbeWindow window;
  window.create(L"first", {10, 10}, {200, 100});
  HWND firstHandle = window.handle();
  // Later counts are compared with this baseline: one more after the second create, two more after
  // the direct DestroyWindow.
  const int hooked = window.destroyed;
  // The operands run from left to right, so the old handle and the counter are looked at only
  // after create has replaced the window.
  check(window.create(L"again", {10, 10}, {200, 100}) && !IsWindow(firstHandle) &&
            window.destroyed == hooked + 1,
        "creating again destroys the window the object had, through the destruction hook");

  // The system destroys it (as the window manager's destroy does).
  WPARAM code = 99;
  DestroyWindow(window.handle());
  check(window.handle() == nullptr && window.destroyed == hooked + 2,
        "a destroyed window runs the destruction hook and is forgotten");
  // This also empties the queue before quit-on-close is turned on, so a quit found later comes
  // from the last destruction.
  check(!quitPosted(&code), "without quit-on-close the message loop goes on");

  window.create(L"quits", {10, 10}, {200, 100});
  window.setQuitOnClose(true);
  DestroyWindow(window.handle());
  check(quitPosted(&code) && code == 0, "with quit-on-close the loop ends with exit code 0");
}

void childContent() {
  ProbeWindow window;
  window.create(L"content", {10, 10}, {400, 300});
  // A stand-in for the engine's view: made as a pop-up of its own.
  HWND view = CreateWindowW(L"STATIC", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  window.setChildContent(view);
  const LONG_PTR style = GetWindowLongPtrW(view, GWL_STYLE);
  // GA_PARENT gives the real parent, whereas GetParent would give the owner for a pop-up.
  // SetParent alone leaves the style bits as they were, hence the separate style check.
  check(GetAncestor(view, GA_PARENT) == window.handle(), "the content is the window's child");
  check((style & WS_CHILD) != 0 && (style & WS_POPUP) == 0, "the content has the child style");

  auto fills = [&](const char* when) {
    RECT client{}, content{};
    GetClientRect(window.handle(), &client);
    GetWindowRect(view, &content);
    // The window rectangle is in screen coordinates and the client rectangle starts at 0, 0, so
    // both corners are mapped before comparing. Requiring a positive size keeps two empty
    // rectangles from passing as equal.
    MapWindowPoints(HWND_DESKTOP, window.handle(), reinterpret_cast<POINT*>(&content), 2);
    check(client.right > 0 && client.bottom > 0 && same(client, content),
          std::string("the content fills the client area ") + when + ": " + text(content) +
              ", client " + text(client));
  };
  fills("when set");
  // 520 by 410 is the outer size with the frame, so the content is compared with the client area
  // that results, not with these numbers.
  SetWindowPos(window.handle(), nullptr, 0, 0, 520, 410, SWP_NOMOVE | SWP_NOZORDER);
  fills("after a resize");

  // A move to a monitor of another DPI: the window takes the rectangle the system suggests.
  RECT suggested{40, 50, 640, 500};
  // The message carries the new DPI in both halves of wParam and a pointer to the rectangle in
  // lParam. SendMessageW returns only after it is handled, so pointing at a local is enough.
  SendMessageW(window.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  check(same(windowRect(window.handle()), suggested),
        "a DPI change applies the suggested rectangle: " + text(windowRect(window.handle())));
  fills("after a DPI change");
}

}  // namespace

int main() {
  classAndGeometry();
  hooks();
  childContent();
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
