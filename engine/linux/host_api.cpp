// The C interface of host.h over the Qt engine (plugin.h's and the calls that need only the
// engine core are shared, in src/).
#include <dlfcn.h>

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "canvas_qt.h"
#include "engine/host.h"
#include "engine/plugin.h"
#include "engine_qt.h"
#include "project.h"
#include "view_controller.h"

// The host's handle on a view (see view_controller.h).
struct EngineViewController {
  std::unique_ptr<engine::qt::EngineQt> engine;
  void (*shutdown)() = nullptr;
};

namespace {

using engine::core::AppLibrary;
using AppEntry = AppLibrary::Entry;

std::optional<AppLibrary> loadApp(const std::filesystem::path& dataFolder) {
  const auto file = dataFolder / "app.so";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "engine: cannot load %s: %s\n", file.c_str(), dlerror());
    return std::nullopt;
  }
  AppLibrary app;
  app.main = reinterpret_cast<AppEntry>(dlsym(handle, ENGINE_APP_ENTRY_NAME));
  app.shutdown = reinterpret_cast<AppEntry>(dlsym(handle, ENGINE_APP_EXIT_NAME));
  if (app.main == nullptr) {
    std::fprintf(stderr, "engine: %s has no %s\n", file.c_str(), ENGINE_APP_ENTRY_NAME);
    dlclose(handle);
    return std::nullopt;
  }
  return app;
}

}  // namespace

extern "C" {

EngineViewController* EngineViewControllerCreate(int width, int height,
                                                 const EngineProject* project) {
  if (project == nullptr || width <= 0 || height <= 0) return nullptr;
  auto app = loadApp(project->dataFolder);
  if (!app) return nullptr;
  engine::qt::ensureApplication();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  auto* controller = new EngineViewController;
  controller->engine =
      std::make_unique<engine::qt::EngineQt>(engine::Size{width / ratio, height / ratio});
  controller->engine->setArguments(project->arguments);
  controller->shutdown = app->shutdown;
  // The logic starts as the loop's first event, after the host registered its plug-ins.
  controller->engine->post(app->main);
  return controller;
}

void EngineViewControllerDestroy(EngineViewController* controller) {
  if (controller == nullptr) return;
  controller->engine->quiesce();
  if (controller->shutdown != nullptr) controller->shutdown();
  delete controller;
}

void* EngineViewControllerGetView(EngineViewController* controller) {
  return static_cast<QWidget*>(controller->engine->view());
}

// Linux has no top-level window messages to offer.
bool EngineViewControllerHandleTopLevelWindowProc(EngineViewController*, void*, unsigned, uintptr_t,
                                                  intptr_t, intptr_t*) {
  return false;
}

// Qt follows the font configuration by itself; the families known to exist are asked again and
// a new frame shows what changed.
void EngineReloadSystemFonts(EngineViewController* controller) {
  engine::qt::forgetFontFamilies();
  controller->engine->requestFrame();
}

// Qt reports the logical DPI of device-independent pixels; times the device pixel ratio it is
// the monitor's, where 96 is 100 %.
unsigned EngineGetDpiForMonitor(void* monitor) {
  const auto* screen =
      monitor != nullptr ? static_cast<QScreen*>(monitor) : QGuiApplication::primaryScreen();
  if (screen == nullptr) return 96;
  return unsigned(std::lround(screen->logicalDotsPerInch() * screen->devicePixelRatio()));
}

// The standard streams are the process's descriptors on Linux: nothing to re-sync.
void EngineResyncOutputStreams(void) {}

}  // extern "C"

engine::core::EngineCore& engine::core::engineOf(EngineViewController* controller) {
  return *controller->engine;
}
