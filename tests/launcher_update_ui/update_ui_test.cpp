// The update dialog and the home page's two update checks, drawn offscreen against a local
// update server whose answers each test sets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/core/paths.h"
#include "launcher/ui/home_page.h"
#include "launcher/ui/home_state.h"
#include "launcher/ui/update_dialog.h"
#include "launcher/ui/widgets.h"
#include "tests/support/launcher_suite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::AppUpdateInfo;
using launcher::HomeState;
using launcher::ui::HomePage;
using launcher::ui::UpdateDialog;
using nlohmann::json;

// Preference key under which "稍后" leaves the version put off. The tests seed and read it directly,
// so it has to stay the same as the key the launcher uses.
constexpr const char* kSkipped = "tarnwick_update_skipped";

// A canvas that keeps the texts drawn on it, with their colours.
class TextRecorder : public engine::Canvas {
 public:
  // Owns its string, so a recorder can be kept and searched after the paint that filled it.
  struct Text {
    std::string text;
    engine::Color color;
  };
  std::vector<Text> texts;

  // Matches the whole string, not a part of it, and gives the first match or null. The pointer
  // goes into texts, so a further drawText() may invalidate it.
  const Text* find(const std::string& text) const {
    for (const auto& t : texts) {
      if (t.text == text) return &t;
    }
    return nullptr;
  }
  bool has(const std::string& text) const { return find(text) != nullptr; }

  // Shapes, transforms and clips are dropped. A text therefore counts as present wherever it was
  // drawn, even outside the clip or under the scrim; what is really visible is checked on rendered
  // pixels instead.
  void save() override {}
  void restore() override {}
  void translate(double, double) override {}
  void scale(double, double) override {}
  void clipRect(const engine::Rect&) override {}
  void fillRect(const engine::Rect&, engine::Color) override {}
  void fillRoundRect(const engine::Rect&, double, engine::Color) override {}
  void strokeRoundRect(const engine::Rect&, double, engine::Color, double) override {}
  void fillPath(const engine::Path&, engine::Color) override {}
  void strokePath(const engine::Path&, engine::Color, double, engine::Cap) override {}
  void fillCircle(engine::Point, double, engine::Color) override {}
  void drawText(std::string_view text, engine::Point, const engine::TextStyle& style) override {
    texts.push_back({std::string(text), style.color});
  }
};

