#include "engine_win.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "services_loop.h"
#include "unicode_win.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace engine::win {
namespace {

EngineWin* current = nullptr;

constexpr wchar_t kViewClass[] = L"QuenEngineView";
constexpr wchar_t kLoopClass[] = L"QuenEngineLoop";
// Posted to the loop window when the queue of work went from empty to not empty.
constexpr UINT kRunPosted = WM_APP + 1;

// A wheel notch (120 units) scrolls three lines of 16 logical pixels.
constexpr double kPixelsPerNotch = 48;

// The work handed to the UI thread, from any thread, and the loop window that runs it. One
// message stands for all the work queued until it is handled. Each engine's loop window is a
// new epoch of the queue: work of an earlier engine never runs in a later one.
struct PostQueue {
  std::mutex mutex;
  HWND window = nullptr;
  std::uint64_t epoch = 0;
  std::deque<Callback> work;
  bool signalled = false;
};

PostQueue& posts() {
  static PostQueue queue;
  return queue;
}

void enqueue(Callback fn) {
  auto& q = posts();
  std::unique_lock lock(q.mutex);
  if (q.window == nullptr) {
    lock.unlock();
    return;  // no engine: fn goes with this frame
  }
  q.work.push_back(std::move(fn));
  if (!q.signalled) {
    q.signalled = true;
    PostMessageW(q.window, kRunPosted, 0, 0);
  }
}

// Runs the work that was queued when the message came, in order, one piece at a time: work
// queued meanwhile waits for its own message, so a chain of posts cannot starve input and
// painting, and a nested message loop inside a piece goes on with the next ones in order.
// Work that ends the engine (its loop window) ends the run: what is left belonged to it.
void runPosted() {
  auto& q = posts();
  std::size_t count = 0;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(q.mutex);
    count = q.work.size();
    epoch = q.epoch;
    q.signalled = false;
  }
  for (; count > 0; --count) {
    Callback fn;
    {
      std::lock_guard lock(q.mutex);
      if (q.epoch != epoch || q.work.empty()) return;
      fn = std::move(q.work.front());
      q.work.pop_front();
    }
    fn();
  }
}

// Lets the loop window take the queue, or (window null) drops the queue; either way the work
// queued so far goes.
void attachQueue(HWND window) {
  std::deque<Callback> dropped;
  std::lock_guard lock(posts().mutex);
  posts().window = window;
  ++posts().epoch;
  posts().signalled = false;
  dropped.swap(posts().work);
}

void registerClasses() {
  static const bool registered = [] {
    WNDCLASSEXW view{};
    view.cbSize = sizeof view;
    view.style = CS_HREDRAW | CS_VREDRAW;
    view.lpfnWndProc = DefWindowProcW;
    view.hInstance = engineModule();
    view.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    view.lpszClassName = kViewClass;
    WNDCLASSEXW loop{};
    loop.cbSize = sizeof loop;
    loop.lpfnWndProc = DefWindowProcW;
    loop.hInstance = engineModule();
    loop.lpszClassName = kLoopClass;
    return RegisterClassExW(&view) != 0 && RegisterClassExW(&loop) != 0;
  }();
  (void)registered;
}

double systemRatio() {
  const UINT dpi = GetDpiForSystem();
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

int modifiersNow() {
  return (GetKeyState(VK_SHIFT) < 0 ? 1 : 0) | (GetKeyState(VK_CONTROL) < 0 ? 2 : 0) |
         (GetKeyState(VK_MENU) < 0 ? 4 : 0);
}

int buttonsOf(WPARAM wparam) {
  return (wparam & MK_LBUTTON ? 1 : 0) | (wparam & MK_RBUTTON ? 2 : 0) |
         (wparam & MK_MBUTTON ? 4 : 0);
}

}  // namespace

namespace {

// The key codes of KeyEvent for the keys that have no text of their own. Letters, digits and
// the space bar keep their virtual-key codes, which are their upper-case characters.
struct KeyName {
  WPARAM vk;
  bool extended;  // the numeric pad's Enter is the extended Return
  int key;
};
constexpr KeyName kKeyNames[] = {
    {VK_ESCAPE, false, KeyEvent::kEscape},
    {VK_TAB, false, KeyEvent::kTab},
    {VK_RETURN, true, KeyEvent::kEnter},
    {VK_RETURN, false, KeyEvent::kReturn},
    {VK_UP, false, KeyEvent::kUp},
    {VK_DOWN, false, KeyEvent::kDown},
    {VK_PRIOR, false, KeyEvent::kPageUp},
    {VK_NEXT, false, KeyEvent::kPageDown},
    {VK_BACK, false, 0x1000003},
    {VK_INSERT, false, 0x1000006},
    {VK_DELETE, false, 0x1000007},
    {VK_HOME, false, 0x1000010},
    {VK_END, false, 0x1000011},
    {VK_LEFT, false, 0x1000012},
    {VK_RIGHT, false, 0x1000014},
};

}  // namespace

