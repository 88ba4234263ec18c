// The engine as the host program sees it: a C interface, so that the executable needs none
// of the engine's C++ types and the engine can be built apart from it.
#pragma once

#include <stdint.h>

#ifdef _WIN32
#ifdef QUENENGINE_BUILD
#define ENGINE_API __declspec(dllexport)
#else
#define ENGINE_API __declspec(dllimport)
#endif
#else
#define ENGINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineProject EngineProject;
typedef struct EngineViewController EngineViewController;
typedef struct EnginePluginRegistrar EnginePluginRegistrar;

// The project: the folder that holds the logic library ("app.so", "app.dll" on Windows) and
// the engine's assets, relative to the program folder or absolute; and the entry-point
// arguments (UTF-8), which the logic receives. Null on a bad folder name.
ENGINE_API EngineProject* EngineProjectCreate(const char* dataFolder);
ENGINE_API void EngineProjectSetArguments(EngineProject* project, int count,
                                          const char* const* arguments);
ENGINE_API void EngineProjectDestroy(EngineProject* project);

// A view of width x height physical pixels running a new engine for the project (the
// project is copied). Null when the engine or its view cannot be made, among other reasons
// when the logic library cannot be loaded or has no entry point.
ENGINE_API EngineViewController* EngineViewControllerCreate(int width, int height,
                                                            const EngineProject* project);
// Ends the engine: the logic's entry point is told, the plug-ins are released.
ENGINE_API void EngineViewControllerDestroy(EngineViewController* controller);
// The view's native window (a QWidget* on Linux, an HWND on Windows), owned by the view.
ENGINE_API void* EngineViewControllerGetView(EngineViewController* controller);
// Windows: offers a message of the top-level window to the engine and its plug-ins. True when
// one of them handled it; *result then holds its answer. Always false on Linux.
ENGINE_API bool EngineViewControllerHandleTopLevelWindowProc(EngineViewController* controller,
                                                             void* window, unsigned message,
                                                             uintptr_t wparam, intptr_t lparam,
                                                             intptr_t* result);
ENGINE_API void EngineReloadSystemFonts(EngineViewController* controller);
// Calls callback(userData) once, after the next frame has been drawn.
ENGINE_API void EngineSetNextFrameCallback(EngineViewController* controller,
                                           void (*callback)(void*), void* userData);
// Draws a frame now, even while the view is hidden.
ENGINE_API void EngineForceRedraw(EngineViewController* controller);
// The registrar of the plug-in with that name; valid while the controller lives.
ENGINE_API EnginePluginRegistrar* EngineGetPluginRegistrar(EngineViewController* controller,
                                                           const char* pluginName);
// The DPI of a monitor (an HMONITOR on Windows, a QScreen* or null for the primary screen on
// Linux); 96 is 100 %.
ENGINE_API unsigned EngineGetDpiForMonitor(void* monitor);
// After a console was attached: makes the engine's own output streams write to it.
ENGINE_API void EngineResyncOutputStreams(void);

#ifdef __cplusplus
}
#endif
