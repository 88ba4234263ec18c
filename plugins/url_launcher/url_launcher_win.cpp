// Opens URLs with the program Windows associates with their scheme.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"
#include "plugins/url_launcher/openable_url.h"
#include "plugins/wide.h"

namespace {

bool open(const std::string& url) {
  // Only URLs: a file path or a bare word would make "open" run or open a local file.
  if (!plugins::isOpenableUrl(url)) return false;
  const std::wstring target = plugins::wide(url);
  if (target.empty()) return false;
  // Values above 32 mean success (the result is an HINSTANCE only for old programs' sake).
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

void handle(const char* method, const char* arguments, EngineReply* reply, void*) {
  const std::string m = method;
  if (m != "launch") return plugins::replyUnknownMethod(reply, m);
  auto args = plugins::parseArguments(arguments);
  auto url = args ? plugins::stringAt(*args, "url") : std::nullopt;
  if (!url) return plugins::replyBadArguments(reply, m);
  plugins::replyJson(reply, open(*url));
}

}  // namespace

void UrlLauncherPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  EngineRegistrarSetMethodHandler(registrar, engine::channels::kUrlLauncher, &handle, nullptr);
}