int keyCodeOf(WPARAM vk, bool extended) {
  for (const auto& name : kKeyNames)
    if (name.vk == vk && (name.vk != VK_RETURN || name.extended == extended)) return name.key;
  if (vk >= VK_F1 && vk <= VK_F24) return 0x1000030 + int(vk - VK_F1);
  return int(vk);
}

// The virtual key of a key code, and whether it is an extended key (the harness's way back).
std::pair<WPARAM, bool> virtualKeyOf(int key) {
  for (const auto& name : kKeyNames)
    if (name.key == key) return {name.vk, name.extended};
  if (key >= 0x1000030 && key < 0x1000030 + 24) return {VK_F1 + WPARAM(key - 0x1000030), false};
  return {WPARAM(key), false};
}

HINSTANCE engineModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

EngineWin* currentEngine() { return current; }

void postToUi(std::function<void()> fn) { enqueue(std::move(fn)); }

// ---- The engine ----

EngineWin::EngineWin(Size logicalViewSize) : lastSize_(logicalViewSize) {
  if (!startGdiplus()) return;
  registerClasses();
  loop_ = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, engineModule(),
                          nullptr);
  if (loop_ == nullptr) return;
  SetWindowLongPtrW(loop_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(loop_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EngineWin::loopProc));
  const double ratio = systemRatio();
  view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                          int(std::lround(logicalViewSize.width * ratio)),
                          int(std::lround(logicalViewSize.height * ratio)), HWND_MESSAGE, nullptr,
                          engineModule(), nullptr);
  if (view_ == nullptr) return;
  SetWindowLongPtrW(view_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(view_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EngineWin::viewProc));
  attachQueue(loop_);
  current = this;
}

EngineWin::~EngineWin() {
  quiesce();
  // Work still queued belonged to this engine: it goes now, on the UI thread.
  bool queueIsMine = false;
  {
    std::lock_guard lock(posts().mutex);
    queueIsMine = loop_ != nullptr && posts().window == loop_;
  }
  if (queueIsMine) attachQueue(nullptr);
  // The host may have destroyed the view with its window already.
  if (view_ != nullptr && IsWindow(view_)) {
    SetWindowLongPtrW(view_, GWLP_USERDATA, 0);
    DestroyWindow(view_);
  }
  if (loop_ != nullptr) {
    SetWindowLongPtrW(loop_, GWLP_USERDATA, 0);
    DestroyWindow(loop_);
  }
  if (bufferDc_ != nullptr) {
    SelectObject(bufferDc_, bufferOld_);
    DeleteDC(bufferDc_);
  }
  if (buffer_ != nullptr) DeleteObject(buffer_);
  dropRegistrars();
  if (current == this) current = nullptr;
}

void EngineWin::schedule(Callback fn) { enqueue(std::move(fn)); }

// Timers of the loop window: WM_TIMER names the id, which is the engine's own.
std::intptr_t EngineWin::startNativeTimer(std::chrono::milliseconds delay) {
  const std::intptr_t id = nextNativeTimer_++;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM,
                                                             USER_TIMER_MAXIMUM);
  SetTimer(loop_, UINT_PTR(id), UINT(ms), nullptr);
  return id;
}

void EngineWin::stopNativeTimer(std::intptr_t nativeId) {
  if (loop_ != nullptr) KillTimer(loop_, UINT_PTR(nativeId));
}

