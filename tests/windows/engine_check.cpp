// The Win32 engine under a real message loop: posts and timers, channels to plug-ins, frames
// rendered with GDI+ (shapes, arcs, Chinese text) and input reaching the surface through the
// view's window procedure. Prints each check; exits non-zero when one fails.
//   engine_check.exe [PNG]   also keeps the rendered frame in PNG (default: engine_check.png
//                            beside the program)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "engine/host.h"
#include "engine/plugin.h"

using namespace std::chrono_literals;
using engine::Color;
using engine::Point;
using engine::PointerEvent;
using engine::Rect;

namespace {

// Drives the engine through its test harness and its C host interface on a real message loop, and
// prints one line per check. check() counts failures here and main turns the count into the exit
// code, so a failed check does not stop the later ones. The parts that need an engine make their
// own harness or controller and end it before the next part starts. Callbacks mostly write into
// locals by reference; the code then pumps messages until they have run and compares what was
// collected.
int failures = 0;

// Neither throws nor returns the outcome, so a caller that cannot go on after a failure must test
// the condition again, as checkController does for a null controller.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// ---- The loop ----

void checkLoop() {
  engine::testing::Harness harness({200, 100});
  auto& rt = harness.runtime();
  std::vector<std::string> order;
  // Started out of due order, 60 ms before 15 ms, so the result shows that timers run by due time
  // and not by start order.
  rt.startTimer(60ms, false, [&] { order.push_back("t60"); });
  rt.startTimer(15ms, false, [&] { order.push_back("t15"); });
  // Due well within the 250 ms run below, so it would show up in order if the cancel had no
  // effect.
  const auto cancelled = rt.startTimer(20ms, false, [&] { order.push_back("cancelled"); });
  rt.cancelTimer(cancelled);
  rt.post([&] {
    order.push_back("p1");
    // Posted from inside posted work: after what was queued before it.
    rt.post([&] { order.push_back("p3"); });
  });
  rt.post([&] { order.push_back("p2"); });
  // No messages have been pumped yet, so an entry here would mean that a callback ran inside post
  // or startTimer.
  check(order.empty(), "posts and timers never run inside the call that queues them");
  int repeats = 0;
  // Declared before the timer starts because its callback captures the id by reference. The id is
  // assigned before the first tick, since ticks come from the loop that runs later.
  engine::TimerId repeating = 0;
  repeating = rt.startTimer(10ms, true, [&] {
    // Left alone, a 10 ms timer would tick far more than three times in 250 ms, so a count of
    // exactly 3 shows that cancelling from inside the callback works.
    if (++repeats == 3) rt.cancelTimer(repeating);
  });
  harness.runFor(250ms);
  check(join(order) == "p1,p2,p3,t15,t60",
        "posts in order before timers, timers by due time, a cancelled one never: " + join(order));
  check(repeats == 3, "a repeating timer runs until it cancels itself (ran " +
                          std::to_string(repeats) + " times)");

  // A message loop run inside posted work (a modal one, say) goes on with the work queued
  // before it, in order.
  std::vector<std::string> nested;
  // When this work runs, b is already queued behind it. It adds c and then pumps: the nested loop
  // must take b first and c second. Running the newest work first would give a,c,b.
  rt.post([&] {
    nested.push_back("a");
    rt.post([&] { nested.push_back("c"); });
    harness.runFor(40ms);
  });
  rt.post([&] { nested.push_back("b"); });
  harness.runFor(100ms);
  check(join(nested) == "a,b,c", "a nested loop keeps the order of posted work: " + join(nested));

  // Work handed over from other threads runs on the UI thread, in order.
  const DWORD ui = GetCurrentThreadId();
  // Needs no lock: the worker just posts, and the posted work that fills this list runs on the UI
  // thread, which is also the one that reads it.
  std::vector<int> seen;
  bool onUi = true;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      rt.post([&, i] {
        // i is captured by value, because the work runs after the worker's loop has moved on.
        seen.push_back(i);
        onUi = onUi && GetCurrentThreadId() == ui;
      });
    // An end mark: with the numbers 0 to 99 it makes 101 entries, and it has to arrive last.
    rt.post([&] { seen.push_back(-1); });
  });
  // The worker can finish although nobody is pumping, because post() queues the work and does not
  // wait for it to run.
  worker.join();
  harness.runUntil([&] { return seen.size() == 101; }, 2s);
  // The size is tested first, since back() on an empty vector is undefined; the loop below relies
  // on the same test before it indexes.
  bool inOrder = seen.size() == 101 && seen.back() == -1;
  for (int i = 0; inOrder && i < 100; ++i) inOrder = seen[std::size_t(i)] == i;
  check(inOrder && onUi, "work posted from another thread runs on the UI thread in order");
}

