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
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/core/paths.h"
#include "launcher/ui/home_page.h"
#include "launcher/ui/home_state.h"
#include "launcher/ui/update_dialog.h"
#include "launcher/ui/widgets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::AppUpdateInfo;
using launcher::HomeState;
using launcher::ui::HomePage;
using launcher::ui::UpdateDialog;
using nlohmann::json;

constexpr const char* kSkipped = "tarnwick_update_skipped";

// A canvas that keeps the texts drawn on it, with their colours.
class TextRecorder : public engine::Canvas {
 public:
  struct Text {
    std::string text;
    engine::Color color;
  };
  std::vector<Text> texts;

  const Text* find(const std::string& text) const {
    for (const auto& t : texts) {
      if (t.text == text) return &t;
    }
    return nullptr;
  }
  bool has(const std::string& text) const { return find(text) != nullptr; }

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
    base_ = fs::temp_directory_path() / ("update-ui-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "runtime");
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home" / ".config").c_str(), 1);
    ::setenv("ProgramData", (base_ / "programdata").c_str(), 1);
    std::ofstream(base_ / "server.json") << "{}";
    std::string command =
        "python3 '" UPDATE_SERVER_PY "' '" + (base_ / "server.json").string() + "'";
    server_ = ::popen(command.c_str(), "r");
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(::fscanf(server_, "%d %d", &serverPid_, &port_), 2);
  }
  static void TearDownTestSuite() {
    if (serverPid_ > 0) ::kill(serverPid_, SIGTERM);
    if (server_) ::pclose(server_);
    fs::remove_all(base_);
  }

  void SetUp() override {
    // No deployment script in the runtime folder: the quiet stop before an install is a no-op.
    engine::setPreference(launcher::Paths::kRuntimePreference, (base_ / "runtime").string());
    engine::removePreference(kSkipped);
    fs::remove_all(base_ / "tmp");
    fs::create_directories(base_ / "tmp");
    auto& u = settings_.update;
    u.baseURL = "http://127.0.0.1:" + std::to_string(port_);
    u.checkConnectLimit = u.checkReceiveLimit = 2s;
    u.downloadConnectLimit = u.downloadReceiveLimit = 5s;
    u.installDelay = 50ms;
    u.tempDir = base_ / "tmp";
    u.startDetached =
        [this](const engine::ProcessOptions& options) -> std::expected<void, std::string> {
      started_.push_back(options);
      if (!startError_.empty()) return std::unexpected(startError_);
      return {};
    };
    u.exit = [this] { ++exits_; };
    payload_ = base_ / "payload.exe";
    std::string bytes(64 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
    std::ofstream(payload_, std::ios::binary) << bytes;
  }

  // The server's answers from now on.
  void serve(json settings) {
    settings["payload"] = payload_.string();
    std::ofstream(base_ / "server.json.tmp") << settings.dump();
    fs::rename(base_ / "server.json.tmp", base_ / "server.json");
  }
  static json offer(json fields = json::object()) {
    json o = {{"update_available", true},
              {"latest", "1.2.0"},
              {"current", "1.0.3"},
              {"url", "/files/setup.exe"}};
    o.update(fields);
    return o;
  }

  TextRecorder drawn(HomePage& page) {
    TextRecorder recorder;
    page.paint(recorder, harness_.runtime().viewSize());
    return recorder;
  }
  // The manual check run from the page's button until its dialog shows.
  bool offered(HomePage& page) {
    press(page.button(launcher::Button::kUpgrade));
    if (!page.state().busy()) return false;
    if (!harness_.runUntil([&] { return page.updateDialog() != nullptr; }, 5s)) return false;
    harness_.runtime().render(1);  // lays the dialog out for the clicks
    return true;
  }
  void press(const launcher::ui::Button& button) {
    harness_.runtime().render(1);
    harness_.click(center(button.rect()));
  }

  static inline fs::path base_;
  static inline FILE* server_ = nullptr;
  static inline int serverPid_ = 0;
  static inline int port_ = 0;
  engine::testing::Harness harness_;
  HomeState::Settings settings_;
  fs::path payload_;
  std::vector<engine::ProcessOptions> started_;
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
  const Case cases[] = {
      {"notes", {{"notes", "修复了若干问题"}}, "当前 1.0.3 → 最新 1.2.0", false},
      {"no current", {{"current", nullptr}}, "当前 ? → 最新 1.2.0", false},
      {"force", {{"force", true}, {"notes", "修复了若干问题"}}, "当前 1.0.3 → 最新 1.2.0", true},
      {"below the minimum", {{"min_supported", "1.1.0"}}, "当前 1.0.3 → 最新 1.2.0", true},
  };
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve({{"check", offer(tc.fields)}});
    HomePage page(settings_);
    harness_.runtime().setSurface(&page);
    ASSERT_TRUE(offered(page));
    auto& dialog = *page.updateDialog();
    EXPECT_TRUE(page.state().busy());

    auto texts = drawn(page);
    EXPECT_TRUE(texts.has(UpdateDialog::kTitle));
    EXPECT_TRUE(texts.has(tc.versions));
    EXPECT_EQ(texts.has("修复了若干问题"), tc.fields.contains("notes"));
    auto* warning = texts.find(UpdateDialog::kForced);
    ASSERT_EQ(warning != nullptr, tc.forced);
    if (warning) {
      EXPECT_EQ(warning->color, UpdateDialog::kWarning);
    }
    EXPECT_EQ(texts.has(UpdateDialog::kLater), !tc.forced);
    EXPECT_TRUE(texts.has(UpdateDialog::kInstall));
    EXPECT_FALSE(texts.has("正在下载…"));

    // Drawn: the page darkened by the scrim outside the dialog, the install button filled.
    auto image = harness_.runtime().render(1);
    EXPECT_NE(image.pixel(2, image.height - 2), scheme.surface);
    auto install = dialog.installButton().rect();
    EXPECT_EQ(image.pixel(int(install.x + 6), int(center(install).y)), scheme.primary);
    image.savePng(fs::path(::testing::TempDir()) / ("update-" + std::string(tc.name) + ".png"));

    harness_.click({4, 4});
    harness_.runFor(200ms);
    EXPECT_EQ(page.updateDialog() == nullptr, !tc.forced);
    EXPECT_EQ(page.state().busy(), tc.forced) << "the manual check ends when the dialog closes";
    EXPECT_FALSE(engine::preference(kSkipped)) << "dismissing skips nothing";
    harness_.runtime().setSurface(nullptr);
  }
}