LRESULT CALLBACK EngineWin::loopProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* engine = reinterpret_cast<EngineWin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (engine != nullptr) {
    if (message == kRunPosted) {
      runPosted();
      return 0;
    }
    if (message == WM_TIMER) {
      engine->timerFired(std::intptr_t(wparam));
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void EngineWin::forceRedraw() {
  if (view_ != nullptr && IsWindowVisible(view_)) {
    RedrawWindow(view_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    return;
  }
  render(devicePixelRatio());
  frameDone();
}

void EngineWin::reloadFonts() {
  forgetFonts();
  requestFrame();
}

void EngineWin::setSurface(Surface* surface) {
  surface_ = surface;
  // A hidden view paints nothing: the first frame is drawn now, so that whoever waits for it
  // (the host, to show its window) is told.
  if (surface_ != nullptr && !frameCallbacks_.empty() &&
      !(view_ != nullptr && IsWindowVisible(view_))) {
    forceRedraw();
    return;
  }
  requestFrame();
}

Size EngineWin::viewSize() const {
  if (view_ == nullptr || !IsWindow(view_)) return lastSize_;
  RECT client{};
  GetClientRect(view_, &client);
  const double ratio = devicePixelRatio();
  return {(client.right - client.left) / ratio, (client.bottom - client.top) / ratio};
}

double EngineWin::devicePixelRatio() const {
  if (view_ == nullptr || !IsWindow(view_)) return systemRatio();
  const UINT dpi = GetDpiForWindow(view_);
  return dpi > 0 ? dpi / 96.0 : systemRatio();
}

void EngineWin::requestFrame() {
  if (view_ != nullptr) InvalidateRect(view_, nullptr, FALSE);
}

void EngineWin::paintFrame(Gdiplus::Graphics& graphics, double ratio) {
  prepareGraphics(graphics);
  graphics.Clear(Gdiplus::Color(255, 255, 255, 255));
  graphics.ScaleTransform(Gdiplus::REAL(ratio), Gdiplus::REAL(ratio));
  GdiplusCanvas canvas(graphics);
  if (surface_ != nullptr) surface_->paint(canvas, viewSize());
}

Image EngineWin::render(double ratio) {
  const Size size = viewSize();
  const int width = std::max(1, int(std::ceil(size.width * ratio)));
  const int height = std::max(1, int(std::ceil(size.height * ratio)));
  Image out{width, height, std::vector<std::uint32_t>(std::size_t(width) * height, 0xFFFFFFFF)};
  Gdiplus::Bitmap bitmap(width, height, PixelFormat32bppARGB);
  {
    Gdiplus::Graphics graphics(&bitmap);
    paintFrame(graphics, ratio);
  }
  Gdiplus::BitmapData data{};
  Gdiplus::Rect all(0, 0, width, height);
  if (bitmap.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok)
    return out;
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::uint8_t*>(data.Scan0) + std::ptrdiff_t(y) * data.Stride);
    std::copy(line, line + width, out.pixels.begin() + std::ptrdiff_t(y) * width);
  }
  bitmap.UnlockBits(&data);
  return out;
}

// ---- The view ----

void EngineWin::notifyResized() {
  lastRatio_ = devicePixelRatio();
  lastSize_ = viewSize();
  if (surface_ != nullptr) surface_->resized(lastSize_, lastRatio_);
}

// Frames are composed in a bitmap of the view's size, then copied to the screen in one go.
void EngineWin::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(view_, &ps);
  const double ratio = devicePixelRatio();
  if (ratio != lastRatio_) notifyResized();
  RECT client{};
  GetClientRect(view_, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (width > 0 && height > 0) {
    if (bufferDc_ == nullptr || width != bufferWidth_ || height != bufferHeight_) {
      if (bufferDc_ != nullptr) {
        SelectObject(bufferDc_, bufferOld_);
        DeleteDC(bufferDc_);
        DeleteObject(buffer_);
      }
      bufferDc_ = CreateCompatibleDC(dc);
      buffer_ = CreateCompatibleBitmap(dc, width, height);
      bufferOld_ = SelectObject(bufferDc_, buffer_);
      bufferWidth_ = width;
      bufferHeight_ = height;
    }
    {
      Gdiplus::Graphics graphics(bufferDc_);
      paintFrame(graphics, ratio);
    }
    BitBlt(dc, 0, 0, width, height, bufferDc_, 0, 0, SRCCOPY);
  }
  EndPaint(view_, &ps);
  frameDone();
}

Point EngineWin::logicalPoint(LPARAM lparam) const {
  const double ratio = devicePixelRatio();
  return {GET_X_LPARAM(lparam) / ratio, GET_Y_LPARAM(lparam) / ratio};
}

void EngineWin::deliverPointer(const PointerEvent& event) {
  lastPosition_ = event.position;
  if (surface_ != nullptr) surface_->pointer(event);
}

// A key goes to the surface with the text it typed: TranslateMessage has queued the key's
// characters (WM_CHAR) right behind the key message, so they are taken along here.
void EngineWin::deliverKey(bool down, WPARAM vk, LPARAM lparam) {
  const bool extended = (HIWORD(lparam) & KF_EXTENDED) != 0;
  KeyEvent event{down, keyCodeOf(vk, extended), {}, modifiersNow()};
  if (down) {
    std::wstring text;
    MSG next;
    while (PeekMessageW(&next, view_, 0, 0, PM_NOREMOVE) && next.message == WM_CHAR) {
      PeekMessageW(&next, view_, WM_CHAR, WM_CHAR, PM_REMOVE);
      text.push_back(wchar_t(next.wParam));
    }
    event.text = narrowToUtf8(text);
  }
  if (surface_ != nullptr) surface_->key(event);
}

// Characters without a key message of their own (an input method's, or the second half of a
// surrogate pair that came apart) reach the surface as text of an unnamed key.
void EngineWin::deliverChar(wchar_t unit) {
  std::wstring text;
  if (IS_HIGH_SURROGATE(unit)) {
    highSurrogate_ = unit;
    return;
  }
  if (IS_LOW_SURROGATE(unit)) {
    if (highSurrogate_ == 0) return;
    text = {highSurrogate_, unit};
  } else {
    text = {unit};
  }
  highSurrogate_ = 0;
  if (surface_ != nullptr) surface_->key({true, 0, narrowToUtf8(text), modifiersNow()});
}

LRESULT CALLBACK EngineWin::viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* engine = reinterpret_cast<EngineWin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (engine == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The host destroyed the view with its window: the engine lives on without it.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    engine->lastSize_ = engine->viewSize();
    engine->view_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return engine->onViewMessage(message, wparam, lparam);
}

LRESULT EngineWin::onViewMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // every frame paints all of the view
    case WM_SIZE:
      notifyResized();
      requestFrame();
      return 0;
    case WM_DPICHANGED_AFTERPARENT:
      notifyResized();
      requestFrame();
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      SetFocus(view_);
      if (!syntheticInput_) SetCapture(view_);
      deliverPointer({PointerEvent::Kind::kDown, logicalPoint(lparam), buttonsOf(wparam)});
      return 0;
    // A release names the button that went up; the others may still be held.
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP: {
      const int button = message == WM_LBUTTONUP ? 1 : message == WM_RBUTTONUP ? 2 : 4;
      if (buttonsOf(wparam) == 0 && GetCapture() == view_) ReleaseCapture();
      deliverPointer({PointerEvent::Kind::kUp, logicalPoint(lparam), button});
      return 0;
    }
    case WM_MOUSEMOVE:
      if (!tracking_ && !syntheticInput_) {
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, view_, 0};
        tracking_ = TrackMouseEvent(&track) != FALSE;
        deliverPointer({PointerEvent::Kind::kEnter, logicalPoint(lparam), 0});
      }
      deliverPointer({PointerEvent::Kind::kMove, logicalPoint(lparam), buttonsOf(wparam)});
      return 0;
    case WM_MOUSELEAVE:
      tracking_ = false;
      deliverPointer({PointerEvent::Kind::kLeave, lastPosition_, 0});
      return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
      // The wheel's position is on the screen; its delta grows when the wheel turns away from
      // the user (scrolling up) or tilts right.
      POINT at{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      ScreenToClient(view_, &at);
      const double ratio = devicePixelRatio();
      const double notches = GET_WHEEL_DELTA_WPARAM(wparam) / double(WHEEL_DELTA);
      WheelEvent w{{at.x / ratio, at.y / ratio}};
      if (message == WM_MOUSEWHEEL) {
        w.dy = -notches * kPixelsPerNotch;
      } else {
        w.dx = notches * kPixelsPerNotch;
      }
      if (surface_ != nullptr) surface_->wheel(w);
      return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
      deliverKey(message == WM_KEYDOWN, wparam, lparam);
      return 0;
    case WM_CHAR:
      deliverChar(wchar_t(wparam));
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTALLKEYS | DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_WANTTAB;
    default:
      return DefWindowProcW(view_, message, wparam, lparam);
  }
}

}  // namespace engine::win

