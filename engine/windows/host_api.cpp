// The C interface of host.h over the Win32 engine (plugin.h's and the calls that need only
// the engine core are shared, in src/).
#include <shellscalingapi.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas_win.h"
#include "engine/host.h"
#include "engine/plugin.h"
#include "engine_win.h"
#include "project.h"
#include "unicode_win.h"
#include "view_controller.h"

// The host's handle on a view (see view_controller.h).
struct EngineViewController {
  std::unique_ptr<engine::win::EngineWin> engine;
  void (*shutdown)() = nullptr;
};

namespace {

using engine::core::AppLibrary;
using AppEntry = AppLibrary::Entry;

std::string describeLastError() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out =
      text != nullptr ? engine::win::narrowToUtf8(text) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<AppLibrary> loadApp(const std::filesystem::path& dataFolder) {
  const auto file = dataFolder / "app.dll";
  const std::string name = engine::win::narrowToUtf8(file.wstring());
  // The library's own folder comes first when its DLLs are looked for.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    std::fprintf(stderr, "engine: cannot load %s: %s\n", name.c_str(), describeLastError().c_str());
    return std::nullopt;
  }
  AppLibrary app;
  app.main = reinterpret_cast<AppEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, ENGINE_APP_ENTRY_NAME)));
  app.shutdown = reinterpret_cast<AppEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, ENGINE_APP_EXIT_NAME)));
  if (app.main == nullptr) {
    std::fprintf(stderr, "engine: %s has no %s\n", name.c_str(), ENGINE_APP_ENTRY_NAME);
    FreeLibrary(module);
    return std::nullopt;
  }
  return app;
}

}  // namespace

extern "C" {

EngineViewController* EngineViewControllerCreate(int width, int height,
                                                 const EngineProject* project) {
  if (project == nullptr || width <= 0 || height <= 0) return nullptr;
  if (engine::win::currentEngine() != nullptr) {
    std::fputs("engine: an engine runs already in this process\n", stderr);
    return nullptr;
  }
  auto app = loadApp(project->dataFolder);
  if (!app) return nullptr;
  const UINT dpi = GetDpiForSystem();
  const double ratio = dpi > 0 ? dpi / 96.0 : 1.0;
  auto controller = std::make_unique<EngineViewController>();
  controller->engine =
      std::make_unique<engine::win::EngineWin>(engine::Size{width / ratio, height / ratio});
  if (!controller->engine->ok()) {
    std::fputs("engine: cannot make the view's windows\n", stderr);
    return nullptr;
  }
  controller->engine->setArguments(project->arguments);
  controller->shutdown = app->shutdown;
  // The logic starts as the loop's first event, after the host registered its plug-ins.
  controller->engine->post(app->main);
  return controller.release();
}

void EngineViewControllerDestroy(EngineViewController* controller) {
  if (controller == nullptr) return;
  controller->engine->quiesce();
  if (controller->shutdown != nullptr) controller->shutdown();
  delete controller;
}

void* EngineViewControllerGetView(EngineViewController* controller) {
  return controller->engine->view();
}

// The engine's own view needs none of the top-level window's messages; the plug-ins' delegates
// are offered each in the order they were added.
bool EngineViewControllerHandleTopLevelWindowProc(EngineViewController* controller, void* window,
                                                  unsigned message, uintptr_t wparam,
                                                  intptr_t lparam, intptr_t* result) {
  if (controller == nullptr) return false;
  return controller->engine->offerWindowMessage(window, message, wparam, lparam, result);
}

void EngineReloadSystemFonts(EngineViewController* controller) {
  controller->engine->reloadFonts();
}

unsigned EngineGetDpiForMonitor(void* monitor) {
  if (monitor == nullptr) return 96;
  UINT x = 0, y = 0;
  if (FAILED(GetDpiForMonitor(static_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y)) || x == 0)
    return 96;
  return x;
}

// The host re-opened the C runtime's stdout and stderr on the console. The engine's C++
// streams write through the same C runtime (the engine, the host and the logic share one), so
// they reach the console once the failure a write before the console left on them is cleared;
// what they buffered is pushed out now.
void EngineResyncOutputStreams(void) {
  for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) {
    stream->clear();
    stream->flush();
  }
  for (std::wostream* stream : {&std::wcout, &std::wcerr, &std::wclog}) {
    stream->clear();
    stream->flush();
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // extern "C"

engine::core::EngineCore& engine::core::engineOf(EngineViewController* controller) {
  return *controller->engine;
}