engine::Point center(const engine::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

class UpdateUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs on one machine out of each other's control, request and
    // preference files.
    base_ = fs::temp_directory_path() / ("update-ui-" + std::to_string(::getpid()));
    launcher_test::useOwnHome(base_);
    fs::create_directories(base_ / "runtime");
    server_ = new launcher_test::PythonServer;
    // The two paths are how the tests and the server talk: serve() writes the control file and
    // downloads() reads the request log. Neither file has been written here yet, so a test calls
    // serve() before its first check.
    ASSERT_TRUE(server_->start(UPDATE_SERVER_PY,
                               {(base_ / "control").string(), (base_ / "requests").string()}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(base_);
  }

  void SetUp() override {
    // No deployment script in the runtime folder: the quiet stop before an install is a no-op.
    engine::setPreference(launcher::Paths::kRuntimePreference, (base_ / "runtime").string());
    // Preferences outlive a test, so a version put off in one would silence the check in the next.
    engine::removePreference(kSkipped);
    engine::removePreference("tarnwick_update_cache_meta");
    fs::remove_all(base_ / "tmp");
    fs::create_directories(base_ / "tmp");
    auto& u = settings_.update;
    u.baseURL = server_->url();
    // Short enough that a check left without an answer fails after about 2 s, inside the 5 s the
    // tests wait for it.
    u.checkConnectLimit = u.checkReceiveLimit = 2s;
    u.downloadConnectLimit = u.downloadReceiveLimit = 5s;
    u.installDelay = 50ms;
    u.tempDir = base_ / "tmp";
    u.startDetached =
        [this](const engine::ProcessOptions& options) -> std::expected<void, std::string> {
      // Recorded before the error is looked at, so started_ also counts attempts that were made to
      // fail.
      started_.push_back(options);
      if (!startError_.empty()) return std::unexpected(startError_);
      return {};
    };
    // Counts instead of ending the process. A test waits for exits_ to rise to know that the
    // installation went through.
    u.exit = [this] { ++exits_; };
    payload_ = base_ / "payload.exe";
    std::string bytes(64 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 16384 at which the stalled
    // download stops: byte 0 is 0, but byte 16384 is 232, so the resumed part differs from the
    // file's beginning.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
    // The temporary stream closes at the end of the statement, so the payload is complete on disk
    // before a server answer can name it.
    std::ofstream(payload_, std::ios::binary) << bytes;
  }

  // The server's answers from now on; the requests it saw are counted from here.
  void serve(json control) {
    // Added to whatever the test passes in, so that a test names only the answer it cares about.
    control["file"] = payload_.string();
    std::ofstream(base_ / "control.tmp") << control.dump();
    // Written aside and renamed over the old file, so the server finds either the old answers or
    // the new ones, never half a file.
    fs::rename(base_ / "control.tmp", base_ / "control");
    std::ofstream(base_ / "requests", std::ios::trunc);
  }
  // The installer's requests since the last serve(): "GET", or "GET bytes=N-" when ranged.
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    std::ifstream in(base_ / "requests");
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a line the server is still writing parses to a discarded value, which
      // is not an object and is skipped.
      auto r = json::parse(line, nullptr, false);
      if (!r.is_object() || r["method"] != "GET" ||
          !r["path"].get<std::string>().starts_with("/files/"))
        continue;
      out.push_back(r["range"].is_string() ? "GET " + r["range"].get<std::string>() : "GET");
    }
    return out;
  }
  static json answer(json body, int status = 200) {
    return {{"check", {{"status", status}, {"body", std::move(body)}}}};
  }
  // A complete, unforced offer of 1.2.0 to a 1.0.3 launcher, with the given fields laid over it.
  static json offer(json fields = json::object()) {
    json o = {{"update_available", true},
              {"latest", "1.2.0"},
              {"current", "1.0.3"},
              {"url", "/files/setup.exe"}};
    // update() replaces whole top-level keys, and a null is stored as null rather than removing
    // the key: {"current", null} yields an offer whose current version is null.
    o.update(fields);
    return o;
  }

  // Paints the page straight into a recorder at the runtime's own view size, so the layout is that
  // of a real frame.
  TextRecorder drawn(HomePage& page) {
    TextRecorder recorder;
    page.paint(recorder, harness_.runtime().viewSize());
    return recorder;
  }
  // The manual check run from the page's button until its dialog shows.
  bool offered(HomePage& page) {
    press(page.button(launcher::HomeAction::kUpgrade));
    // Checked before any event runs: the press itself has to make the page busy, not the answer
    // that comes later.
    if (!page.state().busy()) return false;
    if (!harness_.runUntil([&] { return page.updateDialog() != nullptr; }, 5s)) return false;
    harness_.runtime().render(1);  // lays the dialog out for the clicks
    return true;
  }
  static engine::KeyEvent keyDown(int key) {
    engine::KeyEvent e;
    e.key = key;
    return e;
  }
  void press(const launcher::ui::Button& button) {
    // The rectangle is read after this render. Without a layout first, a button that has just
    // appeared would be clicked where it was not yet placed.
    harness_.runtime().render(1);
    harness_.click(center(button.rect()));
  }

  static inline fs::path base_;
  // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(), so all
  // tests share one server and differ by what they serve().
  static inline launcher_test::PythonServer* server_ = nullptr;
  engine::testing::Harness harness_;
  HomeState::Settings settings_;
  fs::path payload_;
  std::vector<engine::ProcessOptions> started_;
  // Non-empty makes startDetached fail with this text.
  std::string startError_;
  int exits_ = 0;
};

