// The displays and the pointer, from the monitors Windows reports. Positions and sizes are
// physical pixels there; the answers divide them by each monitor's scale to logical pixels.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellscalingapi.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"
#include "plugins/wide.h"

namespace {

using nlohmann::json;

// A monitor's scale: its effective DPI over 96 (1.0 when it cannot be told).
double scaleOf(HMONITOR monitor) {
  UINT dpiX = 96, dpiY = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0) return 1.0;
  return dpiX / 96.0;
}

std::optional<json> display(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  const double scale = scaleOf(monitor);
  const RECT& all = info.rcMonitor;
  const RECT& visible = info.rcWork;
  // The device name, such as "\\.\DISPLAY1", is both the id and the name.
  const std::string name = plugins::utf8(info.szDevice);
  return json{
      {"id", name},
      {"name", name},
      {"size",
       {{"width", (all.right - all.left) / scale}, {"height", (all.bottom - all.top) / scale}}},
      {"visiblePosition", {{"x", visible.left / scale}, {"y", visible.top / scale}}},
      {"visibleSize",
       {{"width", (visible.right - visible.left) / scale},
        {"height", (visible.bottom - visible.top) / scale}}},
      {"scaleFactor", scale}};
}

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(monitor);
  return TRUE;
}

void handle(const char* method, const char*, EngineReply* reply, void*) {
  const std::string m = method;
  if (m == "getCursorScreenPoint") {
    POINT p{};
    if (!GetCursorPos(&p)) return EngineReplyError(reply, "no-cursor", "no pointer position");
    const double scale = scaleOf(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST));
    return plugins::replyJson(reply, {{"x", p.x / scale}, {"y", p.y / scale}});
  }
  if (m == "getPrimaryDisplay") {
    // The primary monitor is the one at the origin of the virtual screen.
    auto primary = display(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    if (!primary) return EngineReplyError(reply, "no-display", "no display");
    return plugins::replyJson(reply, *primary);
  }
  if (m == "getAllDisplays") {
    std::vector<HMONITOR> monitors;
    EnumDisplayMonitors(nullptr, nullptr, &collect, reinterpret_cast<LPARAM>(&monitors));
    json list = json::array();
    for (HMONITOR monitor : monitors) {
      if (auto entry = display(monitor)) list.push_back(std::move(*entry));
    }
    return plugins::replyJson(reply, {{"displays", list}});
  }
  plugins::replyUnknownMethod(reply, m);
}

}  // namespace

void ScreenRetrieverPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  EngineRegistrarSetMethodHandler(registrar, engine::channels::kScreenRetriever, &handle, nullptr);
}
