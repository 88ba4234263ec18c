// One engine on Win32: the view (a child window that shows the logic's surface and hands it
// the input), the loop's posted work and timers on a message-only window, and the channels
// between the logic and the plug-ins. The host's controller and the test harness each own one;
// Runtime::get() answers the one alive (one per process at a time).
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "canvas_win.h"
#include "engine/engine.h"
#include "engine_core.h"

namespace engine::win {

class EngineWin final : public core::EngineCore {
 public:
  // The view starts as a child of no visible window (a message-only parent): the host makes
  // it a child of its top-level window with SetParent. The size is in logical pixels, made
  // physical with the system's DPI.
  explicit EngineWin(Size logicalViewSize);
  ~EngineWin();
  EngineWin(const EngineWin&) = delete;
  EngineWin& operator=(const EngineWin&) = delete;

  // False when a window could not be made; such an engine is only good for destruction.
  bool ok() const { return view_ != nullptr && loop_ != nullptr; }
  // The view while it lives; a host may have destroyed it with its window.
  HWND view() const { return view_; }
  void* nativeView() const override { return view_; }
  // Ends what runs the logic's code (see EngineCore::quiesce). Called before the logic
  // library's end and again on destruction.
  void quiesce() { EngineCore::quiesce(); }

  void forceRedraw() override;
  // Drops the chosen fonts and paints again.
  void reloadFonts();
  // The harness sends input that no real pointer made: the view then neither tracks the
  // pointer's leaving nor captures it.
  void setSyntheticInput(bool synthetic) { syntheticInput_ = synthetic; }

  // Runtime.
  void setSurface(Surface* surface) override;
  Size viewSize() const override;
  double devicePixelRatio() const override;
  void requestFrame() override;
  Image render(double devicePixelRatio) override;

 private:
  static LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK loopProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT onViewMessage(UINT message, WPARAM wparam, LPARAM lparam);

  void schedule(Callback fn) override;
  std::intptr_t startNativeTimer(std::chrono::milliseconds delay) override;
  void stopNativeTimer(std::intptr_t nativeId) override;

  void paint();
  void paintFrame(Gdiplus::Graphics& graphics, double ratio);
  // Tells the surface of a new size or device pixel ratio.
  void notifyResized();
  Point logicalPoint(LPARAM lparam) const;
  void deliverPointer(const PointerEvent& event);
  void deliverKey(bool down, WPARAM vk, LPARAM lparam);
  void deliverChar(wchar_t unit);

  HWND view_ = nullptr;
  HWND loop_ = nullptr;
  Size lastSize_;
  double lastRatio_ = 0;
  // The back buffer frames are composed in before they reach the screen.
  HDC bufferDc_ = nullptr;
  HBITMAP buffer_ = nullptr;
  HGDIOBJ bufferOld_ = nullptr;
  int bufferWidth_ = 0, bufferHeight_ = 0;
  std::intptr_t nextNativeTimer_ = 1;
  bool tracking_ = false;
  bool syntheticInput_ = false;
  Point lastPosition_;
  wchar_t highSurrogate_ = 0;
};

// The engine Runtime::get() answers.
EngineWin* currentEngine();

// KeyEvent's key code of a virtual key (extended: the key's extended flag), and back.
int keyCodeOf(WPARAM vk, bool extended);
std::pair<WPARAM, bool> virtualKeyOf(int key);

// The module the engine's window classes belong to.
HINSTANCE engineModule();

}  // namespace engine::win
