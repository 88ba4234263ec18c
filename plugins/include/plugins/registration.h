// The registration entry points of the host's plug-ins: each takes the registrar the engine
// returns for its name ("screen_retriever", "url_launcher", "window_manager") and installs
// the handler of its channel (engine/channels.h).
#pragma once

#include "engine/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

ENGINE_API void ScreenRetrieverPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);
ENGINE_API void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);
ENGINE_API void WindowManagerPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);

#ifdef __cplusplus
}
#endif
