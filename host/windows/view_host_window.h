// The launcher's window: a Win32Window whose content is the engine's view, with the plug-ins
// the logic calls registered on the engine.
#pragma once

#include <memory>

#include "engine/host.h"
#include "host/windows/win32_window.h"

class ViewHostWindow final : public Win32Window {
 public:
  // Takes the project; the view controller made at creation receives a copy of it.
  explicit ViewHostWindow(EngineProject* project);
  ~ViewHostWindow() override;

 protected:
  LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  bool onCreate() override;
  void onDestroy() override;

 private:
  struct ProjectDeleter {
    void operator()(EngineProject* project) const { EngineProjectDestroy(project); }
  };

  std::unique_ptr<EngineProject, ProjectDeleter> project_;
  // Owns the engine; made by onCreate, released by onDestroy.
  EngineViewController* controller_ = nullptr;
};