// A timer or a post of an engine that went is dropped, never run against the next engine.
void checkEngineEnd() {
  // Lives outside the block because the dropped callbacks refer to it, and would still write to it
  // if they ran late.
  bool ran = false;
  {
    engine::testing::Harness first({100, 100});
    // The block ends without pumping, so both the post and the timer are still pending when the
    // first engine goes.
    first.runtime().post([&] { ran = true; });
    first.runtime().startTimer(10ms, false, [&] { ran = true; });
  }
  engine::testing::Harness second({100, 100});
  // Gives the second engine's loop work of its own; the 60 ms run then goes well past the first
  // engine's 10 ms timer.
  second.runtime().post([] {});
  second.runFor(60ms);
  check(!ran, "work of an engine that ended is dropped");
}

// ---- Channels ----

struct Calls {
  std::vector<std::string> methods;
  // Null until a "later" call arrives; checkChannels waits for it to be set and then answers
  // through it.
  EngineReply* held = nullptr;
};

// Answers in three ways by method name: "echo" returns its arguments at once, "later" keeps the
// reply for the test to answer, and other names get an error. user is the Calls object given at
// registration.
void echoHandler(const char* method, const char* arguments, EngineReply* reply, void* user) {
  auto* calls = static_cast<Calls*>(user);
  calls->methods.push_back(method);
  const std::string m = method;
  if (m == "echo") {
    EngineReplySuccess(reply, arguments);
  } else if (m == "later") {
    calls->held = reply;  // answered after the handler returned
  } else {
    EngineReplyError(reply, "unknown-method", ("no method " + m).c_str());
  }
}

void checkChannels() {
  engine::testing::Harness harness({200, 100});
  auto& rt = harness.runtime();
  Calls calls;
  EngineRegistrarSetMethodHandler(harness.registrar("echo_plugin"), "echo", echoHandler, &calls);

  struct Case {
    std::string channel, method, arguments, want;
  };
  // Empty arguments come back as "ok null", so empty text stands for null on the way. The
  // missing-plugin error is the engine's own: no handler is registered for that channel, so
  // echoHandler is not involved.
  const Case cases[] = {
      {"echo", "echo", "{\"a\":\"标本\"}", "ok {\"a\":\"标本\"}"},
      {"echo", "echo", "", "ok null"},
      {"echo", "nope", "null", "error unknown-method no method nope"},
      {"absent", "echo", "null", "error missing-plugin no plug-in handles the channel absent"},
  };
  for (const auto& c : cases) {
    std::string got;
    rt.invoke(c.channel, c.method, c.arguments, [&](engine::ChannelResult r) {
      // The result is either a value or an error; both are flattened to one text so that a row
      // needs a single expected string.
      got = r ? "ok " + *r : "error " + r.error().code + " " + r.error().message;
    });
    // Holds for the missing-plugin row too: even an error the engine could give at once is
    // delivered later from the loop.
    check(got.empty(), "a call is answered as a later event (" + c.channel + "." + c.method + ")");
    harness.runUntil([&] { return !got.empty(); }, 1s);
    check(got == c.want, c.channel + "." + c.method + " -> " + got);
  }

  std::string late;
  rt.invoke("echo", "later", "null", [&](engine::ChannelResult r) { late = r ? *r : "error"; });
  // The call itself arrives through the loop, so the handler has to run before there is a reply to
  // hold.
  harness.runUntil([&] { return calls.held != nullptr; }, 1s);
  check(late.empty(), "a held reply answers nothing yet");
  // The caller's callback runs inside this call: late is compared on the next line with no pumping
  // between. That differs from invoke, whose answer comes as a later event.
  EngineReplySuccess(calls.held, "42");
  check(late == "42", "a reply given later reaches the caller: " + late);

  std::vector<std::string> events;
  const int a = rt.listen("echo", [&](const std::string& m, const std::string& args) {
    events.push_back("a:" + m + args);
  });
  rt.listen("echo", [&](const std::string& m, const std::string&) { events.push_back("b:" + m); });
  rt.listen("other", [&](const std::string& m, const std::string&) { events.push_back("o:" + m); });
  // The null arguments reach listeners as the text "null", so listener a records "a:close" plus
  // "null", which is "a:closenull". The listener on "other" must stay silent.
  EngineRegistrarSendEvent(harness.registrar("echo_plugin"), "echo", "close", nullptr);
  check(events.empty(), "events reach listeners as a later event");
  harness.runFor(30ms);
  check(join(events) == "a:closenull,b:close",
        "an event reaches the channel's listeners: " + join(events));
  rt.unlisten(a);
  // Cleared so that the next comparison sees the second event alone. Listener b is still
  // registered and does not record the arguments.
  events.clear();
  EngineRegistrarSendEvent(harness.registrar("echo_plugin"), "echo", "again", "{}");
  harness.runFor(30ms);
  check(join(events) == "b:again", "an unlistened listener hears nothing: " + join(events));
  // The second registrar uses a name seen nowhere else in this check, and still gives a live
  // window.
  check(EngineRegistrarGetView(harness.registrar("echo_plugin")) != nullptr &&
            IsWindow(static_cast<HWND>(EngineRegistrarGetView(harness.registrar("x")))),
        "a registrar names the view's window");
}

