// The plug-ins' Win32 side, called through their channels as the logic calls them, on an
// engine whose view is the content of a top-level window as the host makes it. (The messages
// of the top-level window reach the plug-ins through the host's view controller, which the
// launcher's own run under wine covers: close prevention and the minimum size.) Prints each
// check; exits 1 when one fails.
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/channels.h"
#include "engine/harness.h"
#include "host/windows/win32_window.h"
#include "plugins/registration.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One harness with its engine serves all three groups of checks, and the plug-ins are registered
// on it before the first call. Channels sends a method with JSON text and runs the loop until the
// answer arrives, turning the asynchronous reply into a plain return value. The answers are then
// compared with what Win32 reports for the same window, monitor or pointer, converted between
// logical and physical pixels. The window checks come first and end by destroying the host window,
// so the view has to be moved out of it for the engine to go on serving the other groups.
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The top-level window holding the view; the view leaves it when it goes, as the host's
// releases the engine (and its view) before the window's children are destroyed.
class HostWindow : public Win32Window {
 public:
  HWND view = nullptr;
  // destroy() runs here, while the object is still a HostWindow, so that the onDestroy below is
  // the one called and the view gets out.
  ~HostWindow() override { destroy(); }

 protected:
  void onDestroy() override {
    // Destroying a window destroys its children with it. Under HWND_MESSAGE the view lives on as a
    // message-only window, and clearing the pointer makes a repeated call do nothing.
    if (view != nullptr) SetParent(view, HWND_MESSAGE);
    view = nullptr;
  }
};

// Keeps a reference to the harness, which therefore has to outlive this object.
class Channels {
 public:
  explicit Channels(engine::testing::Harness& h) : h_(h) {}

  // The answer of one call: its JSON, or "error <code>".
  std::string call(const char* channel, const std::string& method, const std::string& args) {
    std::optional<engine::ChannelResult> result;
    h_.runtime().invoke(channel, method, args,
                        [&](engine::ChannelResult r) { result = std::move(r); });
    // The answer may come during invoke or later from the loop, so the loop is run until it is
    // there, for two seconds at most.
    if (!h_.runUntil([&] { return result.has_value(); }, 2s)) return "no answer";
    // The first dereference opens the optional, the second the channel result. A failure becomes
    // text such as "error bad-arguments".
    return *result ? **result : "error " + result->error().code;
  }
  // Without arguments the default nullptr becomes JSON null, so the method is sent the text
  // "null".
  json wm(const std::string& method, const json& args = nullptr) {
    return parse(call(engine::channels::kWindowManager, method, args.dump()));
  }
  json screens(const std::string& method) {
    return parse(call(engine::channels::kScreenRetriever, method, "null"));
  }

 private:
  static json parse(const std::string& text) {
    // The last argument turns exceptions off. Text that is not JSON, such as "no answer" or "error
    // unknown-method", comes back as a JSON string, so a check expecting null fails instead of
    // throwing.
    auto value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(text) : value;
  }
  engine::testing::Harness& h_;
};