namespace engine {

Runtime& Runtime::get() {
  auto* engine = win::currentEngine();
  if (engine == nullptr) {
    std::fputs("engine: Runtime::get() before the engine started\n", stderr);
    std::abort();
  }
  return *engine;
}

namespace {

// The CLSID of the GDI+ encoder for a MIME type.
std::optional<CLSID> encoderFor(const wchar_t* mimeType) {
  UINT count = 0, bytes = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || bytes == 0) return {};
  std::vector<std::uint8_t> buffer(bytes);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
  if (Gdiplus::GetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return {};
  for (UINT i = 0; i < count; ++i)
    if (std::wstring_view(codecs[i].MimeType) == mimeType) return codecs[i].Clsid;
  return {};
}

}  // namespace

bool Image::savePng(const std::filesystem::path& file) const {
  if (width <= 0 || height <= 0) return false;
  if (!win::startGdiplus()) return false;
  const auto png = encoderFor(L"image/png");
  if (!png) return false;
  // GDI+ reads the pixels in place; it does not write to them.
  Gdiplus::Bitmap bitmap(width, height, width * 4, PixelFormat32bppARGB,
                         reinterpret_cast<BYTE*>(const_cast<std::uint32_t*>(pixels.data())));
  return bitmap.Save(file.c_str(), &*png, nullptr) == Gdiplus::Ok;
}

}  // namespace engine