// A project without a logic library makes no controller.
void checkMissingLogic() {
  // Creating a project does not look for the folder; the missing library shows up when a
  // controller is made from it.
  EngineProject* project = EngineProjectCreate("no-such-data-folder");
  check(project != nullptr, "a project is made for a relative folder");
  check(EngineViewControllerCreate(640, 480, project) == nullptr,
        "no controller without the logic library");
  check(EngineProjectCreate("") == nullptr, "no project for an empty folder name");
  // The failed controller did not take the project over, so it is still destroyed here.
  EngineProjectDestroy(project);
  // 96 DPI is the Windows baseline, a scale of 100 percent.
  check(EngineGetDpiForMonitor(nullptr) == 96, "no monitor: 96 DPI");
  const POINT origin{0, 0};
  // With MONITOR_DEFAULTTOPRIMARY the lookup falls back to the primary monitor instead of
  // returning null.
  const unsigned dpi = EngineGetDpiForMonitor(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY));
  check(dpi >= 96, "the primary monitor's DPI: " + std::to_string(dpi));
}

// ---- The host's interface ----

void pumpFor(
    std::chrono::milliseconds time, const std::function<bool()>& done = [] { return false; }) {
  // Pumps this thread's messages until done() holds or the time is up; the default done() keeps it
  // going for the full time. The steady clock is not moved by changes of the system time.
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end && !done()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until a message comes or 5 ms pass, so the loop neither spins nor leaves done()
    // unasked for long. MWMO_INPUTAVAILABLE also wakes it for input that is already in the queue;
    // without it the wait looks for new input alone.
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

struct Delegate {
  UINT message;
  intptr_t answer;
  // Counts every offer, including messages passed on, so a test can tell "was not asked" from
  // "declined".
  int calls = 0;
};

// Returning false passes the message to the next delegate and leaves *result untouched. WM_USER +
// 9 is accepted by every delegate that uses this procedure, which is how the order of asking is
// tested.
bool delegateProc(void*, unsigned message, uintptr_t, intptr_t, intptr_t* result, void* user) {
  auto* d = static_cast<Delegate*>(user);
  ++d->calls;
  if (message != d->message && message != WM_USER + 9) return false;
  *result = d->answer;
  return true;
}

std::string appLog(const char* which = "CheckAppLog") {
  // Finds the library if it is already loaded and does not load it, so an answer means that the
  // engine loaded it.
  HMODULE app = GetModuleHandleW(L"app.dll");
  if (app == nullptr) return "(app.dll not loaded)";
  // The cast goes through void* because GetProcAddress returns a different function type, and a
  // direct cast can draw a compiler warning.
  auto* read =
      reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(GetProcAddress(app, which)));
  // The C string is copied into a std::string here, so later changes to the library's log do not
  // affect a result already taken.
  return read != nullptr ? read() : std::string("(no ") + which + ")";
}