// What the dialog shows for an offer, and whether a click beside it closes it.
TEST_F(UpdateUiTest, TheOfferAsShown) {
  struct Case {
    const char* name;
    json fields;
    const char* versions;
    bool forced;
  };
  // Two ways lead to a forced offer: the force flag, and a current version below min_supported,
  // here 1.0.3 against 1.1.0 with no flag set. A null current version is shown as "?".
  const Case cases[] = {
      {"notes", {{"notes", "修复了若干问题"}}, "当前 1.0.3 → 最新 1.2.0", false},
      {"no current", {{"current", nullptr}}, "当前 ? → 最新 1.2.0", false},
      {"force", {{"force", true}, {"notes", "修复了若干问题"}}, "当前 1.0.3 → 最新 1.2.0", true},
      {"below the minimum", {{"min_supported", "1.1.0"}}, "当前 1.0.3 → 最新 1.2.0", true},
  };
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(answer(offer(tc.fields)));
    HomePage page(settings_);
    harness_.runtime().setSurface(&page);
    ASSERT_TRUE(offered(page));
    auto& dialog = *page.updateDialog();
    EXPECT_TRUE(page.state().busy());

    auto texts = drawn(page);
    EXPECT_TRUE(texts.has(UpdateDialog::kTitle));
    EXPECT_TRUE(texts.has(tc.versions));
    // Works because the cases that have notes all use this one text.
    EXPECT_EQ(texts.has("修复了若干问题"), tc.fields.contains("notes"));
    auto* warning = texts.find(UpdateDialog::kForced);
    // Fatal on a mismatch, so the colour below is compared just when a warning is both expected
    // and drawn.
    ASSERT_EQ(warning != nullptr, tc.forced);
    if (warning) {
      EXPECT_EQ(warning->color, UpdateDialog::kWarning);
    }
    EXPECT_EQ(texts.has(UpdateDialog::kLater), !tc.forced);
    EXPECT_TRUE(texts.has(UpdateDialog::kInstall));
    EXPECT_FALSE(texts.has("正在下载…"));

    // Drawn: the page darkened by the scrim outside the dialog, the install button filled.
    auto image = harness_.runtime().render(1);
    // The bottom left corner lies outside the dialog. Any colour but the plain surface shows that
    // the scrim covers it.
    EXPECT_NE(image.pixel(2, image.height - 2), scheme.surface);
    auto install = dialog.installButton().rect();
    // Six pixels in from the left edge at mid height: inside the button, where rounded corners do
    // not cut in.
    EXPECT_EQ(image.pixel(int(install.x + 6), int(center(install).y)), scheme.primary);
    image.savePng(fs::path(::testing::TempDir()) / ("update-" + std::string(tc.name) + ".png"));

    // Escape, and then a press beside it, dismiss all but a forced offer.
    harness_.sendKey(keyDown(engine::KeyEvent::kEscape));
    harness_.runFor(200ms);
    EXPECT_EQ(page.updateDialog() == nullptr, !tc.forced) << "Escape";
    harness_.click({4, 4});
    harness_.runFor(200ms);
    EXPECT_EQ(page.updateDialog() == nullptr, !tc.forced);
    EXPECT_EQ(page.state().busy(), tc.forced) << "the manual check ends when the dialog closes";
    EXPECT_FALSE(engine::preference(kSkipped)) << "dismissing skips nothing";
    // The runtime was given a plain pointer to the page, so it is taken back before the page
    // leaves its scope.
    harness_.runtime().setSurface(nullptr);
  }
}

// "稍后" puts the version off for the checks at start, not for a newer one nor by hand.
TEST_F(UpdateUiTest, LaterPutsTheVersionOffForTheSilentCheck) {
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  // Runs one check at start to its end and tells whether a dialog is open. The extra 100 ms after
  // the callback give a dialog that should not appear the time to do so.
  auto silent = [&] {
    bool done = false;
    page.state().checkUpdateSilent([&] { done = true; });
    EXPECT_TRUE(harness_.runUntil([&] { return done; }, 5s));
    harness_.runFor(100ms);
    return page.updateDialog() != nullptr;
  };
  serve(answer(offer()));
  ASSERT_TRUE(silent());
  press(page.updateDialog()->laterButton());
  ASSERT_TRUE(harness_.runUntil([&] { return page.updateDialog() == nullptr; }, 2s));
  EXPECT_EQ(engine::preference(kSkipped), "1.2.0");

  // Same server answer as before; the stored 1.2.0 alone now keeps the dialog away.
  EXPECT_FALSE(silent());
  serve(answer(offer({{"force", true}})));
  EXPECT_TRUE(silent()) << "a forced offer is shown although put off";
  ASSERT_NE(page.updateDialog(), nullptr);
  EXPECT_FALSE(page.updateDialog()->laterShown());
  harness_.runtime().setSurface(nullptr);
}

