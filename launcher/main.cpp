// The logic's entry: one launcher per machine, the window set up and shown, the home page
// mounted. Every step runs on the UI thread as an event of the engine's loop.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/channels.h"
#include "engine/engine.h"
#include "launcher/core/config.h"
#include "launcher/ui/home_page.h"
#include "marrowkit/src/single_instance.h"

namespace {

using nlohmann::json;

// Both live as long as the process (until the engine ends the logic).
std::unique_ptr<marrowkit::SingleInstanceGuard> guard;
std::unique_ptr<launcher::ui::HomePage> page;

// Calls a method of the window manager, then next (when given) with its answer ignored.
void window(const char* method, json arguments = nullptr, std::function<void()> next = {}) {
  engine::Runtime::get().invoke(engine::channels::kWindowManager, method, arguments.dump(),
                                [next = std::move(next)](engine::ChannelResult) {
                                  if (next) next();
                                });
}

void mount() {
  page = std::make_unique<launcher::ui::HomePage>();
  page->start();
  engine::Runtime::get().setSurface(page.get());
}

void startUp(std::unique_ptr<marrowkit::SingleInstanceGuard> acquired) {
  if (!acquired) {
    // Another launcher runs and was told to come forward: this one ends without a window.
    window("destroy");
    return;
  }
  guard = std::move(acquired);
  window("ensureInitialized", nullptr, [] {
    launcher::AppConfig::resolveVersion();
    guard->onActivate([] {
      window("show");
      window("focus");
    });
    auto title = "Quenmark " + launcher::AppConfig::version();
    window("waitUntilReadyToShow", nullptr, [title] {
      window("setSize", {{"width", 960}, {"height", 680}}, [title] {
        window("center", nullptr, [title] {
          window("setMinimumSize", {{"width", 760}, {"height", 520}}, [title] {
            window("setTitle", {{"title", title}}, [] {
              window("setPreventClose", {{"isPreventClose", true}}, [] {
                window("show");
                window("focus");
                mount();
              });
            });
          });
        });
      });
    });
  });
}

}  // namespace

extern "C" ENGINE_APP_EXPORT void EngineAppMain() { marrowkit::SingleInstanceGuard::acquire(startUp); }

extern "C" ENGINE_APP_EXPORT void EngineAppShutdown() {
  engine::Runtime::get().setSurface(nullptr);
  page.reset();
  guard.reset();
}