// The controller as the host drives it: the logic library from check_data/ beside the
// program, its start as a loop event, the first frame's callback while the window is hidden,
// the top-level window's messages offered to delegates, the logic's end.
void checkController() {
  EngineProject* project = EngineProjectCreate("check_data");
  const char* arguments[] = {"one", "标本"};
  EngineProjectSetArguments(project, 2, arguments);
  EngineViewController* controller = EngineViewControllerCreate(400, 300, project);
  // Destroyed before the logic has started; the arguments check further down shows that the
  // controller does not depend on the project afterwards.
  EngineProjectDestroy(project);
  check(controller != nullptr, "a controller for check_data/app.dll");
  // Everything below uses the controller, so there is nothing left to check without one.
  if (controller == nullptr) return;
  HWND view = static_cast<HWND>(EngineViewControllerGetView(controller));
  check(IsWindow(view), "the controller's view is a window");
  RECT client{};
  GetClientRect(view, &client);
  // A client rectangle starts at 0,0, so right and bottom are the width and height.
  check(client.right == 400 && client.bottom == 300,
        "the view has the size asked for: " + std::to_string(client.right) + "x" +
            std::to_string(client.bottom));
  // The library must be loaded by now, or appLog() would return its "not loaded" text; the log is
  // empty because no messages have been pumped.
  check(appLog().empty(), "the logic starts as a loop event, not inside the creation");

  // The host's window: hidden until the first frame of the logic's own is drawn.
  HWND top = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 420, 340, nullptr,
                             nullptr, nullptr, nullptr);
  if (top != nullptr) {
    SetParent(view, top);
    check(GetParent(view) == top, "the view becomes a child of the host's window");
  } else {
    // Wine makes no top-level window without an X display (run under Xvfb to check this).
    std::printf("skip the view as a child of a top-level window: there is no display\n");
  }
  // What the logic had done when the first frame's callback came.
  std::string atFirstFrame = "(no frame)";
  // The lambda captures nothing, so it converts to the plain function pointer the C interface
  // takes, and the string travels through user. It copies the log at the moment of the frame,
  // which shows what had happened by then.
  EngineSetNextFrameCallback(
      controller, [](void* user) { *static_cast<std::string*>(user) = appLog(); }, &atFirstFrame);
  EngineForceRedraw(controller);
  // The marker text differs from an empty log, so a frame that comes before the logic starts ends
  // the wait as well and then fails the check below.
  pumpFor(2s, [&] { return atFirstFrame != "(no frame)"; });
  check(atFirstFrame.starts_with("main"),
        "the first frame's callback comes after the logic showed its surface: " + atFirstFrame);
  check(appLog() == "main|one|标本", "the logic gets the project's arguments: " + appLog());

  if (top != nullptr) {
    // On screen: the view paints through its back buffer when the window shows.
    ShowWindow(top, SW_SHOWNORMAL);
    // Puts the view at the corner of the host's client area in its original size, so the point
    // read below lies in its middle.
    MoveWindow(view, 0, 0, 400, 300, TRUE);
    UpdateWindow(top);
    pumpFor(300ms);
    HDC dc = GetDC(view);
    // The point (200, 150) is plain background in the logic's frame: the text starts at (20, 20),
    // and the rounded rectangle ends at x 180 and y 128. The frame's 0xFF1D4ED8 is therefore
    // expected as red 1D, green 4E, blue D8.
    const COLORREF painted = GetPixel(dc, 200, 150);
    ReleaseDC(view, dc);
    check(painted == RGB(0x1D, 0x4E, 0xD8),
          "the shown view shows the logic's frame: " + std::to_string(GetRValue(painted)) + "," +
              std::to_string(GetGValue(painted)) + "," + std::to_string(GetBValue(painted)));
    // The view's own frames call the next-frame callbacks too.
    std::string atFrame;
    EngineSetNextFrameCallback(
        controller, [](void* user) { *static_cast<std::string*>(user) = "drawn"; }, &atFrame);
    EngineForceRedraw(controller);
    pumpFor(1s, [&] { return !atFrame.empty(); });
    check(atFrame == "drawn", "a forced redraw of the shown view calls the frame callback");
    // The system's pointer: entering the view, moving in it and leaving it.
    POINT inside{200, 150};
    // SetCursorPos takes screen coordinates, while the point is given in the view's own.
    ClientToScreen(view, &inside);
    // The first position enters the view, the second, 10 pixels further on, moves in it, and the
    // third lies outside its 400 x 300. The surface's log skips a kind equal to the last one, so
    // several move events still read as one "move".
    SetCursorPos(inside.x - 5, inside.y);
    pumpFor(100ms);
    SetCursorPos(inside.x + 5, inside.y);
    pumpFor(100ms);
    SetCursorPos(inside.x + 600, inside.y + 600);
    pumpFor(300ms, [] { return appLog("CheckAppPointerLog").ends_with("leave"); });
    check(appLog("CheckAppPointerLog") == "enter move leave",
          "the system's pointer enters, moves and leaves: " + appLog("CheckAppPointerLog"));
    // When this variable holds a number of seconds, the window stays up that long for a look. atoi
    // gives 0 for text that is not a number, so there is no pause then.
    if (const char* keep = std::getenv("ENGINE_CHECK_PAUSE"))
      pumpFor(std::chrono::seconds(std::atoi(keep)));
  }

  // Both stay in scope until the controller is destroyed, which matters because the second one
  // remains registered up to that point.
  Delegate first{WM_USER + 1, 11}, second{WM_USER + 2, 22};
  const int firstId = EngineRegistrarAddWindowProcDelegate(
      EngineGetPluginRegistrar(controller, "first"), delegateProc, &first);
  EngineRegistrarAddWindowProcDelegate(EngineGetPluginRegistrar(controller, "second"), delegateProc,
                                       &second);
  struct Offer {
    UINT message;
    bool handled;
    intptr_t result;
  };
  const Offer offers[] = {
      {WM_USER + 1, true, 11},  // only the first handles it
      {WM_USER + 2, true, 22},  // the first passes, the second handles it
      {WM_USER + 9, true, 11},  // both would: the first added wins
      {WM_USER + 3, false, -1},
  };
  for (const auto& o : offers) {
    // A value that neither delegate answers with, so a result left untouched can be told from one
    // that was written.
    intptr_t result = -1;
    const bool handled =
        EngineViewControllerHandleTopLevelWindowProc(controller, top, o.message, 0, 0, &result);
    check(handled == o.handled && result == o.result,
          "top-level message " + std::to_string(o.message - WM_USER) + ": handled " +
              std::to_string(handled) + ", result " + std::to_string(result));
  }
  // After the removal, WM_USER + 9, which both would accept, is answered by the second with 22,
  // and the first's call count does not move.
  EngineRegistrarRemoveWindowProcDelegate(EngineGetPluginRegistrar(controller, "first"), firstId);
  intptr_t result = -1;
  const int callsBefore = first.calls;
  check(EngineViewControllerHandleTopLevelWindowProc(controller, top, WM_USER + 9, 0, 0, &result) &&
            result == 22 && first.calls == callsBefore,
        "a removed delegate is no longer offered messages");

  // The controller goes before the host's window, because destroying a parent window destroys its
  // children too, and the view is one of them.
  EngineViewControllerDestroy(controller);
  // Reads the log after the controller has gone, so this also requires app.dll to be still loaded.
  check(appLog() == "main|one|标本 shutdown(frames >0)",
        "the logic's end is called when the controller goes: " + appLog());
  if (top != nullptr) DestroyWindow(top);
  check(EngineViewControllerCreate(0, 300, EngineProjectCreate("check_data")) == nullptr,
        "no controller for an empty view");
}

