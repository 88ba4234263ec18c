// The registration entry points of the host's plug-ins: each takes the registrar the engine
// returns for its name ("screen_retriever", "url_launcher", "window_manager") and installs
// the handler of its channel (engine/channels.h).
#pragma once

#include "engine/plugin.h"

// Exported by each plug-in library, imported by the host.
#if defined(_WIN32) && !defined(QUEN_PLUGIN_BUILD)
#define PLUGIN_API __declspec(dllimport)
#elif defined(_WIN32)
#define PLUGIN_API __declspec(dllexport)
#else
#define PLUGIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

PLUGIN_API void ScreenRetrieverPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);
PLUGIN_API void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);
PLUGIN_API void WindowManagerPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar);

#ifdef __cplusplus
}
#endif
