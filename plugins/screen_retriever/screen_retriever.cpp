// The displays and the pointer, from QScreen and QCursor.
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <string>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"

namespace {

using nlohmann::json;

// Qt gives screen geometry in logical pixels already, so nothing is divided by the scale factor,
// which is only passed on. The size covers the whole screen, while the visible values leave out
// what the desktop reserves: with a 30-pixel bar along the top of a screen at 0,0, the visible y
// is 30.
json display(const QScreen* screen) {
  const QRect all = screen->geometry();
  const QRect visible = screen->availableGeometry();
  const std::string name = screen->name().toStdString();
  return {{"id", name},
          {"name", name},
          {"size", {{"width", all.width()}, {"height", all.height()}}},
          {"visiblePosition", {{"x", visible.x()}, {"y", visible.y()}}},
          {"visibleSize", {{"width", visible.width()}, {"height", visible.height()}}},
          {"scaleFactor", screen->devicePixelRatio()}};
}

void handle(const char* method, const char*, EngineReply* reply, void*) {
  const std::string m = method;
  if (m == "getCursorScreenPoint") {
    const QPoint p = QCursor::pos();
    return plugins::replyJson(reply, {{"x", p.x()}, {"y", p.y()}});
  }
  if (m == "getPrimaryDisplay") {
    const QScreen* primary = QGuiApplication::primaryScreen();
    // Qt returns null when there is no screen, and display() dereferences its argument.
    if (primary == nullptr) return EngineReplyError(reply, "no-display", "no display");
    return plugins::replyJson(reply, display(primary));
  }
  if (m == "getAllDisplays") {
    // Made an array explicitly, as a default json value is null: without screens the answer still
    // holds an empty list.
    json list = json::array();
    for (const QScreen* screen : QGuiApplication::screens()) list.push_back(display(screen));
    return plugins::replyJson(reply, {{"displays", list}});
  }
  plugins::replyUnknownMethod(reply, m);
}

}  // namespace

void ScreenRetrieverPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  EngineRegistrarSetMethodHandler(registrar, engine::channels::kScreenRetriever, &handle, nullptr);
}