// ---- Drawing ----

engine::TextStyle textStyle(double size, int weight = 400, std::string family = {},
                            bool monospace = false, Color color = {}) {
  engine::TextStyle style;
  style.family = std::move(family);
  style.size = size;
  style.weight = weight;
  style.color = color;
  style.monospace = monospace;
  return style;
}

// Colours are ARGB with full alpha. In kArc the green value is 78, which the text check in
// checkRender counts as dark, so shapes in that colour must stay out of the text's box.
constexpr Color kFill{0xFF15803D};
constexpr Color kArc{0xFF1D4ED8};
constexpr Color kText{0xFF111111};
const std::string kChinese = "标本管理";

// A fixed layout for a view of 320 x 160. The probe points in checkRender are tied to these
// coordinates, so moving a shape here means moving its probes as well.
class Scene : public engine::Surface {
 public:
  void paint(engine::Canvas& canvas, engine::Size size) override {
    sizes.push_back(size);
    canvas.fillRoundRect({10, 10, 100, 60}, 16, kFill);
    // From left to right clockwise: over the top of the circle around (190, 60).
    engine::Path arc;
    // The ends are 60 apart and the radius is 30, so the arc is a half circle around (190, 60)
    // that passes through (190, 30).
    arc.moveTo({160, 60}).arcTo({220, 60}, 30, true);
    canvas.strokePath(arc, kArc, 4, engine::Cap::kRound);
    // The same ends the other way round: under the bottom.
    engine::Path under;
    // Centre (270, 60) and lowest point (270, 90).
    under.moveTo({240, 60}).arcTo({300, 60}, 30, false);
    canvas.strokePath(under, kArc, 4, engine::Cap::kRound);
    canvas.save();
    // Limits drawing to x 10 to 50 and y 100 to 140. The restore below lifts the clip; otherwise
    // the shapes that follow would be cut off.
    canvas.clipRect({10, 100, 40, 40});
    canvas.fillRect({0, 90, 200, 60}, kArc);  // only the clip's 40 x 40 shows
    canvas.restore();
    canvas.save();
    canvas.translate(60, 100);
    // With the translation the centre is at (60 + 20, 100 + 20), which is (80, 120), the point
    // probed later.
    canvas.fillCircle({20, 20}, 15, kFill);
    canvas.restore();
    canvas.save();
    canvas.scale(2, 2);
    canvas.fillRect({150, 60, 5, 5}, kFill);  // 300..310 x 120..130 on the image
    canvas.restore();
    // The 2-wide stroke is centred on the edge, so it covers about x 229 to 231 on the left side;
    // the probe at x 230 hits it.
    canvas.strokeRoundRect({230, 110, 60, 40}, 8, kArc, 2);
    canvas.drawText(kChinese, {110, 100}, textStyle(28, 700, {}, false, kText));
  }
  std::vector<engine::Size> sizes;
};

