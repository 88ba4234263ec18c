// The harness on Win32: the engine's view in a top-level window that is never shown, made a
// child of it the way the host does it, and the thread's message loop run by hand.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/harness.h"
#include "engine_win.h"
#include "unicode_win.h"

namespace engine::testing {

namespace {

constexpr wchar_t kHarnessClass[] = L"QuenEngineHarness";

HWND makeHiddenWindow() {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = win::engineModule();
    cls.lpszClassName = kHarnessClass;
    return RegisterClassExW(&cls) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, kHarnessClass, L"engine harness", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                         nullptr, nullptr, win::engineModule(), nullptr);
}

void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Holds the keyboard state the modifiers name while a key message is handled, as if the keys
// were held.
class HeldModifiers {
 public:
  explicit HeldModifiers(int modifiers) {
    GetKeyboardState(saved_);
    BYTE state[256];
    std::copy(std::begin(saved_), std::end(saved_), std::begin(state));
    auto hold = [&](int vk, bool held) { state[vk] = held ? 0x80 : 0; };
    hold(VK_SHIFT, modifiers & 1);
    hold(VK_CONTROL, modifiers & 2);
    hold(VK_MENU, modifiers & 4);
    SetKeyboardState(state);
  }
  ~HeldModifiers() { SetKeyboardState(saved_); }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  BYTE saved_[256]{};
};

}  // namespace

struct Harness::Impl {
  HWND top = nullptr;
  std::unique_ptr<win::EngineWin> engine;

  HWND view() const { return engine->view(); }
  LPARAM physical(Point at) const {
    const double ratio = engine->devicePixelRatio();
    return MAKELPARAM(int(std::lround(at.x * ratio)), int(std::lround(at.y * ratio)));
  }
};

Harness::Harness(Size viewSize) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::make_unique<win::EngineWin>(viewSize);
  impl_->engine->setSyntheticInput(true);
  impl_->top = makeHiddenWindow();
  if (HWND view = impl_->view(); view != nullptr && impl_->top != nullptr)
    SetParent(view, impl_->top);
}

Harness::~Harness() {
  impl_->engine.reset();
  if (impl_->top != nullptr) DestroyWindow(impl_->top);
}

Runtime& Harness::runtime() { return *impl_->engine; }

EnginePluginRegistrar* Harness::registrar(const char* pluginName) {
  return impl_->engine->registrar(pluginName);
}

bool Harness::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pumpMessages();
    if (pred()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Wakes for any message, or at the latest after a few milliseconds to ask pred again.
    MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(std::min<long long>(left, 5)), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

void Harness::runFor(std::chrono::milliseconds time) {
  runUntil([] { return false; }, time);
}

void Harness::resize(Size logical) {
  if (HWND view = impl_->view()) {
    const double ratio = impl_->engine->devicePixelRatio();
    MoveWindow(view, 0, 0, int(std::lround(logical.width * ratio)),
               int(std::lround(logical.height * ratio)), TRUE);
  }
}

// Down, up, move and leave go through the view's window procedure as the system's messages;
// entering and cancelling have no message of their own and go straight to the surface.
void Harness::sendPointer(const PointerEvent& event) {
  HWND view = impl_->view();
  if (view == nullptr) return;
  const WPARAM held = (event.buttons & 1 ? MK_LBUTTON : 0) | (event.buttons & 2 ? MK_RBUTTON : 0) |
                      (event.buttons & 4 ? MK_MBUTTON : 0);
  const LPARAM at = impl_->physical(event.position);
  // The button a press or release is about: the first one named.
  const UINT down = event.buttons & 1   ? WM_LBUTTONDOWN
                    : event.buttons & 2 ? WM_RBUTTONDOWN
                                        : WM_MBUTTONDOWN;
  const UINT up = event.buttons & 1   ? WM_LBUTTONUP
                  : event.buttons & 2 ? WM_RBUTTONUP
                                      : WM_MBUTTONUP;
  const WPARAM released = held & ~WPARAM(up == WM_LBUTTONUP   ? MK_LBUTTON
                                         : up == WM_RBUTTONUP ? MK_RBUTTON
                                                              : MK_MBUTTON);
  switch (event.kind) {
    case PointerEvent::Kind::kDown:
      SendMessageW(view, down, held, at);
      return;
    case PointerEvent::Kind::kUp:
      SendMessageW(view, up, released, at);
      return;
    case PointerEvent::Kind::kMove:
      SendMessageW(view, WM_MOUSEMOVE, held, at);
      return;
    case PointerEvent::Kind::kLeave:
      SendMessageW(view, WM_MOUSELEAVE, 0, 0);
      return;
    default:
      if (auto* s = impl_->engine->surface()) s->pointer(event);
  }
}

// The wheel's message carries a screen position and notches of 120 units.
void Harness::sendWheel(const WheelEvent& event) {
  HWND view = impl_->view();
  if (view == nullptr) return;
  const double ratio = impl_->engine->devicePixelRatio();
  POINT at{int(std::lround(event.position.x * ratio)), int(std::lround(event.position.y * ratio))};
  ClientToScreen(view, &at);
  constexpr double kUnitsPerPixel = WHEEL_DELTA / 48.0;
  if (event.dy != 0)
    SendMessageW(view, WM_MOUSEWHEEL, MAKEWPARAM(0, short(std::lround(-event.dy * kUnitsPerPixel))),
                 MAKELPARAM(at.x, at.y));
  if (event.dx != 0)
    SendMessageW(view, WM_MOUSEHWHEEL, MAKEWPARAM(0, short(std::lround(event.dx * kUnitsPerPixel))),
                 MAKELPARAM(at.x, at.y));
}

// A key press is its key message with the characters TranslateMessage would have queued
// behind it; text without a key comes as characters alone.
void Harness::sendKey(const KeyEvent& event) {
  HWND view = impl_->view();
  if (view == nullptr) return;
  HeldModifiers modifiers(event.modifiers);
  const std::wstring text = win::widenUtf8(event.text);
  if (event.key == 0) {
    for (wchar_t unit : text) SendMessageW(view, WM_CHAR, unit, 1);
    return;
  }
  const auto [vk, extended] = win::virtualKeyOf(event.key);
  if (event.down) {
    for (wchar_t unit : text) PostMessageW(view, WM_CHAR, unit, 1);
    SendMessageW(view, WM_KEYDOWN, vk, 1 | (extended ? LPARAM(KF_EXTENDED) << 16 : 0));
  } else {
    SendMessageW(view, WM_KEYUP, vk,
                 1 | (LPARAM(KF_UP | KF_REPEAT | (extended ? KF_EXTENDED : 0)) << 16));
  }
}

void Harness::click(Point at) {
  sendPointer({PointerEvent::Kind::kDown, at, 1});
  sendPointer({PointerEvent::Kind::kUp, at, 1});
}

}  // namespace engine::testing
