// Window management on the host's top-level window, the root of the engine's view. Sizes and
// positions on the channel are logical pixels: the window's DPI over 96 scales them.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"
#include "plugins/wide.h"
#include "plugins/window_manager/window_channel.h"

namespace {

// The timer that destroys the window from the message loop.
constexpr UINT_PTR kDestroyTimer = 1;

// The window's DPI (96 is 100 %).
UINT dpiOf(HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  return dpi != 0 ? dpi : 96;
}

double scaleOf(HWND window) { return dpiOf(window) / 96.0; }

int physical(double logical, double scale) { return int(std::lround(logical * scale)); }

// The outer size of a window whose client area is the given logical size, at its own DPI.
SIZE frameFor(HWND window, double width, double height) {
  const UINT dpi = dpiOf(window);
  RECT frame{0, 0, physical(width, dpi / 96.0), physical(height, dpi / 96.0)};
  AdjustWindowRectExForDpi(&frame, DWORD(GetWindowLongPtrW(window, GWL_STYLE)),
                           GetMenu(window) != nullptr,
                           DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// Runs from the message loop, outside every engine call: the window's destruction ends the
// engine, which must not happen under the engine's own dispatch of the call that asked for it.
void CALLBACK destroyOnTimer(HWND window, UINT, UINT_PTR timer, DWORD) {
  KillTimer(window, timer);
  DestroyWindow(window);
}

class WindowManager final : public plugins::TopLevelWindow {
 public:
  explicit WindowManager(EnginePluginRegistrar* registrar) : registrar_(registrar) {
    EngineRegistrarSetMethodHandler(registrar_, engine::channels::kWindowManager, &handle, this);
    EngineRegistrarAddWindowProcDelegate(registrar_, &windowProc, this);
  }

 private:
  HWND view() const { return static_cast<HWND>(EngineRegistrarGetView(registrar_)); }
  // The host makes the view its window's content after registering the plug-ins: the
  // top-level window is looked up at each call.
  HWND window() const {
    HWND v = view();
    return v != nullptr ? GetAncestor(v, GA_ROOT) : nullptr;
  }

  static void handle(const char* method, const char* arguments, EngineReply* reply, void* self) {
    plugins::answerWindowCall(*static_cast<WindowManager*>(self), method, arguments, reply);
  }

  static bool windowProc(void* window, unsigned message, uintptr_t, intptr_t lparam,
                         intptr_t* result, void* self) {
    return static_cast<WindowManager*>(self)->filter(static_cast<HWND>(window), message, lparam,
                                                     result);
  }

  bool filter(HWND window, unsigned message, intptr_t lparam, intptr_t* result) {
    if (message == WM_CLOSE && preventClose_) {
      // The close button, Alt+F4 and the system menu all end here: the logic decides.
      EngineRegistrarSendEvent(registrar_, engine::channels::kWindowManager, "close", "null");
      *result = 0;
      return true;
    }
    if (message == WM_GETMINMAXINFO && minimumSize_) {
      const SIZE frame = frameFor(window, minimumSize_->first, minimumSize_->second);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {frame.cx, frame.cy};
      *result = 0;
      return true;
    }
    return false;
  }

  // TopLevelWindow.
  bool exists() const override { return window() != nullptr; }
  void setSize(double width, double height) override { setClientSize(window(), width, height); }
  void setMinimumSize(double width, double height) override {
    minimumSize_.emplace(width, height);
    growToMinimum(window());
  }
  void center() override { centerOnMonitor(window()); }
  void setTitle(const std::string& title) override {
    SetWindowTextW(window(), plugins::wide(title).c_str());
  }
  void setPreventClose(bool prevent) override { preventClose_ = prevent; }
  void show() override {
    HWND w = window();
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
  }
  void focus() override { bringForward(window()); }
  bool isVisible() const override { return IsWindowVisible(window()) != 0; }
  Bounds bounds() const override {
    HWND w = window();
    RECT client{};
    GetClientRect(w, &client);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    const double scale = scaleOf(w);
    return {origin.x / scale, origin.y / scale, (client.right - client.left) / scale,
            (client.bottom - client.top) / scale};
  }
  void destroyLater() override { SetTimer(window(), kDestroyTimer, 0, &destroyOnTimer); }

  static void setClientSize(HWND w, double width, double height) {
    const SIZE frame = frameFor(w, width, height);
    SetWindowPos(w, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // A window smaller than a new minimum grows to it at once, as the size limit applies only to
  // sizing by the user.
  void growToMinimum(HWND w) {
    RECT client{};
    GetClientRect(w, &client);
    const double scale = scaleOf(w);
    const double width = (client.right - client.left) / scale;
    const double height = (client.bottom - client.top) / scale;
    if (width >= minimumSize_->first && height >= minimumSize_->second) return;
    setClientSize(w, std::max(width, minimumSize_->first), std::max(height, minimumSize_->second));
  }

  // Centred in the work area (without the taskbar) of the monitor under the pointer, else of
  // the primary one.
  static void centerOnMonitor(HWND w) {
    POINT cursor{};
    HMONITOR monitor =
        GetCursorPos(&cursor) ? MonitorFromPoint(cursor, MONITOR_DEFAULTTONULL) : nullptr;
    if (monitor == nullptr) monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return;
    // Twice when the move crosses to a monitor of another DPI: the system then resizes the
    // window, and the second pass centres the new size.
    for (int pass = 0; pass < 2; ++pass) {
      const UINT dpi = GetDpiForWindow(w);
      RECT frame{};
      GetWindowRect(w, &frame);
      const RECT& area = info.rcWork;
      const int x = area.left + ((area.right - area.left) - (frame.right - frame.left)) / 2;
      const int y = area.top + ((area.bottom - area.top) - (frame.bottom - frame.top)) / 2;
      SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      if (GetDpiForWindow(w) == dpi) break;
    }
  }

  // Windows lets only the foreground process take the foreground. Joined to the input of the
  // thread that holds it, this thread may; and a later launcher hands its right on (see the
  // registration), so that its signal brings this one forward.
  void bringForward(HWND w) {
    const DWORD own = GetCurrentThreadId();
    HWND foreground = GetForegroundWindow();
    const DWORD other = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool attached = other != 0 && other != own && AttachThreadInput(own, other, TRUE);
    BringWindowToTop(w);
    SetForegroundWindow(w);
    if (HWND v = view(); v != nullptr) SetFocus(v);
    if (attached) AttachThreadInput(own, other, FALSE);
  }

  EnginePluginRegistrar* registrar_;
  bool preventClose_ = false;
  // The smallest client area (logical width and height), once set.
  std::optional<std::pair<double, double>> minimumSize_;
};

// One per process, as there is one window. It outlives its engine: nothing here calls the
// engine once the host has ended it, so it stays until the library is unloaded.
std::unique_ptr<WindowManager> instance;

}  // namespace

void WindowManagerPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  if (EngineRegistrarGetView(registrar) == nullptr) return;
  // A launcher that finds another one running only signals it: the right to take the
  // foreground, which this process has as the one the user just started, goes to any process
  // so that the first launcher can come forward.
  AllowSetForegroundWindow(ASFW_ANY);
  instance = std::make_unique<WindowManager>(registrar);
}
