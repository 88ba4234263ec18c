// The host's handle on a view, EngineViewController, is each backend's own (it owns that
// backend's engine); the calls of host.h that need no more than the engine core reach the core
// through engineOf and are written once, in view_controller.cpp.
#pragma once

#include "engine/host.h"
#include "engine_core.h"

namespace engine::core {

// The logic library in the data folder, and its two exported functions, as a backend loads it.
// The library stays loaded until the process ends: work it queued may still name its code.
struct AppLibrary {
  using Entry = void (*)();
  Entry main = nullptr;
  Entry shutdown = nullptr;
};

// The engine of a live controller.
EngineCore& engineOf(EngineViewController* controller);

}  // namespace engine::core
