// Opens URLs with the desktop's default program.
#include <QDesktopServices>
#include <QUrl>
#include <string>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"

namespace {

void handle(const char* method, const char* arguments, EngineReply* reply, void*) {
  const std::string m = method;
  if (m != "launch") return plugins::replyUnknownMethod(reply, m);
  auto args = plugins::parseArguments(arguments);
  auto text = args ? plugins::stringAt(*args, "url") : std::nullopt;
  if (!text) return plugins::replyBadArguments(reply, m);
  const QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
  // A URL without a scheme names no program to open it with.
  if (!url.isValid() || url.scheme().isEmpty()) return plugins::replyJson(reply, false);
  plugins::replyJson(reply, QDesktopServices::openUrl(url));
}

}  // namespace

void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  EngineRegistrarSetMethodHandler(registrar, engine::channels::kUrlLauncher, &handle, nullptr);
}