SIZE clientSize(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

std::string text(SIZE s) { return std::to_string(s.cx) + "x" + std::to_string(s.cy); }

void windowManager(engine::testing::Harness& h, Channels& c) {
  HostWindow top;
  top.create(L"quenmark", {10, 10}, {400, 300});
  top.view = static_cast<HWND>(EngineRegistrarGetView(h.registrar("window_manager")));
  top.setChildContent(top.view);
  HWND w = top.handle();
  const double scale = GetDpiForWindow(w) / 96.0;
  // Rounds to the nearest pixel: at 144 DPI the scale is 1.5 and 640 becomes 960; at 120 DPI it is
  // 1.25 and 500 becomes 625.
  auto physical = [&](int logical) { return LONG(std::lround(logical * scale)); };

  check(c.wm("ensureInitialized").is_null() && c.wm("waitUntilReadyToShow").is_null(),
        "ensureInitialized and waitUntilReadyToShow answer null");

  c.wm("setSize", {{"width", 640}, {"height", 480}});
  SIZE client = clientSize(w);
  check(client.cx == physical(640) && client.cy == physical(480),
        "setSize sets the client area: " + text(client));
  // Both sides of this minimum lie below the current 640 by 480, so the client area must not
  // change.
  c.wm("setMinimumSize", {{"width", 500}, {"height", 400}});
  check(clientSize(w).cx == physical(640) && clientSize(w).cy == physical(480),
        "a minimum below the size leaves it");
  c.wm("setSize", {{"width", 300}, {"height", 200}});
  c.wm("setMinimumSize", {{"width", 500}, {"height", 400}});
  client = clientSize(w);
  check(client.cx == physical(500) && client.cy == physical(400),
        "a window below a new minimum grows to it: " + text(client));

  // The characters outside ASCII show that the UTF-8 text from the channel is converted to UTF-16
  // for the window, not copied byte by byte.
  c.wm("setTitle", {{"title", "Quenmark 1.0.3 标本"}});
  wchar_t title[64] = {};
  GetWindowTextW(w, title, 64);
  check(std::wstring(title) == L"Quenmark 1.0.3 标本", "setTitle takes UTF-8 text");

  c.wm("center");
  POINT cursor{};
  GetCursorPos(&cursor);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  // The expected monitor is the one under the pointer, or the primary one if there is none; rcWork
  // leaves out the taskbar.
  GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT frame{};
  GetWindowRect(w, &frame);
  const RECT& area = monitor.rcWork;
  // The sum of two opposite edges is twice the centre, which avoids halves. The tolerance of 1 is
  // for an odd pixel left over: a frame from 300 to 700 in an area from 0 to 1001 gives 1000
  // against 1001.
  check(std::abs((frame.left + frame.right) - (area.left + area.right)) <= 1 &&
            std::abs((frame.top + frame.bottom) - (area.top + area.bottom)) <= 1,
        "center puts the window in the middle of the work area");

  const json bounds = c.wm("getBounds");
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  client = clientSize(w);
  // is_object comes first because value() throws on anything but an object. The doubles can be
  // compared exactly since the JSON writer prints them so that they read back unchanged.
  check(bounds.is_object() && bounds.value("x", -1.0) == origin.x / scale &&
            bounds.value("y", -1.0) == origin.y / scale &&
            bounds.value("width", -1.0) == client.cx / scale &&
            bounds.value("height", -1.0) == client.cy / scale,
        "getBounds is the client area on the screen in logical pixels: " + bounds.dump());

  check(c.wm("isVisible") == false, "isVisible before show");
  c.wm("show");
  check(c.wm("isVisible") == true && IsWindowVisible(w), "show shows the window");
  ShowWindow(w, SW_MINIMIZE);
  c.wm("show");
  // A minimised window still counts as visible to IsWindowVisible, so IsIconic is needed to see
  // that it was restored.
  check(!IsIconic(w) && IsWindowVisible(w), "show restores a minimised window");
  check(c.wm("focus").is_null(), "focus answers null");

  // The arguments are raw text, so that malformed JSON such as a lone brace can be sent, which
  // wm() could not produce. The accepted setPreventClose row stays in force afterwards, so the
  // destroy checks below also show that destroy works with close prevention on.
  struct Case {
    const char* method;
    const char* args;
    const char* answer;
  } cases[] = {
      {"setSize", R"({"width": -1, "height": 10})", "error bad-arguments"},
      {"setSize", R"({"width": 10})", "error bad-arguments"},
      {"setMinimumSize", R"({"width": "10", "height": 10})", "error bad-arguments"},
      {"setTitle", R"({"title": 3})", "error bad-arguments"},
      {"setTitle", "null", "error bad-arguments"},
      {"setPreventClose", R"({"isPreventClose": "yes"})", "error bad-arguments"},
      {"setPreventClose", R"({"isPreventClose": true})", "null"},
      {"center", "{", "error bad-arguments"},
      {"maximize", "null", "error unknown-method"},
  };
  for (const auto& k : cases) {
    const std::string answer = c.call(engine::channels::kWindowManager, k.method, k.args);
    check(answer == k.answer, std::string(k.method) + " " + k.args + " answers " + answer);
  }

  // Destroyed from the loop after the answer, not under the engine's dispatch of the call.
  check(c.wm("destroy").is_null() && IsWindow(w), "destroy answers before the window goes");
  // The destruction is still waiting in the loop, so the loop has to run before the window can be
  // gone.
  h.runUntil([&] { return !IsWindow(w); }, 2s);
  check(!IsWindow(w) && top.handle() == nullptr, "destroy destroys the window");
}

void screenRetriever(Channels& c) {
  const json all = c.screens("getAllDisplays");
  check(all.contains("displays") && all["displays"].is_array() && !all["displays"].empty(),
        "getAllDisplays lists the displays: " + all.dump());
  const json primary = c.screens("getPrimaryDisplay");
  // A missing scale reads as 0 and fails the next check; the sizes and positions below are divided
  // by it.
  const double scale = primary.value("scaleFactor", 0.0);
  check(scale > 0, "the primary display has a scale");
  check(primary.value("id", "") != "" && primary.value("name", "") != "",
        "the primary display has an id and a name");
  // These metrics describe the primary monitor in physical pixels; a width of 1920 at scale 1.5 is
  // expected as 1280.
  const double width = GetSystemMetrics(SM_CXSCREEN) / scale;
  const double height = GetSystemMetrics(SM_CYSCREEN) / scale;
  check(primary["size"].value("width", 0.0) == width &&
            primary["size"].value("height", 0.0) == height,
        "the primary display's size in logical pixels: " + primary["size"].dump());
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  check(primary["visiblePosition"].value("x", -1.0) == work.left / scale &&
            primary["visibleSize"].value("width", 0.0) == (work.right - work.left) / scale &&
            primary["visibleSize"].value("height", 0.0) == (work.bottom - work.top) / scale,
        "the visible area is the work area");
  bool listed = false;
  // Whole objects are compared, so both methods must describe the primary display with the same
  // fields and values, not just the same id.
  for (const json& d : all["displays"]) listed = listed || d == primary;
  check(listed, "the primary display is among all displays");

  SetCursorPos(123, 45);
  POINT at{};
  // The position is read back because the system may not put the pointer exactly where asked. At
  // scale 1.25 an x of 123 is expected as 98.4, without rounding.
  GetCursorPos(&at);
  const json point = c.screens("getCursorScreenPoint");
  check(point.value("x", -1.0) == at.x / scale && point.value("y", -1.0) == at.y / scale,
        "getCursorScreenPoint is the pointer in logical pixels: " + point.dump());
  check(c.call(engine::channels::kScreenRetriever, "getDisplays", "null") == "error unknown-method",
        "an unknown method");
}

void urlLauncher(Channels& c) {
  // Refused before the system is asked: none of these may open a program or a file.
  struct Case {
    // A string that is not an acceptable URL answers false, while a missing or non-string url is a
    // bad-arguments error. In the raw literal the doubled backslashes are JSON escapes for single
    // ones, and the drive letter with its colon has the shape of a URL scheme.
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"url": "example.com"})", "false"},
      {R"({"url": "C:\\Windows\\notepad.exe"})", "false"},
      {R"({"url": "notepad.exe"})", "false"},
      {R"({"url": "https://example.com/a b"})", "false"},
      {R"({"url": ""})", "false"},
      {R"({"href": "https://example.com/"})", "error bad-arguments"},
      {R"({"url": 7})", "error bad-arguments"},
  };
  for (const auto& k : cases) {
    const std::string answer = c.call(engine::channels::kUrlLauncher, "launch", k.args);
    check(answer == k.answer, std::string("launch ") + k.args + " answers " + answer);
  }
  check(c.call(engine::channels::kUrlLauncher, "open", "null") == "error unknown-method",
        "an unknown method");
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the Channels object that refers to it.
  engine::testing::Harness h({300, 200});
  ScreenRetrieverPluginRegisterWithRegistrar(h.registrar("screen_retriever"));
  UrlLauncherPluginRegisterWithRegistrar(h.registrar("url_launcher"));
  WindowManagerPluginRegisterWithRegistrar(h.registrar("window_manager"));
  Channels channels(h);
  windowManager(h, channels);
  screenRetriever(channels);
  urlLauncher(channels);
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
