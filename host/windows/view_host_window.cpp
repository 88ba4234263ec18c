#include "host/windows/view_host_window.h"

#include <cstdint>

#include "plugins/registration.h"

namespace {

// The window appears with the engine's first frame rather than blank before it.
void showOnFirstFrame(void* window) { static_cast<ViewHostWindow*>(window)->show(); }

}  // namespace

ViewHostWindow::ViewHostWindow(EngineProject* project) : project_(project) {}

// The engine goes while this object is whole: the base's destructor reaches only its own hook.
ViewHostWindow::~ViewHostWindow() { destroy(); }

bool ViewHostWindow::onCreate() {
  if (!Win32Window::onCreate()) return false;

  const RECT frame = clientArea();
  controller_ = EngineViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top,
                                           project_.get());
  if (controller_ == nullptr) return false;
  auto* view = static_cast<HWND>(EngineViewControllerGetView(controller_));
  if (view == nullptr) return false;

  // Before the logic starts: it calls them from its first step on.
  ScreenRetrieverPluginRegisterWithRegistrar(
      EngineGetPluginRegistrar(controller_, "screen_retriever"));
  UrlLauncherPluginRegisterWithRegistrar(EngineGetPluginRegistrar(controller_, "url_launcher"));
  WindowManagerPluginRegisterWithRegistrar(EngineGetPluginRegistrar(controller_, "window_manager"));

  setChildContent(view);
  EngineSetNextFrameCallback(controller_, &showOnFirstFrame, this);
  // A first frame although the window is still hidden, so that the callback comes.
  EngineForceRedraw(controller_);
  return true;
}

void ViewHostWindow::onDestroy() {
  if (controller_ != nullptr) {
    EngineViewControllerDestroy(controller_);
    controller_ = nullptr;
  }
  Win32Window::onDestroy();
}

LRESULT ViewHostWindow::messageHandler(HWND window, UINT message, WPARAM wparam,
                                       LPARAM lparam) noexcept {
  // The engine and its plug-ins see the window's messages first (close prevention, size
  // limits, DPI changes).
  if (controller_ != nullptr) {
    intptr_t result = 0;
    if (EngineViewControllerHandleTopLevelWindowProc(controller_, window, message, wparam, lparam,
                                                     &result))
      return result;
  }
  if (message == WM_FONTCHANGE && controller_ != nullptr) EngineReloadSystemFonts(controller_);
  return Win32Window::messageHandler(window, message, wparam, lparam);
}