TEST_F(UpdateUiTest, LaterThenANewerVersionAndTheManualCheck) {
  // Seeded directly rather than by pressing "稍后", so this test does not depend on that button.
  engine::setPreference(kSkipped, "1.2.0");
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  serve(answer(offer({{"latest", "1.3.0"}})));
  bool done = false;
  page.state().checkUpdateSilent([&] { done = true; });
  ASSERT_TRUE(harness_.runUntil([&] { return done && page.updateDialog(); }, 5s));
  // Closes the 1.3.0 offer by a click beside it, which leaves the preference at 1.2.0. The version
  // offered next is thus still the one put off.
  harness_.click({4, 4});
  ASSERT_TRUE(harness_.runUntil([&] { return page.updateDialog() == nullptr; }, 2s));

  serve(answer(offer()));
  ASSERT_TRUE(offered(page)) << "asked by hand, the version put off is offered again";
  EXPECT_EQ(page.updateDialog()->info().latest, "1.2.0");
  harness_.runtime().setSurface(nullptr);
}

// The check at start shows the dialog only for an offer it should show, and starts its
// download meanwhile; it logs nothing.
TEST_F(UpdateUiTest, TheSilentCheckPromptsOnlyForAnOfferToShow) {
  struct Case {
    const char* name;
    json server;
    // Null means that no version has been put off.
    const char* skipped;
    bool prompts;
  };
  // The refusals are told apart one by one: the 500 carries a perfectly good offer, and "ok false"
  // still says update_available, so neither body nor flag may be believed alone. "older skipped"
  // shows that putting off 1.1.0 does not cover 1.2.0.
  const Case cases[] = {
      {"offer", answer(offer()), nullptr, true},
      {"skipped", answer(offer()), "1.2.0", false},
      {"skipped but forced", answer(offer({{"force", true}})), "1.2.0", true},
      {"older skipped", answer(offer()), "1.1.0", true},
      {"no url", answer(offer({{"url", ""}})), nullptr, false},
      {"up to date", answer({{"update_available", false}, {"latest", "1.0.3"}}), nullptr, false},
      {"ok false", answer(offer({{"ok", false}})), nullptr, false},
      {"server error", answer(offer(), 500), nullptr, false},
      {"not an object", {{"check", {{"raw", "[1]"}}}}, nullptr, false},
      {"no answer", {{"check", {{"stall", true}}}}, nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.server);
    if (tc.skipped) {
      engine::setPreference(kSkipped, tc.skipped);
    } else {
      engine::removePreference(kSkipped);
    }
    // Nothing cached from the case before.
    engine::removePreference("tarnwick_update_cache_meta");
    fs::remove_all(base_ / "tmp" / "tarnwick_updates");
    int shown = 0;
    HomeState::Effects effects;
    // The closing callback is ignored on purpose: the silent check must end and leave the state
    // idle without it.
    effects.showUpdateDialog = [&](const AppUpdateInfo& info, std::function<void()>) {
      ++shown;
      EXPECT_EQ(info.latest, "1.2.0");
    };
    // Any notice at all fails the case, which holds the check to silence even when the server
    // errs.
    effects.showNotice = [](const std::string& text) { ADD_FAILURE() << text; };
    HomeState state(effects, settings_);
    bool done = false;
    state.checkUpdateSilent([&] { done = true; });
    ASSERT_TRUE(harness_.runUntil([&] { return done; }, 5s));
    EXPECT_EQ(shown, tc.prompts ? 1 : 0);
    if (tc.prompts) {
      // The download starts on its own time after the dialog, so it is waited for; that none
      // starts can just be watched for a while, as below.
      EXPECT_TRUE(harness_.runUntil([&] { return !downloads().empty(); }, 5s))
          << "the offer downloads in the background while it is shown";
    } else {
      harness_.runFor(200ms);
      EXPECT_TRUE(downloads().empty());
    }
    EXPECT_TRUE(state.log().empty());
    EXPECT_FALSE(state.busy());
  }
}