// "稍后" puts the version off for the checks at start, not for a newer one nor by hand.
TEST_F(UpdateUiTest, LaterPutsTheVersionOffForTheSilentCheck) {
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  auto silent = [&] {
    bool done = false;
    page.state().checkUpdateSilent([&] { done = true; });
    EXPECT_TRUE(harness_.runUntil([&] { return done; }, 5s));
    harness_.runFor(100ms);
    return page.updateDialog() != nullptr;
  };
  serve({{"check", offer()}});
  ASSERT_TRUE(silent());
  press(page.updateDialog()->laterButton());
  ASSERT_TRUE(harness_.runUntil([&] { return page.updateDialog() == nullptr; }, 2s));
  EXPECT_EQ(engine::preference(kSkipped), "1.2.0");

  EXPECT_FALSE(silent());
  serve({{"check", offer({{"force", true}})}});
  EXPECT_TRUE(silent()) << "a forced offer is shown although put off";
  ASSERT_NE(page.updateDialog(), nullptr);
  EXPECT_FALSE(page.updateDialog()->laterShown());
  harness_.runtime().setSurface(nullptr);
}

TEST_F(UpdateUiTest, LaterThenANewerVersionAndTheManualCheck) {
  engine::setPreference(kSkipped, "1.2.0");
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  serve({{"check", offer({{"latest", "1.3.0"}})}});
  bool done = false;
  page.state().checkUpdateSilent([&] { done = true; });
  ASSERT_TRUE(harness_.runUntil([&] { return done && page.updateDialog(); }, 5s));
  harness_.click({4, 4});
  ASSERT_TRUE(harness_.runUntil([&] { return page.updateDialog() == nullptr; }, 2s));

  serve({{"check", offer()}});
  ASSERT_TRUE(offered(page)) << "asked by hand, the version put off is offered again";
  EXPECT_EQ(page.updateDialog()->info().latest, "1.2.0");
  harness_.runtime().setSurface(nullptr);
}

