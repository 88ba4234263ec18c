// The logic library engine_check loads through the host's interface: it notes what it sees
// in a log the check reads back through CheckAppLog, and shows a surface when it starts.
#include <string>

#include "engine/engine.h"

namespace {

std::string log;
// The pointer's kinds as the surface saw them, without repeats ("enter move leave").
std::string pointerLog;

struct Blue final : engine::Surface {
  void paint(engine::Canvas& c, engine::Size s) override {
    ++frames;
    c.fillRect({0, 0, s.width, s.height}, {0xFF1D4ED8});
    engine::TextStyle style;
    style.size = 32;
    style.color = {0xFFFFFFFF};
    c.drawText("标本管理 quenmark", {20, 20}, style);
    c.fillRoundRect({20, 80, 160, 48}, 24, {0xFFECFDF3});
  }
  void pointer(const engine::PointerEvent& e) override {
    static const char* kinds[] = {"down", "up", "move", "enter", "leave", "cancel"};
    const std::string kind = kinds[int(e.kind)];
    if (!pointerLog.ends_with(kind)) pointerLog += (pointerLog.empty() ? "" : " ") + kind;
  }
  int frames = 0;
};
Blue* surface = nullptr;

}  // namespace

extern "C" ENGINE_APP_EXPORT const char* CheckAppLog() { return log.c_str(); }
extern "C" ENGINE_APP_EXPORT const char* CheckAppPointerLog() { return pointerLog.c_str(); }

extern "C" ENGINE_APP_EXPORT void EngineAppMain() {
  auto& rt = engine::Runtime::get();
  log += "main";
  for (const auto& a : rt.arguments()) log += "|" + a;
  surface = new Blue;
  rt.setSurface(surface);
}

extern "C" ENGINE_APP_EXPORT void EngineAppShutdown() {
  log += " shutdown(frames " + std::string(surface != nullptr && surface->frames > 0 ? ">0" : "0") +
         ")";
  engine::Runtime::get().setSurface(nullptr);
  delete surface;
  surface = nullptr;
}
