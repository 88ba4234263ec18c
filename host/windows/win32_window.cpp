#include "host/windows/win32_window.h"

#include <dwmapi.h>

#include <utility>

#include "engine/host.h"
#include "host/common/entry.h"

namespace {

constexpr const wchar_t kWindowClassName[] = L"VIEW_HOST_WIN32_WINDOW";
// The program icon in the resources.
constexpr int kIconResource = 101;
// DWMWA_USE_IMMERSIVE_DARK_MODE: a dark title bar (Windows 10 20H1 and later).
constexpr DWORD kImmersiveDarkMode = 20;
constexpr const wchar_t kThemeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Window objects alive in the process, and whether the class they share is registered: it is
// registered by the first create and removed when the last object goes.
int liveWindows = 0;
bool classRegistered = false;

void registerWindowClass(WNDPROC windowProc) {
  if (classRegistered) return;
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = nullptr;
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kWindowClassName;
  classRegistered = RegisterClassW(&windowClass) != 0;
}

void unregisterWindowClass() {
  // Refused while a window of the class still exists (a destruction under way): the last
  // object's destroy removes it then.
  if (classRegistered && UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr)))
    classRegistered = false;
}

// Non-client areas (title bar, borders) follow DPI changes on per-monitor aware systems that
// offer it; older ones lack the function, which is then skipped.
void enableNonClientDpiScaling(HWND window) {
  HMODULE user32 = LoadLibraryW(L"User32.dll");
  if (user32 == nullptr) return;
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  if (FARPROC found = GetProcAddress(user32, "EnableNonClientDpiScaling"); found != nullptr) {
    // Through void(*)(): FARPROC is a placeholder type, not the function's own.
    reinterpret_cast<EnableNonClientDpiScalingFn>(reinterpret_cast<void (*)()>(found))(window);
  }
  FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() { ++liveWindows; }

Win32Window::~Win32Window() {
  --liveWindows;
  destroy();
}

bool Win32Window::create(const std::wstring& title, Point origin, Size size) {
  destroy();
  registerWindowClass(&Win32Window::windowProc);

  const POINT target{origin.x, origin.y};
  HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
  const unsigned dpi = EngineGetDpiForMonitor(monitor);

  HWND window = CreateWindowW(
      kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, host::scaleForDpi(origin.x, dpi),
      host::scaleForDpi(origin.y, dpi), host::scaleForDpi(size.width, dpi),
      host::scaleForDpi(size.height, dpi), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  applyTheme();
  return onCreate();
}

void Win32Window::show() { ShowWindow(window_, SW_SHOWNORMAL); }

void Win32Window::destroy() {
  onDestroy();
  child_ = nullptr;
  // Forgotten first: the window's own WM_DESTROY finds nothing left to destroy.
  if (HWND window = std::exchange(window_, nullptr); window != nullptr) DestroyWindow(window);
  if (liveWindows == 0) unregisterWindowClass();
}

void Win32Window::setChildContent(HWND content) {
  child_ = content;
  // A window made as a pop-up becomes a child: the style changes before the parent does.
  const LONG_PTR style = GetWindowLongPtrW(content, GWL_STYLE);
  SetWindowLongPtrW(content, GWL_STYLE, (style & ~LONG_PTR(WS_POPUP)) | WS_CHILD);
  SetParent(content, window_);
  const RECT frame = clientArea();
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
             TRUE);
  ShowWindow(content, SW_SHOW);
  SetFocus(content);
}

void Win32Window::setQuitOnClose(bool quitOnClose) { quitOnClose_ = quitOnClose; }

RECT Win32Window::clientArea() const {
  RECT frame{};
  GetClientRect(window_, &frame);
  return frame;
}

bool Win32Window::onCreate() { return true; }

void Win32Window::onDestroy() {}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wparam,
                                         LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(created->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The window's last message: nothing reaches the object through it afterwards.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  }
  return self->messageHandler(window, message, wparam, lparam);
}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Destroyed by the system or another caller: forgotten, and the hook runs. (A
      // destruction that destroy() began has forgotten the window and run the hook already.)
      if (std::exchange(window_, nullptr) != nullptr) destroy();
      if (quitOnClose_) PostQuitMessage(0);
      return 0;

    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_SIZE:
      if (child_ != nullptr) {
        const RECT frame = clientArea();
        MoveWindow(child_, frame.left, frame.top, frame.right - frame.left,
                   frame.bottom - frame.top, TRUE);
      }
      return 0;

    case WM_ACTIVATE:
      if (child_ != nullptr) SetFocus(child_);
      return 0;

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      applyTheme();
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Window::applyTheme() {
  DWORD light = 0;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr,
                   &light, &size) != ERROR_SUCCESS)
    return;
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window_, kImmersiveDarkMode, &dark, sizeof(dark));
}