// Compares red, green and blue and ignores alpha. The tolerance allows for smoothed edges: a
// wanted green of 128 accepts 104 to 152.
bool looksLike(Color c, Color want, int tolerance = 24) {
  auto close = [&](int a, int b) { return a - b <= tolerance && b - a <= tolerance; };
  return close(c.red(), want.red()) && close(c.green(), want.green()) &&
         close(c.blue(), want.blue());
}

std::string hex(Color c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", unsigned(c.argb));
  return buffer;
}

void checkRender(const std::string& pngFile) {
  engine::testing::Harness harness({320, 160});
  Scene scene;
  auto& rt = harness.runtime();
  rt.setSurface(&scene);
  const engine::Image image = rt.render(1);
  check(image.width == 320 && image.height == 160,
        "an image of the view's size: " + std::to_string(image.width) + "x" +
            std::to_string(image.height));
  constexpr Color kWhite{0xFFFFFFFF};
  struct Probe {
    int x, y;
    Color want;
    const char* what;
  };
  // Most shapes have one probe that must hit and one that must miss, so both missing and excess
  // drawing fail. (12, 12) lies inside the rectangle's bounds but about 19.8 from the corner's
  // centre (26, 26), more than the radius of 16, so it stays white.
  const Probe probes[] = {
      {60, 40, kFill, "inside the rounded rectangle"},
      {12, 12, kWhite, "outside its rounded corner"},
      {150, 30, kWhite, "the background"},
      {190, 30, kArc, "the top of the clockwise arc"},
      {190, 90, kWhite, "under the clockwise arc"},
      {270, 90, kArc, "the bottom of the counter-clockwise arc"},
      {270, 30, kWhite, "over the counter-clockwise arc"},
      {30, 120, kArc, "inside the clip"},
      {55, 95, kWhite, "outside the clip"},
      {80, 120, kFill, "the circle drawn after a translation"},
      {305, 125, kFill, "a rectangle drawn after scaling by 2"},
      {296, 125, kWhite, "beside the scaled rectangle"},
      {230, 130, kArc, "the outline of a stroked rounded rectangle"},
      {260, 130, kWhite, "inside the stroked rounded rectangle"},
  };
  for (const auto& p : probes)
    check(looksLike(image.pixel(p.x, p.y), p.want),
          std::string(p.what) + " at (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
              "): " + hex(image.pixel(p.x, p.y)));

  // The text's box: dark pixels, and more than one shade (anti-aliased edges of real glyphs).
  const engine::Size box = engine::measureText(kChinese, textStyle(28, 700));
  int dark = 0, shades = 0;
  std::vector<bool> seenShade(256);
  // Also bounded by the image, so a measured box that is too large cannot lead to reads outside
  // it.
  for (int y = 100; y < 100 + int(box.height) && y < image.height; ++y)
    for (int x = 110; x < 110 + int(box.width) && x < image.width; ++x) {
      const Color c = image.pixel(x, y);
      // Green alone serves as brightness: the text is a neutral dark grey, with 0x11 in each
      // channel, on white.
      if (c.green() < 80) ++dark;
      if (!seenShade[c.green()]) {
        seenShade[c.green()] = true;
        ++shades;
      }
    }
  check(dark > 200,
        "the Chinese text puts ink on the image (" + std::to_string(dark) + " dark pixels)");
  // Without smoothing there would be about two values, ink and background; smoothed edges add the
  // ones in between.
  check(shades > 8,
        "the text's pixels are not all one colour (" + std::to_string(shades) + " shades)");
  // A missing glyph is drawn as the same empty box four times: the four halves differ here.
  check(image.pixel(5, 5).argb == 0xFFFFFFFF, "the background is opaque white");

  check(image.savePng(pngFile), "the frame is saved as " + pngFile);
  // At ratio 2 the pixel (120, 80) shows the drawing's point (60, 40), which lies inside the
  // rounded rectangle.
  const engine::Image twice = rt.render(2);
  check(twice.width == 640 && twice.height == 320 && looksLike(twice.pixel(120, 80), kFill),
        "a frame at device pixel ratio 2 is twice the size with the same drawing");
  // scene is declared after harness and so is destroyed first; this keeps the engine from holding
  // a pointer to it in between.
  rt.setSurface(nullptr);
}

