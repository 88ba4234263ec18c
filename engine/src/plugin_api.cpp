// The C interface of plugin.h: the same on every backend, over the shared engine core.
#include <string>

#include "engine/plugin.h"
#include "engine_core.h"

extern "C" {

void EngineRegistrarSetMethodHandler(EnginePluginRegistrar* registrar, const char* channel,
                                     EngineMethodHandler handler, void* userData) {
  registrar->engine->setMethodHandler(channel, handler, userData);
}

void EngineReplySuccess(EngineReply* reply, const char* resultJSON) {
  reply->engine->reply(reply->id, std::string(resultJSON != nullptr ? resultJSON : "null"));
  delete reply;
}

void EngineReplyError(EngineReply* reply, const char* errorCode, const char* message) {
  reply->engine->reply(
      reply->id, std::unexpected(engine::ChannelError{errorCode != nullptr ? errorCode : "error",
                                                      message != nullptr ? message : ""}));
  delete reply;
}

void EngineRegistrarSendEvent(EnginePluginRegistrar* registrar, const char* channel,
                              const char* method, const char* argumentsJSON) {
  registrar->engine->sendEvent(channel, method, argumentsJSON != nullptr ? argumentsJSON : "null");
}

void* EngineRegistrarGetView(EnginePluginRegistrar* registrar) {
  return registrar->engine->nativeView();
}

// The top-level window's messages reach the delegates on Windows only; on Linux they are kept
// and never called.
int EngineRegistrarAddWindowProcDelegate(EnginePluginRegistrar* registrar,
                                         EngineWindowProcDelegate delegate, void* userData) {
  return registrar->engine->addWindowProcDelegate(delegate, userData);
}

void EngineRegistrarRemoveWindowProcDelegate(EnginePluginRegistrar* registrar, int id) {
  registrar->engine->removeWindowProcDelegate(id);
}

}  // extern "C"
