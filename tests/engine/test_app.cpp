// A logic library for the host's tests: it prints what it sees, one line at a time, waits for
// the window to show, and then asks the window manager to destroy it. Given the argument
// "no-surface" it never sets a surface, says whether the window is visible a moment later, and
// destroys it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/channels.h"
#include "engine/engine.h"

namespace {

using engine::ChannelResult;
using engine::Runtime;

struct Green final : engine::Surface {
  void paint(engine::Canvas& c, engine::Size s) override {
    c.fillRect({0, 0, s.width, s.height}, {0xFF15803D});
  }
};
// Made in EngineAppMain and freed in EngineAppShutdown; it stays null with "no-surface", where the
// delete does nothing.
Green* surface = nullptr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed line by line because stdout into a pipe is buffered in blocks, and lines would be lost
  // if the process ended abruptly.
  std::fflush(stdout);
}

// A success prints the raw JSON text, so a call without a result shows as null.
std::string outcome(const ChannelResult& r) { return r ? *r : "error " + r.error().code; }

void destroyWindow() {
  Runtime::get().invoke(engine::channels::kWindowManager, "destroy", "null",
                        [](ChannelResult r) { say("destroy " + outcome(r)); });
}

// Asks again through a timer rather than a blocking wait, so the loop stays free to show the
// window. Starting at 250 tries, it waits at least 250 x 20 ms = 5 s before giving up.
void waitVisible(int tries) {
  Runtime::get().invoke(engine::channels::kWindowManager, "isVisible", "null",
                        [tries](ChannelResult r) {
                          if (r && *r == "true") {
                            say("visible");
                            return destroyWindow();
                          }
                          // Destroying the window here too lets the program end instead of running
                          // on until it's killed.
                          if (tries == 0) {
                            say("never visible");
                            return destroyWindow();
                          }
                          Runtime::get().startTimer(std::chrono::milliseconds(20), false,
                                                    [tries] { waitVisible(tries - 1); });
                        });
}

}  // namespace

// Only starts the work: the answers come from the loop after this returns. C linkage keeps the
// name unmangled.
extern "C" ENGINE_APP_EXPORT void EngineAppMain() {
  auto& rt = Runtime::get();
  std::string arguments = "arguments";
  for (const auto& a : rt.arguments()) arguments += "|" + a;
  say(arguments);
  const auto& given = rt.arguments();
  if (std::find(given.begin(), given.end(), "no-surface") != given.end()) {
    rt.startTimer(std::chrono::milliseconds(500), false, [] {
      Runtime::get().invoke(engine::channels::kWindowManager, "isVisible", "null",
                            [](ChannelResult r) {
                              say("visible " + outcome(r));
                              destroyWindow();
                            });
    });
    return;
  }
  surface = new Green;
  rt.setSurface(surface);
  rt.invoke(engine::channels::kScreenRetriever, "getAllDisplays", "null",
            [](ChannelResult r) { say(std::string("screens ") + (r ? "ok" : r.error().code)); });
  // The object has no url, so the line the host's test expects is the error bad-arguments.
  rt.invoke(engine::channels::kUrlLauncher, "launch", "{}",
            [](ChannelResult r) { say("url " + outcome(r)); });
  rt.invoke(engine::channels::kWindowManager, "setTitle", R"({"title":"test app"})",
            [](ChannelResult r) {
              say("title " + outcome(r));
              waitVisible(250);
            });
}

extern "C" ENGINE_APP_EXPORT void EngineAppShutdown() {
  say("shutdown");
  // Detached before the delete, so the runtime isn't left with a pointer to a freed surface.
  Runtime::get().setSurface(nullptr);
  delete surface;
}
