// Opens URLs with the desktop's default program.
#include <QDesktopServices>
#include <QUrl>
#include <string>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"
#include "plugins/url_launcher/openable_url.h"

namespace {

void handle(const char* method, const char* arguments, EngineReply* reply, void*) {
  const std::string m = method;
  if (m != "launch") return plugins::replyUnknownMethod(reply, m);
  auto args = plugins::parseArguments(arguments);
  auto text = args ? plugins::stringAt(*args, "url") : std::nullopt;
  if (!text) return plugins::replyBadArguments(reply, m);
  // Only URLs: a file path or a bare word would make the desktop open a local file.
  if (!plugins::isOpenableUrl(*text)) return plugins::replyJson(reply, false);
  // What passes the rule but Qt cannot represent (a malformed host) opens nothing either.
  const QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
  plugins::replyJson(reply, url.isValid() && QDesktopServices::openUrl(url));
}

}  // namespace

void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  EngineRegistrarSetMethodHandler(registrar, engine::channels::kUrlLauncher, &handle, nullptr);
}
