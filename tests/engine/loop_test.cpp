// The loop's posts and timers, the channels between the logic and a plug-in, and input as
// the view delivers it.
#include <gtest/gtest.h>

#include <thread>

#include "engine/harness.h"

namespace {

using namespace std::chrono_literals;
using engine::ChannelResult;

// The first callback posts 3 while 2 is already queued, so the order must be 1, 2, 3; a loop that
// ran a nested post at once would give 1, 3, 2.
TEST(Loop, PostsRunLaterInOrderOnTheUiThread) {
  engine::testing::Harness h;
  auto& rt = h.runtime();
  std::vector<int> order;
  rt.post([&] {
    order.push_back(1);
    rt.post([&] { order.push_back(3); });  // after everything posted before it
  });
  rt.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "a post ran inside the call";
  ASSERT_TRUE(h.runUntil([&] { return order.size() == 3; }, 2s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Order is checked within each thread's own posts, not between threads, since how the four
// interleave is up to the scheduler.
TEST(Loop, PostsFromOtherThreadsKeepEachThreadsOrder) {
  engine::testing::Harness h;
  auto& rt = h.runtime();
  constexpr int kThreads = 4, kEach = 200;
  const auto ui = std::this_thread::get_id();
  // Sized before the threads start, and filled without a lock because the callbacks are expected
  // on the UI thread alone; offThread records a breach of that.
  std::vector<std::vector<int>> seen(kThreads);
  bool offThread = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        rt.post([&, t, i] {
          offThread |= std::this_thread::get_id() != ui;
          seen[t].push_back(i);
        });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(h.runUntil(
      [&] {
        for (auto& s : seen)
          if (s.size() != kEach) return false;
        return true;
      },
      5s));
  EXPECT_FALSE(offThread);
  for (auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST(Loop, TimersFireByDelayRepeatAndCancel) {
  engine::testing::Harness h;
  auto& rt = h.runtime();
  std::vector<std::string> fired;
  rt.startTimer(120ms, false, [&] { fired.push_back("120"); });
  rt.startTimer(20ms, false, [&] { fired.push_back("20"); });
  const auto cancelled = rt.startTimer(30ms, false, [&] { fired.push_back("cancelled"); });
  rt.cancelTimer(cancelled);
  int ticks = 0;
  // Declared before the call because the callback captures it by reference and reads the id only
  // when it runs, after the assignment.
  engine::TimerId repeating = 0;
  repeating = rt.startTimer(5ms, true, [&] {
    // Cancelling itself from inside its own callback ends it.
    if (++ticks == 3) rt.cancelTimer(repeating);
  });
  // A timer started inside a callback runs too.
  rt.startTimer(50ms, false,
                [&] { rt.startTimer(1ms, false, [&] { fired.push_back("nested"); }); });
  EXPECT_TRUE(fired.empty());
  // Long enough for the 120 ms timer with room to spare, and for dozens of 5 ms ticks, so a count
  // of 3 below shows that the cancel worked.
  h.runFor(300ms);
  // Delay decides, not the order of starting: 20 ms, then the nested one at about 50 + 1 = 51 ms,
  // then 120 ms, although that one was started first.
  EXPECT_EQ(fired, (std::vector<std::string>{"20", "nested", "120"}));
  EXPECT_EQ(ticks, 3);
  rt.cancelTimer(repeating);  // cancelling a finished timer does nothing
  rt.cancelTimer(12345);
}

// A plug-in that answers on the channel "echo": at once, later, or with an error.
struct EchoPlugin {
  EnginePluginRegistrar* registrar;
  // Replies put aside by "hold", in order of arrival; the test answers them itself later.
  std::vector<EngineReply*> held;

  // The C callback gets the plug-in back through self, the last pointer given at registration.
  // Each path either answers the reply once or puts it in held, since the caller's callback waits
  // for that answer.
  static void handle(const char* method, const char* args, EngineReply* reply, void* self) {
    auto* plugin = static_cast<EchoPlugin*>(self);
    const std::string m = method;
    if (m == "fail") return EngineReplyError(reply, "bad-thing", "it went wrong");
    if (m == "hold") return plugin->held.push_back(reply);
    // Sends to "echo" before "other", then falls through to the normal success answer, so the call
    // itself completes too.
    if (m == "event") {
      EngineRegistrarSendEvent(plugin->registrar, "echo", "ping", args);
      EngineRegistrarSendEvent(plugin->registrar, "other", "ping", args);
    }
    // args goes into the answer unquoted, so it has to be JSON already: hello with [1] gives
    // {"method":"hello","args":[1]}.
    EngineReplySuccess(
        reply, (std::string("{\"method\":\"") + method + "\",\"args\":" + args + "}").c_str());
  }
};

class Channels : public ::testing::Test {
 protected:
  engine::testing::Harness h;
  EchoPlugin plugin{h.registrar("echo"), {}};
  void SetUp() override {
    EngineRegistrarSetMethodHandler(plugin.registrar, "echo", &EchoPlugin::handle, &plugin);
  }
  // Calls and runs the loop until the answer came.
  ChannelResult call(const std::string& channel, const std::string& method,
                     const std::string& args) {
    std::optional<ChannelResult> result;
    h.runtime().invoke(channel, method, args, [&](ChannelResult r) { result = std::move(r); });
    EXPECT_FALSE(result) << "answered inside invoke";
    EXPECT_TRUE(h.runUntil([&] { return result.has_value(); }, 2s)) << method;
    // After a timeout the test carries on with the code no-answer, which no case expects, instead
    // of reading an empty optional.
    return result.value_or(std::unexpected(engine::ChannelError{"no-answer", ""}));
  }
};

TEST_F(Channels, RoundTripsResultsAndErrors) {
  struct Case {
    std::string channel, method, args;
    std::optional<std::string> result;
    std::string errorCode;
  } cases[] = {
      {"echo", "hello", R"({"a":[1,"二"]})", R"({"method":"hello","args":{"a":[1,"二"]}})", ""},
      {"echo", "empty", "", R"({"method":"empty","args":null})", ""},
      {"echo", "fail", "null", std::nullopt, "bad-thing"},
      {"nobody", "hello", "null", std::nullopt, "missing-plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + "." + c.method);
    auto r = call(c.channel, c.method, c.args);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.errorCode);
    }
  }
  EXPECT_EQ(call("echo", "fail", "null").error().message, "it went wrong");
}

TEST_F(Channels, AnswersMayComeLaterAndInAnyOrder) {
  std::vector<std::string> answers;
  for (const char* name : {"first", "second"})
    h.runtime().invoke("echo", "hold", "null", [&, name](ChannelResult r) {
      answers.push_back(std::string(name) + "=" + r.value_or("error"));
    });
  ASSERT_TRUE(h.runUntil([&] { return plugin.held.size() == 2; }, 2s));
  EngineReplySuccess(plugin.held[1], "2");
  EngineReplySuccess(plugin.held[0], "1");
  // The loop isn't run between the replies and this check, so each callback has to be called
  // within EngineReplySuccess.
  EXPECT_EQ(answers, (std::vector<std::string>{"second=2", "first=1"}));
}

TEST_F(Channels, RemovedHandlerMeansMissingPlugin) {
  // A null handler takes the registration off, and the channel then answers like one that nobody
  // registered.
  EngineRegistrarSetMethodHandler(plugin.registrar, "echo", nullptr, nullptr);
  EXPECT_EQ(call("echo", "hello", "null").error().code, "missing-plugin");
}

TEST_F(Channels, EventsReachTheChannelsListenersUntilUnlisten) {
  std::vector<std::string> echo, other;
  const int id = h.runtime().listen(
      "echo", [&](const std::string& m, const std::string& a) { echo.push_back(m + a); });
  h.runtime().listen("other",
                     [&](const std::string& m, const std::string&) { other.push_back(m); });
  ASSERT_TRUE(call("echo", "event", "[1]").has_value());
  ASSERT_TRUE(h.runUntil([&] { return echo.size() == 1 && other.size() == 1; }, 2s));
  EXPECT_EQ(echo[0], "ping[1]");
  h.runtime().unlisten(id);
  ASSERT_TRUE(call("echo", "event", "[2]").has_value());
  // The listener on "other" is the control: the plug-in sends there after "echo", so once its
  // second event is in, a count of 1 for echo means unlisten worked and not that the event is
  // still on its way.
  ASSERT_TRUE(h.runUntil([&] { return other.size() == 2; }, 2s));
  EXPECT_EQ(echo.size(), 1u);
}

// Input arrives at the surface in the engine's terms, as the view translates Qt's events.
TEST(Input, ViewTranslatesPointerWheelAndKeys) {
  engine::testing::Harness h({200, 100});
  struct Recorder final : engine::Surface {
    std::vector<std::string> log;
    void paint(engine::Canvas&, engine::Size) override {}
    void pointer(const engine::PointerEvent& e) override {
      // Kinds are logged as numbers: a click gives 0 and then 1, both with b1, and a move without
      // a button gives 2 and b0.
      log.push_back("pointer " + std::to_string(int(e.kind)) + " " +
                    std::to_string(int(e.position.x)) + "," + std::to_string(int(e.position.y)) +
                    " b" + std::to_string(e.buttons));
    }
    void wheel(const engine::WheelEvent& e) override {
      log.push_back("wheel " + std::to_string(int(e.dy)));
    }
    void key(const engine::KeyEvent& e) override {
      log.push_back(std::string("key ") + (e.down ? "down " : "up ") + std::to_string(e.key) + " " +
                    e.text + " m" + std::to_string(e.modifiers));
    }
  } recorder;
  h.runtime().setSurface(&recorder);
  h.click({30, 40});
  h.sendPointer({engine::PointerEvent::Kind::kMove, {31, 41}, 0});
  h.sendWheel({{10, 10}, 0, 24});
  h.sendKey({true, engine::KeyEvent::kEscape, "", 2});
  h.sendKey({true, 'A', "A", 1});
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"pointer 0 30,40 b1", "pointer 1 30,40 b1",
                                                    "pointer 2 31,41 b0", "wheel 24",
                                                    "key down 16777216  m2", "key down 65 A m1"}));
  // The recorder is destroyed before h, which was declared first, so it's detached while it still
  // exists.
  h.runtime().setSurface(nullptr);
}

TEST(Input, ResizeTellsTheSurfaceItsNewSize) {
  engine::testing::Harness h({200, 100});
  struct Sizes final : engine::Surface {
    engine::Size last;
    void paint(engine::Canvas&, engine::Size) override {}
    void resized(engine::Size s, double) override { last = s; }
  } sizes;
  h.runtime().setSurface(&sizes);
  h.resize({320, 240});
  // The view starts 200 wide, so a width of 320 can only come from the resize.
  ASSERT_TRUE(h.runUntil([&] { return sizes.last.width == 320; }, 2s));
  EXPECT_EQ(sizes.last.height, 240);
  EXPECT_EQ(h.runtime().viewSize().width, 320);
  h.runtime().setSurface(nullptr);
}

}  // namespace