// "升级程序": its log lines, its notice, the dialog for any offer, and busy until it ends.
TEST_F(UpdateUiTest, TheManualCheckTellsItsOutcome) {
  // The server's address differs from run to run, so the expected texts are put together here
  // instead of being constants.
  const std::string base = settings_.update.baseURL;
  const std::string unreachable = "暂时无法检查更新，请确认能访问 " + base;
  const std::string unreachableNotice = "暂时无法检查更新（" + base + "）";
  struct Case {
    const char* name;
    json server;
    // The lines after the opening "检查更新…" line, which is the same for all cases and added below.
    std::vector<std::string> log;
    std::string notice;
    bool dialog;
  };
  // An offer without a url still opens the dialog here, whereas the silent check drops it.
  const Case cases[] = {
      {"server error", answer(offer(), 502), {unreachable}, unreachableNotice, false},
      {"ok false", answer({{"ok", false}}), {unreachable}, unreachableNotice, false},
      {"up to date",
       answer({{"update_available", false}, {"latest", "1.0.3"}}),
       {"已是最新版本 1.0.3"},
       "已是最新版本 1.0.3",
       false},
      {"offer", answer(offer()), {"发现新版本 1.2.0"}, "", true},
      {"offer without url", answer(offer({{"url", ""}})), {"发现新版本 1.2.0"}, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.server);
    std::vector<std::string> notices;
    // Empty until a dialog is asked for, so it serves both as the sign that one was shown and as
    // the means to close it.
    std::function<void()> close;
    HomeState::Effects effects;
    effects.showUpdateDialog = [&](const AppUpdateInfo&, std::function<void()> closed) {
      close = closed;
    };
    effects.showNotice = [&](const std::string& text) { notices.push_back(text); };
    HomeState state(effects, settings_);
    bool done = false;
    state.checkUpdateManual([&] { done = true; });
    EXPECT_TRUE(state.busy());
    EXPECT_FALSE(state.enabled(launcher::HomeAction::kUpgrade));
    // Either end will do: a check without an offer finishes by itself, one with an offer waits for
    // close().
    ASSERT_TRUE(harness_.runUntil([&] { return done || close; }, 5s));
    if (tc.dialog) {
      harness_.runFor(200ms);
      EXPECT_TRUE(state.busy()) << "busy until the dialog closes";
      EXPECT_TRUE(downloads().empty()) << "nothing downloads before the user says so";
      close();
    }
    ASSERT_TRUE(harness_.runUntil([&] { return done; }, 5s));
    EXPECT_FALSE(state.busy());
    std::vector<std::string> log(state.log().begin(), state.log().end());
    std::vector<std::string> expected{"检查更新… " + base};
    expected.insert(expected.end(), tc.log.begin(), tc.log.end());
    EXPECT_EQ(log, expected);
    EXPECT_EQ(notices.empty() ? "" : notices.front(), tc.notice);
    // With at most one notice, comparing the first one above covers them all.
    EXPECT_LE(notices.size(), 1u);
  }
}

// "立即更新" with the installer's size known: the share under the bar; a download that stops
// midway fails in the dialog, and the second press resumes it and installs.
TEST_F(UpdateUiTest, TheDownloadShowsItsShareAndResumes) {
  // Set before the page is built from the settings. With the fixture's 5 s, the stalled transfer
  // might not fail within the 5 s waited for the error below.
  settings_.update.downloadReceiveLimit = 1s;
  serve(answer(offer()));
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  ASSERT_TRUE(offered(page));
  auto& dialog = *page.updateDialog();
  // A quarter of the installer, then nothing.
  serve({{"check", {{"body", offer()}}}, {"mode", "stall"}, {"after", 16384}});
  press(dialog.installButton());
  EXPECT_TRUE(dialog.downloading());
  // Progress has no value until a share can be worked out, so its presence marks the first bytes
  // counted against a known size.
  ASSERT_TRUE(harness_.runUntil([&] { return dialog.progress().has_value(); }, 5s));
  EXPECT_DOUBLE_EQ(*dialog.progress(), 0.25);
  auto texts = drawn(page);
  EXPECT_TRUE(texts.has("已下载 25%"));
  EXPECT_FALSE(texts.has(UpdateDialog::kLater)) << "no putting off while it downloads";
  EXPECT_EQ(dialog.progressBar().fraction(), 0.25);
  EXPECT_FALSE(dialog.progressBar().animating());
  EXPECT_FALSE(dialog.installButton().enabled());
  auto image = harness_.runtime().render(1);
  image.savePng(fs::path(::testing::TempDir()) / "update-download.png");
  // The bar: the primary colour over its first quarter, the track after it.
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  auto bar = dialog.progressBar().rect();
  int y = int(bar.y + bar.height / 2);
  // At 0.2 of the width the sample is left of the 0.25 boundary, and at 0.5 well past it, so small
  // rounding does not matter.
  EXPECT_EQ(image.pixel(int(bar.x + bar.width * 0.2), y), scheme.primary);
  EXPECT_EQ(image.pixel(int(bar.x + bar.width * 0.5), y), scheme.secondaryContainer);

  ASSERT_TRUE(harness_.runUntil([&] { return dialog.error().has_value(); }, 5s));
  EXPECT_EQ(*dialog.error(), UpdateDialog::kDownloadFailed);
  EXPECT_FALSE(dialog.downloading());
  EXPECT_TRUE(drawn(page).has(UpdateDialog::kLater));
  EXPECT_EQ(exits_, 0);

  // The second time from the keyboard: Return presses "立即更新".
  serve(answer(offer()));
  harness_.sendKey(keyDown(engine::KeyEvent::kReturn));
  ASSERT_TRUE(harness_.runUntil([&] { return exits_ > 0; }, 10s));
  EXPECT_EQ(downloads(), std::vector<std::string>{"GET bytes=16384-"});
  ASSERT_EQ(started_.size(), 1u);
  // The 16384 bytes kept and the 49152 fetched now add up to the payload's 65536.
  EXPECT_EQ(fs::file_size(started_[0].program), fs::file_size(payload_));
  harness_.runtime().setSurface(nullptr);
}