// The check at start shows the dialog only for an offer it should show, and logs nothing.
TEST_F(UpdateUiTest, TheSilentCheckPromptsOnlyForAnOfferToShow) {
  struct Case {
    const char* name;
    json server;
    const char* skipped;
    bool prompts;
  };
  const Case cases[] = {
      {"offer", {{"check", offer()}}, nullptr, true},
      {"skipped", {{"check", offer()}}, "1.2.0", false},
      {"skipped but forced", {{"check", offer({{"force", true}})}}, "1.2.0", true},
      {"older skipped", {{"check", offer()}}, "1.1.0", true},
      {"no url", {{"check", offer({{"url", ""}})}}, nullptr, false},
      {"up to date",
       {{"check", {{"update_available", false}, {"latest", "1.0.3"}}}},
       nullptr,
       false},
      {"ok false", {{"check", offer({{"ok", false}})}}, nullptr, false},
      {"server error", {{"check", offer()}, {"check_status", 500}}, nullptr, false},
      {"not an object", {{"check", "[1]"}}, nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.server);
    if (tc.skipped) {
      engine::setPreference(kSkipped, tc.skipped);
    } else {
      engine::removePreference(kSkipped);
    }
    int shown = 0;
    HomeState::Effects effects;
    effects.showUpdateDialog = [&](const AppUpdateInfo& info, std::function<void()>) {
      ++shown;
      EXPECT_EQ(info.latest, "1.2.0");
    };
    effects.showNotice = [](const std::string& text) { ADD_FAILURE() << text; };
    HomeState state(effects, settings_);
    bool done = false;
    state.checkUpdateSilent([&] { done = true; });
    ASSERT_TRUE(harness_.runUntil([&] { return done; }, 5s));
    EXPECT_EQ(shown, tc.prompts ? 1 : 0);
    EXPECT_TRUE(state.log().empty());
    EXPECT_FALSE(state.busy());
  }
}

// "升级程序": its log lines, its notice, the dialog for any offer, and busy until it ends.
TEST_F(UpdateUiTest, TheManualCheckTellsItsOutcome) {
  const std::string base = settings_.update.baseURL;
  const std::string unreachable = "暂时无法检查更新，请确认能访问 " + base;
  const std::string unreachableNotice = "暂时无法检查更新（" + base + "）";
  struct Case {
    const char* name;
    json server;
    std::vector<std::string> log;
    std::string notice;
    bool dialog;
  };
  const Case cases[] = {
      {"no answer",
       {{"check", offer()}, {"check_status", 502}},
       {unreachable},
       unreachableNotice,
       false},
      {"ok false", {{"check", {{"ok", false}}}}, {unreachable}, unreachableNotice, false},
      {"up to date",
       {{"check", {{"update_available", false}, {"latest", "1.0.3"}}}},
       {"已是最新版本 1.0.3"},
       "已是最新版本 1.0.3",
       false},
      {"offer without url", {{"check", offer({{"url", ""}})}}, {"发现新版本 1.2.0"}, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.server);
    std::vector<std::string> notices;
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
    EXPECT_FALSE(state.enabled(launcher::Button::kUpgrade));
    ASSERT_TRUE(harness_.runUntil([&] { return done || close; }, 5s));
    if (tc.dialog) {
      harness_.runFor(100ms);
      EXPECT_TRUE(state.busy()) << "busy until the dialog closes";
      close();
      close = nullptr;
      ASSERT_TRUE(harness_.runUntil([&] { return !state.busy(); }, 5s));
    }
    ASSERT_TRUE(harness_.runUntil([&] { return !state.busy(); }, 5s));
    std::vector<std::string> log(state.log().begin(), state.log().end());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "检查更新… " + base);
    std::vector<std::string> rest(log.begin() + 1, log.begin() + 1 + tc.log.size());
    EXPECT_EQ(rest, tc.log);
    EXPECT_EQ(notices.empty() ? "" : notices.front(), tc.notice);
  }
}

// "立即更新": the download's progress under the bar, then the installer started and the
// launcher ended.
TEST_F(UpdateUiTest, TheDownloadShowsItsProgressThenInstalls) {
  struct Case {
    const char* name;
    bool sendLength;
  };
  for (const auto& tc : {Case{"with length", true}, Case{"without length", false}}) {
    SCOPED_TRACE(tc.name);
    started_.clear();
    exits_ = 0;
    fs::remove_all(base_ / "tmp" / "tarnwick_updates");
    serve({{"check", offer()}, {"send_length", tc.sendLength}, {"chunk", 4096}, {"delay", 0.03}});
    HomePage page(settings_);
    harness_.runtime().setSurface(&page);
    ASSERT_TRUE(offered(page));
    auto& dialog = *page.updateDialog();
    press(dialog.installButton());
    EXPECT_TRUE(dialog.downloading());

    // Midway: the share done, or the moving bar while the size is unknown.
    if (tc.sendLength) {
      ASSERT_TRUE(harness_.runUntil(
          [&] { return dialog.progress() && *dialog.progress() > 0 && *dialog.progress() < 1; },
          5s));
      auto texts = drawn(page);
      auto percent = std::lround(*dialog.progress() * 100);
      EXPECT_TRUE(texts.has("已下载 " + std::to_string(percent) + "%"));
      EXPECT_EQ(dialog.progressBar().fraction(), dialog.progress());
      EXPECT_FALSE(dialog.progressBar().animating());
    } else {
      harness_.runFor(200ms);
      EXPECT_TRUE(drawn(page).has("正在下载…"));
      auto before = dialog.progressBar().indicator();
      harness_.runFor(150ms);
      EXPECT_TRUE(dialog.progressBar().animating());
      EXPECT_NE(dialog.progressBar().indicator(), before) << "the segment moves";
    }
    auto texts = drawn(page);
    EXPECT_FALSE(texts.has(UpdateDialog::kLater)) << "no putting off while it downloads";
    EXPECT_FALSE(dialog.installButton().enabled());
    harness_.runtime().render(1).savePng(fs::path(::testing::TempDir()) /
                                         ("update-download-" + std::string(tc.name) + ".png"));

    bool everKnown = false;
    ASSERT_TRUE(harness_.runUntil(
        [&] {
          everKnown = everKnown || dialog.progress().has_value();
          return exits_ > 0;
        },
        10s));
    EXPECT_EQ(everKnown, tc.sendLength) << "no size anywhere: no share until the end";
    ASSERT_EQ(started_.size(), 1u);
    auto installer = fs::path(started_[0].program);
    EXPECT_EQ(fs::file_size(installer), fs::file_size(payload_));
    harness_.runtime().setSurface(nullptr);
  }
}