void checkMeasure() {
  struct Case {
    const char* family;
    bool monospace;
  };
  // The unknown families must still give usable widths for Chinese text, with and without the
  // monospace flag.
  const Case cases[] = {
      {"", false}, {"Consolas", true}, {"No Such Family", false}, {"No Such Mono", true}};
  for (const auto& c : cases) {
    const engine::TextStyle style = textStyle(16, 400, c.family, c.monospace);
    const engine::Size two = engine::measureText("标本", style);
    const engine::Size four = engine::measureText(kChinese, style);
    const engine::Size spaced = engine::measureText("标本  ", style);
    const std::string name = std::string("\"") + c.family + "\"";
    // Four characters of about equal width should take twice the room of two; the bounds 1.8 and
    // 2.2 leave space for rounding and padding.
    check(two.width > 16 && four.width > two.width * 1.8 && four.width < two.width * 2.2,
          name + ": Chinese widths grow with the text (" + std::to_string(two.width) + ", " +
              std::to_string(four.width) + ")");
    // GDI+ leaves trailing spaces out of a measurement unless asked to include them.
    check(spaced.width > two.width,
          name + ": trailing spaces count (" + std::to_string(spaced.width) + ")");
    // Between the font size of 16 and 40, which leaves room for one line but not for a tall or
    // wrapped one.
    check(four.height >= 16 && four.height < 40,
          name + ": a line's height (" + std::to_string(four.height) + ")");
  }
  const engine::Size regular = engine::measureText("Hello", textStyle(20));
  const engine::Size bold = engine::measureText("Hello", textStyle(20, 700));
  check(bold.width > regular.width, "bold text is wider than regular");
  check(engine::measureText("", textStyle(20)).width == 0, "empty text has no width");
}

// ---- Input ----

class Recorder : public engine::Surface {
 public:
  void paint(engine::Canvas&, engine::Size) override { ++frames; }
  void pointer(const PointerEvent& e) override {
    // Indexed by the numeric value of Kind, so the names must stay in the order of that
    // enumeration, and a new kind needs an entry here.
    static const char* kinds[] = {"down", "up", "move", "enter", "leave", "cancel"};
    // Gives texts such as "down@40,30/1": kind, position cut to whole numbers, buttons.
    log.push_back(std::string(kinds[int(e.kind)]) + "@" + std::to_string(int(e.position.x)) + "," +
                  std::to_string(int(e.position.y)) + "/" + std::to_string(e.buttons));
  }
  void wheel(const engine::WheelEvent& e) override {
    log.push_back("wheel " + std::to_string(int(e.dx)) + "," + std::to_string(int(e.dy)));
  }
  void key(const engine::KeyEvent& e) override {
    char code[16];
    std::snprintf(code, sizeof code, "%X", unsigned(e.key));
    std::string text;
    // Each byte is written as two hex digits, so control characters are visible: "\r" becomes 0D.
    // unsigned char matters, because a negative char such as E6 would be widened and no longer
    // print as two digits.
    for (unsigned char ch : e.text) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", ch);
      text += b;
    }
    log.push_back(std::string(e.down ? "down " : "up ") + code + " [" + text + "] m" +
                  std::to_string(e.modifiers));
  }
  void resized(engine::Size s, double ratio) override {
    log.push_back("resized " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)) +
                  "@" + std::to_string(int(ratio * 100)));
  }
  std::vector<std::string> log;
  int frames = 0;
};

