// An engine without a host, for tests of the logic: a view of a given size (hidden, or shown
// on the offscreen platform), the loop run until a condition holds, input sent as the view
// would deliver it, frames rendered to images. Channels reach plug-ins registered on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/engine.h"
#include "engine/plugin.h"

namespace engine::testing {

class ENGINE_EXPORT Harness {
 public:
  // Makes the application object once per process (QT_QPA_PLATFORM decides the platform).
  explicit Harness(Size viewSize = {960, 680});
  ~Harness();
  Runtime& runtime();
  // The registrar of a plug-in name, as the host gets it.
  EnginePluginRegistrar* registrar(const char* pluginName);
  // Runs the loop until pred holds (true) or the time passes (false).
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // Runs the loop for this long.
  void runFor(std::chrono::milliseconds time);
  void resize(Size logical);
  void sendPointer(const PointerEvent& event);
  void sendWheel(const WheelEvent& event);
  void sendKey(const KeyEvent& event);
  // Presses and releases the primary button at a point.
  void click(Point at);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::testing
