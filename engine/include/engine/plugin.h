// The engine as a plug-in sees it: channels of messages to and from the logic, the view, and
// (on Windows) the top-level window's messages. Everything runs on the UI thread.
#pragma once

#include "engine/host.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineReply EngineReply;

// A call from the logic on a channel: the method name and its arguments as JSON text (UTF-8,
// "null" when there are none). The handler answers exactly once through the reply, at once or
// later, on the UI thread.
typedef void (*EngineMethodHandler)(const char* method, const char* argumentsJSON,
                                    EngineReply* reply, void* userData);

// Installs the handler of calls on channel (one per channel; null removes it).
ENGINE_API void EngineRegistrarSetMethodHandler(EnginePluginRegistrar* registrar,
                                                const char* channel, EngineMethodHandler handler,
                                                void* userData);
// Answers a call with a result (JSON text) or, when errorCode is not null, with an error.
ENGINE_API void EngineReplySuccess(EngineReply* reply, const char* resultJSON);
ENGINE_API void EngineReplyError(EngineReply* reply, const char* errorCode, const char* message);
// Sends an event to the logic's listeners of channel: a method name and arguments as JSON text.
ENGINE_API void EngineRegistrarSendEvent(EnginePluginRegistrar* registrar, const char* channel,
                                         const char* method, const char* argumentsJSON);
// The view's native window (QWidget* / HWND); its top-level window is the host's.
ENGINE_API void* EngineRegistrarGetView(EnginePluginRegistrar* registrar);

// Windows: a delegate offered every message of the top-level window before the engine and the
// host's own handling. It returns true when it handled the message (and sets *result).
typedef bool (*EngineWindowProcDelegate)(void* window, unsigned message, uintptr_t wparam,
                                         intptr_t lparam, intptr_t* result, void* userData);
ENGINE_API int EngineRegistrarAddWindowProcDelegate(EnginePluginRegistrar* registrar,
                                                    EngineWindowProcDelegate delegate,
                                                    void* userData);
ENGINE_API void EngineRegistrarRemoveWindowProcDelegate(EnginePluginRegistrar* registrar, int id);

#ifdef __cplusplus
}
#endif