// The moving segment asks for frames only while it is painted; one slow frame does not stop it.
TEST_F(UpdateUiTest, TheIndeterminateBarAnimatesWhilePainted) {
  launcher::ui::ProgressBar bar;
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
  bar.paint(canvas, scheme);
  EXPECT_NE(bar.indicator(), before) << "the segment moves";
  EXPECT_TRUE(bar.animating());
  // No longer painted: the timer stops.
  harness_.runFor(150ms);
  EXPECT_FALSE(bar.animating());
  // Painted again it starts again, until the share is known.
  bar.paint(canvas, scheme);
  EXPECT_TRUE(bar.animating());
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
  const Case cases[] = {
      {"server error",
       {{"check", offer()}, {"file_status", 500}},
       "",
       UpdateDialog::kDownloadFailed,
       true},
      {"nothing listening",
       {{"check", offer({{"url", "http://127.0.0.1:1/setup.exe"}})}},
       "",
       UpdateDialog::kDownloadFailed,
       false},
      {"digest",
       {{"check", offer({{"sha256", std::string(64, 'a')}})}},
       "",
       UpdateDialog::kDigestFailed,
       false},
      {"installer does not start",
       {{"check", offer()}},
       "cannot start",
       UpdateDialog::kDownloadFailed,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    started_.clear();
    exits_ = 0;
    startError_ = tc.startError;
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
    if (!tc.retried) {
      harness_.runtime().setSurface(nullptr);
      continue;
    }

    // The cause gone, the second press gets through; the error clears as it starts.
    startError_.clear();
    serve({{"check", offer()}});
    dialog.install();
    EXPECT_FALSE(dialog.error().has_value());
    ASSERT_TRUE(harness_.runUntil([&] { return exits_ > 0; }, 10s));
    harness_.runtime().setSurface(nullptr);
  }
}

// The page (and its service) going while the dialog downloads drops what comes later.
TEST_F(UpdateUiTest, ThePageGoesMidDownload) {
  serve({{"check", offer()}, {"chunk", 4096}, {"delay", 0.05}});
  auto page = std::make_unique<HomePage>(settings_);
  harness_.runtime().setSurface(page.get());
  ASSERT_TRUE(offered(*page));
  press(page->updateDialog()->installButton());
  ASSERT_TRUE(harness_.runUntil([&] { return page->updateDialog()->progress().has_value(); }, 5s));
  harness_.runtime().setSurface(nullptr);
  page.reset();
  harness_.runFor(1500ms);
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateUiTest, ANoticeGoesByItself) {
  launcher::ui::Notice notice;
  notice.show("第一条", 300ms);
  notice.show("第二条", 300ms);
  EXPECT_EQ(notice.text(), "第二条");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness_.runUntil([&] { return !notice.shown(); }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  // On the page: the manual check's notice drawn at the bottom.
  serve({{"check", {{"update_available", false}}}});
  HomePage page(settings_);
  harness_.runtime().setSurface(&page);
  press(page.button(launcher::Button::kUpgrade));
  ASSERT_TRUE(harness_.runUntil([&] { return page.notice().shown(); }, 5s));
  EXPECT_TRUE(drawn(page).has("已是最新版本 1.0.3"));
  auto image = harness_.runtime().render(1);
  auto scheme = launcher::ui::ColorScheme::light(launcher::ui::kSeedColor);
  auto r = page.notice().rect();
  EXPECT_GT(r.bottom(), image.height - 100);
  EXPECT_EQ(image.pixel(int(r.x + 4), int(r.y + 4)), scheme.inverseSurface);
  harness_.runtime().setSurface(nullptr);
}

}  // namespace