// No size anywhere: "正在下载…" under a moving bar until the end, never a share.
TEST_F(UpdateUiTest, ADownloadOfUnknownSizeStaysIndeterminate) {
  serve(answer(offer()));
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  ASSERT_TRUE(offered(page));
  auto& dialog = *page.updateDialog();
  serve({{"check", {{"body", offer()}}}, {"mode", "no_length"}});
  press(dialog.installButton());
  auto texts = drawn(page);
  EXPECT_TRUE(texts.has("正在下载…"));
  EXPECT_FALSE(dialog.progressBar().fraction());
  bool everKnown = false;
  ASSERT_TRUE(harness_.runUntil(
      [&] {
        // Looked at on each poll and never reset, so a share that showed up briefly and went again
        // is still caught.
        everKnown = everKnown || dialog.progress().has_value();
        return exits_ > 0;
      },
      10s));
  EXPECT_FALSE(everKnown);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(fs::file_size(started_[0].program), fs::file_size(payload_));
  harness_.runtime().setSurface(nullptr);
}

// The moving segment asks for frames only while it is painted; one slow frame does not stop it.
TEST_F(UpdateUiTest, TheIndeterminateBarAnimatesWhilePainted) {
  launcher::ui::ProgressBar bar;
  // 300 wide, so that a share of 0.5 gives the segment of 150 checked at the end.
  bar.setRect({10, 10, 300, 4});
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  TextRecorder canvas;
  bar.paint(canvas, scheme);
  EXPECT_TRUE(bar.animating());
  auto before = bar.indicator();
  harness_.runFor(40ms);
  EXPECT_TRUE(bar.animating()) << "a frame late is not a bar gone";
  bar.paint(canvas, scheme);
  harness_.runFor(60ms);
  // About 100 ms have passed since the first indicator was read, with a paint in between to keep
  // the bar alive.
  bar.paint(canvas, scheme);
  EXPECT_NE(bar.indicator(), before) << "the segment moves";
  EXPECT_TRUE(bar.animating());
  // No longer painted: the timer stops.
  EXPECT_TRUE(harness_.runUntil([&] { return !bar.animating(); }, 2s));
  // Painted again it starts again, until the share is known.
  bar.paint(canvas, scheme);
  EXPECT_TRUE(bar.animating());
  // A known share stops the animation at once, without another paint.
  bar.setFraction(0.5);
  EXPECT_FALSE(bar.animating());
  EXPECT_EQ(bar.indicator(), std::make_pair(0.0, 150.0));
}