void checkInput() {
  engine::testing::Harness harness({300, 200});
  Recorder surface;
  harness.runtime().setSurface(&surface);
  using Kind = PointerEvent::Kind;
  struct Step {
    std::function<void()> send;
    std::string want;
  };
  // The steps share one harness and build on each other. The leave is sent with 0,0 but expected
  // at 9,9, where the button went up, because the Windows leave message carries no position. An up
  // event still names its button, as in "up@40,30/1".
  const Step steps[] = {
      {[&] {
         harness.click({40, 30});
       },
       "down@40,30/1 up@40,30/1"},
      {[&] {
         harness.sendPointer({Kind::kDown, {5, 6}, 3});
       },
       "down@5,6/3"},
      {[&] {
         harness.sendPointer({Kind::kMove, {7, 8}, 2});
       },
       "move@7,8/2"},
      {[&] {
         harness.sendPointer({Kind::kUp, {9, 9}, 2});
       },
       "up@9,9/2"},
      {[&] {
         harness.sendPointer({Kind::kLeave, {0, 0}, 0});
       },
       "leave@9,9/0"},
      {[&] {
         harness.sendWheel({{10, 10}, 0, 96});
       },
       "wheel 0,96"},
      {[&] {
         harness.sendWheel({{10, 10}, 0, -48});
       },
       "wheel 0,-48"},
      {[&] {
         harness.sendKey({true, engine::KeyEvent::kReturn, "\r", 0});
       },
       "down 1000004 [0D] m0"},
      {[&] {
         harness.sendKey({false, engine::KeyEvent::kReturn, "", 0});
       },
       "up 1000004 [] m0"},
      {[&] {
         // Return and the keypad's Enter share one virtual key code in Windows and differ in a
         // flag. The surface must get two different keys with the same text.
         harness.sendKey({true, engine::KeyEvent::kEnter, "\r", 0});
       },
       "down 1000005 [0D] m0"},
      {[&] {
         harness.sendKey({true, engine::KeyEvent::kEscape, "\x1b", 0});
       },
       "down 1000000 [1B] m0"},
      {[&] {
         harness.sendKey({true, engine::KeyEvent::kPageDown, "", 2});
       },
       "down 1000017 [] m2"},
      {[&] {
         harness.sendKey({true, 'A', "A", 1});
       },
       "down 41 [41] m1"},
      // A CJK character typed through an input method, and one beyond the BMP (a surrogate
      // pair in UTF-16).
      {[&] {
         harness.sendKey({true, 0, "标", 0});
       },
       "down 0 [E6A087] m0"},
      {[&] {
         // U+20000 travels as the UTF-16 pair D840 DC00. It must arrive as one event with four
         // UTF-8 bytes, not as two halves.
         harness.sendKey({true, 0, "\xF0\xA0\x80\x80", 0});
       },
       "down 0 [F0A08080] m0"},
  };
  for (const auto& step : steps) {
    // Cleared before each step, so got holds the events of that step alone.
    surface.log.clear();
    step.send();
    const std::string got = [&] {
      std::string out;
      // Joined with spaces rather than by join(), because the entries contain commas themselves.
      for (const auto& l : surface.log) out += (out.empty() ? "" : " ") + l;
      return out;
    }();
    check(got == step.want,
          "input: " + got + (got == step.want ? "" : " (wanted " + step.want + ")"));
  }
  surface.log.clear();
  harness.resize({200, 120});
  // Looks at the last entry, so further events before it do not matter.
  check(!surface.log.empty() && surface.log.back() == "resized 200x120@100",
        "a resize tells the surface: " + (surface.log.empty() ? "" : surface.log.back()));
  const engine::Size size = harness.runtime().viewSize();
  check(size.width == 200 && size.height == 120, "the view's size follows the resize");
  // The surface is destroyed before the harness, as in checkRender, so the engine has to let go of
  // it first.
  harness.runtime().setSurface(nullptr);
}

}  // namespace

// Paths from UTF-8 text: a plain std::string is read in the ANSI code page here, so Chinese
// folder names (a user's profile, a chosen runtime folder) must come through pathFromUtf8.
void checkPaths() {
  const std::string utf8 = "C:\\Users\\张三\\运行时";
  const auto path = engine::pathFromUtf8(utf8);
  // Compared as wide text, the form in which Windows holds file names.
  check(path.wstring() == L"C:\\Users\\张三\\运行时",
        "a path from UTF-8 text keeps its characters");
  check(path.string() == utf8, "such a path gives its UTF-8 text back");
  check(std::filesystem::path(utf8).wstring() != path.wstring(),
        "a path from a plain string would have garbled them (what pathFromUtf8 is for)");
}

int main(int argc, char** argv) {
  std::string png = argc > 1 ? argv[1] : "";
  if (png.empty()) {
    // Beside the program, in the build's folder.
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    png = std::string(self, length);
    // Keeps the path up to and including the last backslash: C:\build\engine_check.exe gives
    // C:\build\engine_check.png. With no backslash, npos + 1 wraps to 0, the folder part is empty,
    // and the picture goes to the current folder.
    png = png.substr(0, png.find_last_of('\\') + 1) + "engine_check.png";
  }
  checkPaths();
  checkLoop();
  checkEngineEnd();
  checkChannels();
  checkMissingLogic();
  checkController();
  checkMeasure();
  checkRender(png);
  checkInput();
  std::printf("%s: %d failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
