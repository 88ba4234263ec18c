// The calls of host.h that are the same on every backend, over the engine core.
#include "view_controller.h"

using engine::core::engineOf;

extern "C" {

void EngineSetNextFrameCallback(EngineViewController* controller, void (*callback)(void*),
                                void* userData) {
  engineOf(controller).onNextFrame([callback, userData] { callback(userData); });
}

void EngineForceRedraw(EngineViewController* controller) { engineOf(controller).forceRedraw(); }

EnginePluginRegistrar* EngineGetPluginRegistrar(EngineViewController* controller,
                                                const char* pluginName) {
  return engineOf(controller).registrar(pluginName);
}

}  // extern "C"