// A failed attempt leaves the dialog open with its error; pressing again installs.
TEST_F(UpdateUiTest, AFailedInstallStaysInTheDialogAndCanBeRetried) {
  struct Case {
    const char* name;
    json server;
    const char* startError;
    const char* shown;
    bool retried;  // the cause goes away before a second press
  };
  // The digest is well formed but not the payload's, so the file arrives whole and is then refused
  // with its own message. An installer that cannot be started shows the same text as a failed
  // download.
  const Case cases[] = {
      {"server error",
       {{"check", {{"body", offer()}}}, {"mode", "status"}, {"status", 500}},
       "",
       UpdateDialog::kDownloadFailed,
       true},
      {"nothing listening", answer(offer({{"url", "http://127.0.0.1:1/setup.exe"}})), "",
       UpdateDialog::kDownloadFailed, false},
      {"digest", answer(offer({{"sha256", std::string(64, 'a')}})), "", UpdateDialog::kDigestFailed,
       false},
      {"installer does not start", answer(offer()), "cannot start", UpdateDialog::kDownloadFailed,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp() ran once for the whole table, so what a case leaves behind is cleared here; a file
    // left from the case before could otherwise be resumed or reused.
    started_.clear();
    exits_ = 0;
    startError_ = tc.startError;
    fs::remove_all(base_ / "tmp" / "tarnwick_updates");
    serve(tc.server);
    HomePage page(settings_);
    harness_.runtime().setSurface(&page);
    ASSERT_TRUE(offered(page));
    auto& dialog = *page.updateDialog();
    press(dialog.installButton());
    ASSERT_TRUE(harness_.runUntil([&] { return dialog.error().has_value(); }, 10s));
    EXPECT_EQ(*dialog.error(), tc.shown);
    EXPECT_FALSE(dialog.downloading());
    auto texts = drawn(page);
    auto* error = texts.find(tc.shown);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->color, UpdateDialog::kWarning);
    EXPECT_TRUE(texts.has(UpdateDialog::kLater));
    EXPECT_TRUE(dialog.installButton().enabled());
    EXPECT_EQ(exits_, 0);
    // In these cases the cause, a dead url or a wrong digest, is part of the offer itself.
    if (!tc.retried) {
      harness_.runtime().setSurface(nullptr);
      continue;
    }

    // The cause gone, the second press gets through; the error clears as it starts.
    startError_.clear();
    serve(answer(offer()));
    // Called directly, so the next line sees the state right after the start, before any event
    // could bring a new error.
    dialog.install();
    EXPECT_FALSE(dialog.error().has_value());
    ASSERT_TRUE(harness_.runUntil([&] { return exits_ > 0; }, 10s));
    harness_.runtime().setSurface(nullptr);
  }
}

// The page (and its service) going while the dialog downloads drops what comes later.
TEST_F(UpdateUiTest, ThePageGoesMidDownload) {
  serve(answer(offer()));
  auto page = std::make_unique<HomePage>(settings_);
  harness_.runtime().setSurface(page.get());
  ASSERT_TRUE(offered(*page));
  serve({{"check", {{"body", offer()}}}, {"mode", "stall"}, {"after", 16384}});
  press(page->updateDialog()->installButton());
  ASSERT_TRUE(harness_.runUntil([&] { return page->updateDialog()->progress().has_value(); }, 5s));
  // Order matters: the runtime lets go of the page before the page is destroyed.
  harness_.runtime().setSurface(nullptr);
  page.reset();
  // Far longer than the 50 ms install delay, so a late callback that still led to an installation
  // would show up.
  harness_.runFor(1500ms);
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateUiTest, ANoticeGoesByItself) {
  launcher::ui::Notice notice;
  notice.show("第一条", 300ms);
  // Shown while the first is still up: the new text replaces it rather than queueing behind it.
  notice.show("第二条", 300ms);
  EXPECT_EQ(notice.text(), "第二条");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness_.runUntil([&] { return !notice.shown(); }, 3s));
  // The clock starts after show(), so slightly less than 300 ms may be measured; 250 leaves room
  // for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  // On the page: the manual check's notice drawn at the bottom.
  serve(answer({{"update_available", false}}));
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  press(page.button(launcher::HomeAction::kUpgrade));
  ASSERT_TRUE(harness_.runUntil([&] { return page.notice().shown(); }, 5s));
  EXPECT_TRUE(drawn(page).has("已是最新版本 1.0.3"));
  auto image = harness_.runtime().render(1);
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  auto r = page.notice().rect();
  EXPECT_GT(r.bottom(), image.height - 100);
  // Four pixels in from the corner, where the notice's background shows and not its text.
  EXPECT_EQ(image.pixel(int(r.x + 4), int(r.y + 4)), scheme.inverseSurface);
  harness_.runtime().setSurface(nullptr);
}

}  // namespace
