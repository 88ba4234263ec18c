// The home page's state against a real local HTTP server and real /bin/sh scripts in a
// runtime folder named by the preference.
#include "launcher/ui/home_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"
#include "launcher/ui/home_page.h"
#include "tests/support/launcher_suite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::CloseChoice;
using launcher::HomeAction;
using launcher::HomeState;

// Runs HomeState against a Python server and shell scripts that live in one folder shared by the
// whole suite. A test picks the server's answer through the mode file and the script's behaviour
// through native.sh, then starts a check or a verb and turns the harness's loop until the
// completion callback comes. What the state asks of its window lands in the fixture's counters and
// strings, where the test reads it.
class HomeStateTest : public ::testing::Test {
 protected:
  // The order matters: the server is handed the path of the mode file, so the folder and a first
  // mode exist before it starts. The process id in the folder's name keeps parallel runs apart.
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("home-" + std::to_string(::getpid()));
    launcher_test::useOwnHome(base_);
    fs::create_directories(base_ / "runtime");
    setMode("503");
    server_ = new launcher_test::PythonServer;
    ASSERT_TRUE(server_->start(HEALTH_SERVER_PY, {(base_ / "mode").string()}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(base_);
  }
  // The temporary stream closes at the end of the statement, so the new mode is on disk before the
  // next request goes out.
  static void setMode(const std::string& mode) { std::ofstream(base_ / "mode") << mode; }

  void SetUp() override {
    engine::setPreference(launcher::Paths::kRuntimePreference, (base_ / "runtime").string());
    // The folder outlives each test, so a script left by an earlier one is removed. The mode is
    // not reset, so a test that depends on it sets it.
    fs::remove(base_ / "runtime" / "native.sh");
    settings_.healthURL = server_->url() + "/health";
    settings_.connectLimit = 500ms;
    settings_.responseLimit = 500ms;
  }

  void writeScript(const std::string& body) {
    std::ofstream(base_ / "runtime" / "native.sh") << "#!/bin/sh\n" << body << "\n";
  }

  // The callbacks hold the fixture's address, so a HomeState built with them must not outlive the
  // test. askClose only stores the answer function, which lets a test choose when and how to
  // reply.
  HomeState::Effects effects() {
    return {.redraw = [this] { ++redraws_; },
            .destroyWindow = [this] { ++destroyed_; },
            .askClose =
                [this](std::function<void(CloseChoice)> answer) {
                  ++asked_;
                  answer_ = std::move(answer);
                },
            .openURL = [this](const std::string& url) { opened_ = url; },
            .showUpdateDialog = {},
            .showNotice = {}};
  }

  // False means the callback did not come within 5 s, ten times the 500 ms response limit.
  bool refreshed(HomeState& s) {
    bool done = false;
    s.refresh([&] { done = true; });
    return harness_.runUntil([&] { return done; }, 5s);
  }

  static inline fs::path base_;
  static inline launcher_test::PythonServer* server_ = nullptr;
  engine::testing::Harness harness_;
  HomeState::Settings settings_;
  // These start at zero for each test, since gtest builds a new fixture; a test that loops over
  // cases resets them itself.
  int redraws_ = 0, destroyed_ = 0, asked_ = 0;
  std::function<void(CloseChoice)> answer_;
  std::string opened_;
};

TEST_F(HomeStateTest, ReadyOnlyWhenHealthAnswers200) {
  HomeState s(effects(), settings_);
  EXPECT_FALSE(s.ready());
  for (auto b : {HomeAction::kStart, HomeAction::kStop, HomeAction::kBackup, HomeAction::kUpgrade,
                 HomeAction::kRefresh}) {
    EXPECT_TRUE(s.enabled(b));
  }
  EXPECT_FALSE(s.enabled(HomeAction::kOpenConsole));

  struct Case {
    const char* mode;
    bool ready;
  };
  // Readiness has to fall as well as rise: "503" and "hang" each follow a "200", so a stale true
  // would show.
  for (const auto& tc :
       {Case{"200", true}, Case{"503", false}, Case{"200", true}, Case{"hang", false}}) {
    SCOPED_TRACE(tc.mode);
    setMode(tc.mode);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(refreshed(s));
    EXPECT_EQ(s.ready(), tc.ready);
    EXPECT_EQ(s.enabled(HomeAction::kOpenConsole), tc.ready);
    // A server that never answers is given up after the response limit, not held for long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The last case left the console button off, so a good check comes before the press.
  setMode("200");
  ASSERT_TRUE(refreshed(s));
  s.press(HomeAction::kOpenConsole);
  EXPECT_EQ(opened_, launcher::kConsoleURL);
}

TEST_F(HomeStateTest, NothingListeningIsNotReady) {
  // A refused connection, unlike the "hang" mode, where the server accepts but stays silent.
  settings_.healthURL = "http://127.0.0.1:1/health";
  HomeState s(effects(), settings_);
  ASSERT_TRUE(refreshed(s));
  EXPECT_FALSE(s.ready());
}

TEST_F(HomeStateTest, ScriptVerbsLogTheirOutputAndKeepTheButtonsOffMeanwhile) {
  // The sleep holds the script open while the buttons are checked, and the blanks after "done"
  // must be gone from the log. With EXIT unset the script ends with 0.
  writeScript("echo \"got $1 $2\"; sleep 0.5; echo 'done  '; exit ${EXIT:-0}");
  setMode("200");
  HomeState s(effects(), settings_);
  bool done = false;
  s.run("start", [&] { done = true; });
  // Checked before the loop turns, so run() itself must set the busy state.
  EXPECT_TRUE(s.busy());
  for (auto b : {HomeAction::kStart, HomeAction::kStop, HomeAction::kBackup, HomeAction::kUpgrade,
                 HomeAction::kRefresh}) {
    EXPECT_FALSE(s.enabled(b));
  }
  ASSERT_TRUE(harness_.runUntil([&] { return done; }, 10s));
  EXPECT_FALSE(s.busy());
  EXPECT_TRUE(s.ready()) << "a health check follows the script";
  std::vector<std::string> log(s.log().begin(), s.log().end());
  EXPECT_EQ(log, (std::vector<std::string>{"native.sh start", "got start -DataDir", "done"}));

  writeScript("echo failing; exit 2");
  done = false;
  s.run("backup", [&] { done = true; });
  ASSERT_TRUE(harness_.runUntil([&] { return done; }, 10s));
  // A failing script still completes; its exit code comes after its own output, while the
  // successful run above logged no code.
  EXPECT_EQ(s.log().back(), "退出码 2");
}

TEST_F(HomeStateTest, AMissingScriptIsLogged) {
  HomeState s(effects(), settings_);
  bool done = false;
  s.run("stop", [&] { done = true; });
  ASSERT_TRUE(harness_.runUntil([&] { return done; }, 10s));
  ASSERT_EQ(s.log().size(), 1u);
  EXPECT_EQ(s.log().front(), "找不到 " + (base_ / "runtime" / "native.sh").string());
  EXPECT_FALSE(s.busy());
}

TEST_F(HomeStateTest, TheLogKeepsTheLast200Lines) {
  HomeState s(effects(), settings_);
  for (int i = 1; i <= 201; ++i) s.append("line " + std::to_string(i));
  ASSERT_EQ(s.log().size(), 200u);
  EXPECT_EQ(s.log().front(), "line 2");
  EXPECT_EQ(s.log().back(), "line 201");
}

TEST_F(HomeStateTest, CloseDecision) {
  // Not ready by the last check: the window goes at once.
  {
    HomeState s(effects(), settings_);
    s.onWindowClose();
    EXPECT_EQ(destroyed_, 1);
    EXPECT_EQ(asked_, 0);
  }
  setMode("200");
  writeScript("echo stopping");
  struct Case {
    CloseChoice choice;
    int destroyed;
    bool stopped;
  };
  for (const auto& tc :
       {Case{CloseChoice::kCancel, 0, false}, Case{CloseChoice::kShellOnly, 1, false},
        Case{CloseChoice::kStopAndQuit, 1, true}}) {
    // The fixture spans all three cases, so counts from the previous one would leak in.
    destroyed_ = asked_ = 0;
    HomeState s(effects(), settings_);
    ASSERT_TRUE(refreshed(s));
    ASSERT_TRUE(s.ready());
    s.onWindowClose();
    ASSERT_EQ(asked_, 1);
    answer_(tc.choice);
    // For kCancel nothing should happen, so the wait runs its full 500 ms to give a wrong close
    // time to show. Stopping runs a script first and gets up to 10 s.
    harness_.runUntil([&] { return destroyed_ > 0; }, tc.destroyed ? 10s : 500ms);
    EXPECT_EQ(destroyed_, tc.destroyed);
    bool stopped = !s.log().empty() && s.log().front() == "native.sh stop";
    EXPECT_EQ(stopped, tc.stopped);
  }
}

// The page drawn at its real size: the status dot in the scheme's warning colour, then its
// success colour once /health answers 200, at the pixel where the page put it; the button for
// the console follows. The version chip is drawn on the scheme's container colour.
TEST_F(HomeStateTest, ThePageShowsTheStatusAtItsDot) {
  launcher::ui::HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  struct Case {
    const char* mode;
    engine::Color dot;
  };
  const auto& scheme = page.scheme();
  // With equal colours the pixel checks below could not tell the two states apart.
  ASSERT_NE(scheme.success, scheme.warning);
  for (const auto& tc : {Case{"503", scheme.warning}, Case{"200", scheme.success}}) {
    SCOPED_TRACE(tc.mode);
    setMode(tc.mode);
    ASSERT_TRUE(refreshed(page.state()));
    auto image = harness_.runtime().render(1);
    auto at = page.statusDot().center();
    EXPECT_EQ(image.pixel(int(at.x), int(at.y)), tc.dot);
    const auto& chip = page.versionChip().rect();
    EXPECT_EQ(page.versionChip().label(), "v" + launcher::AppConfig::version());
    EXPECT_EQ(image.pixel(int(chip.x + 3), int(chip.y + chip.height / 2)),
              scheme.surfaceContainerLow);
    // The std::string makes this compare the text rather than two pointers.
    EXPECT_EQ(page.button(HomeAction::kOpenConsole).enabled(), tc.mode == std::string("200"));
    image.savePng(fs::path(::testing::TempDir()) / ("home-" + std::string(tc.mode) + ".png"));
  }
  // The page is a local and dies before the harness, so the runtime must let go of it first.
  harness_.runtime().setSurface(nullptr);
}

}  // namespace
