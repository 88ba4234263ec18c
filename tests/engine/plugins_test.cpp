// The plug-ins on a real top-level window, called through their channels as the logic does.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "engine/channels.h"
#include "engine/harness.h"
#include "plugins/registration.h"

namespace {

using namespace std::chrono_literals;
using engine::ChannelResult;
using nlohmann::json;

// Registers no plug-in itself: a test has to register the one it calls first, or the call ends in
// missing-plugin.
class PluginTest : public ::testing::Test {
 protected:
  engine::testing::Harness h{{300, 200}};

  ChannelResult call(const char* channel, const std::string& method, const json& args = nullptr) {
    std::optional<ChannelResult> result;
    h.runtime().invoke(channel, method, args.dump(),
                       [&](ChannelResult r) { result = std::move(r); });
    EXPECT_TRUE(h.runUntil([&] { return result.has_value(); }, 2s)) << method;
    return result.value_or(std::unexpected(engine::ChannelError{"no-answer", ""}));
  }
  json callJson(const char* channel, const std::string& method, const json& args = nullptr) {
    auto r = call(channel, method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().code);
    // A failed call yields a null json, so a get<bool>() on it throws and the test fails there.
    return r ? json::parse(*r) : json();
  }
};

// The view inside a top-level window of its own, as the host puts it.
class WindowManagerTest : public PluginTest {
 protected:
  // Turns null by itself when the widget is deleted, which lets a test see the window go and keeps
  // TearDown from deleting it a second time.
  QPointer<QWidget> window = new QWidget;
  void SetUp() override {
    auto* registrar = h.registrar("window_manager");
    auto* view = static_cast<QWidget*>(EngineRegistrarGetView(registrar));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the view a child of the window, so deleting the window deletes the view as
    // well.
    layout->addWidget(view);
    WindowManagerPluginRegisterWithRegistrar(registrar);
  }
  // Runs before h is destroyed, so the window and its view go first; after a destroy the pointer
  // is null and the delete does nothing.
  void TearDown() override { delete window.data(); }
  json wm(const std::string& method, const json& args = nullptr) {
    return callJson(engine::channels::kWindowManager, method, args);
  }
};

TEST_F(WindowManagerTest, SizesTitlesShowsAndCentres) {
  wm("ensureInitialized");
  wm("waitUntilReadyToShow");
  wm("setSize", {{"width", 640}, {"height", 480}});
  wm("setMinimumSize", {{"width", 500}, {"height", 400}});
  wm("setTitle", {{"title", "Quenmark 1.0.3"}});
  EXPECT_EQ(window->size(), QSize(640, 480));
  EXPECT_EQ(window->windowTitle(), QString("Quenmark 1.0.3"));
  EXPECT_FALSE(wm("isVisible").get<bool>());
  // The minimum holds against the user's resizing.
  window->resize(100, 100);
  EXPECT_EQ(window->size(), QSize(500, 400));
  // Undoes the clamped 500x400, because the bounds checked below are 640x480.
  wm("setSize", {{"width", 640}, {"height", 480}});

  wm("center");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = window->frameGeometry();
  // QRect::center works in whole pixels, so the two centres may differ by one: a 640 wide frame at
  // x 0 has its centre at 319, a 641 wide one at 320.
  EXPECT_NEAR(frame.center().x(), area.center().x(), 1);
  EXPECT_NEAR(frame.center().y(), area.center().y(), 1);

  wm("show");
  wm("focus");
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(wm("isVisible").get<bool>());
  const json bounds = wm("getBounds");
  EXPECT_EQ(bounds["width"], 640);
  EXPECT_EQ(bounds["height"], 480);
  EXPECT_EQ(bounds["x"], window->geometry().x());

  // Show brings a minimised window back.
  window->showMinimized();
  // Without this the following show would prove nothing.
  ASSERT_TRUE(window->isMinimized());
  wm("show");
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowManagerTest, PreventedCloseBecomesAnEvent) {
  std::vector<std::string> events;
  h.runtime().listen(
      engine::channels::kWindowManager,
      [&](const std::string& method, const std::string&) { events.push_back(method); });
  wm("show");
  wm("setPreventClose", {{"isPreventClose", true}});
  // close returns false when the window refuses the close event; the event on the channel is
  // waited for separately.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(h.runUntil([&] { return !events.empty(); }, 2s));
  EXPECT_EQ(events, std::vector<std::string>{"close"});

  wm("setPreventClose", {{"isPreventClose", false}});
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  // Gives a wrongly sent second event time to arrive before the count is checked.
  h.runFor(20ms);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(WindowManagerTest, DestroyEndsTheWindowAndItsView) {
  wm("show");
  auto* view = static_cast<QWidget*>(EngineRegistrarGetView(h.registrar("window_manager")));
  ASSERT_NE(view, nullptr);
  wm("destroy");
  // The answer to destroy may come before the window is deleted, so the test waits for the pointer
  // to turn null.
  ASSERT_TRUE(h.runUntil([&] { return window.isNull(); }, 2s));
  // The view went with its window; the registrar must report that rather than hand out the old
  // address still held in view.
  EXPECT_EQ(EngineRegistrarGetView(h.registrar("window_manager")), nullptr);
  // With the window gone, the plug-in is gone too: its channel has no handler.
  EXPECT_EQ(call(engine::channels::kWindowManager, "isVisible").error().code, "missing-plugin");
}

TEST_F(WindowManagerTest, RejectsBadArgumentsAndUnknownMethods) {
  struct Case {
    std::string method;
    json args;
    std::string code;
  } cases[] = {
      {"setSize", {{"width", "wide"}, {"height", 10}}, "bad-arguments"},
      {"setSize", nullptr, "bad-arguments"},
      {"setMinimumSize", {{"width", -1}, {"height", 10}}, "bad-arguments"},
      {"setTitle", {{"title", 3}}, "bad-arguments"},
      {"setPreventClose", {{"isPreventClose", "yes"}}, "bad-arguments"},
      {"maximize", nullptr, "unknown-method"},
  };
  for (const auto& c : cases) {
    auto r = call(engine::channels::kWindowManager, c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().code, c.code) << c.method << " " << c.args.dump();
  }
}

}  // namespace

// Receives the URLs QDesktopServices hands to the scheme registered in the test.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  std::vector<std::string> urls;
 public slots:
  // Called by name through Qt's meta-object, so the name has to match the "open" given to
  // setUrlHandler, and it has to stay a slot taking a QUrl.
  void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

namespace {

TEST_F(PluginTest, UrlLauncherHandsUrlsToTheDesktop) {
  UrlLauncherPluginRegisterWithRegistrar(h.registrar("url_launcher"));
  UrlSink sink;
  // A scheme of the test's own keeps the URL inside this process instead of starting a browser.
  QDesktopServices::setUrlHandler("quentest", &sink, "open");
  EXPECT_TRUE(callJson(engine::channels::kUrlLauncher, "launch",
                       {{"url", "quentest://127.0.0.1:8090/admin/"}})
                  .get<bool>());
  EXPECT_EQ(sink.urls, std::vector<std::string>{"quentest://127.0.0.1:8090/admin/"});
  // Text that isn't a launchable URL is a normal answer of false; a missing url key is an error.
  EXPECT_FALSE(
      callJson(engine::channels::kUrlLauncher, "launch", {{"url", "no scheme here"}}).get<bool>());
  EXPECT_EQ(call(engine::channels::kUrlLauncher, "launch", {{"link", "x"}}).error().code,
            "bad-arguments");
  EXPECT_EQ(call(engine::channels::kUrlLauncher, "canLaunch").error().code, "unknown-method");
  // sink is a local, so the handler is taken off while it still exists.
  QDesktopServices::unsetUrlHandler("quentest");
  EXPECT_EQ(sink.urls.size(), 1u);
}

TEST_F(PluginTest, ScreenRetrieverDescribesTheDisplays) {
  ScreenRetrieverPluginRegisterWithRegistrar(h.registrar("screen_retriever"));
  const QScreen* primary = QGuiApplication::primaryScreen();
  const json display = callJson(engine::channels::kScreenRetriever, "getPrimaryDisplay");
  EXPECT_EQ(display["size"]["width"], primary->geometry().width());
  EXPECT_EQ(display["visibleSize"]["height"], primary->availableGeometry().height());
  EXPECT_EQ(display["scaleFactor"], primary->devicePixelRatio());
  const json all = callJson(engine::channels::kScreenRetriever, "getAllDisplays");
  ASSERT_EQ(all["displays"].size(), QGuiApplication::screens().size());
  // The primary display is expected first, as in Qt's own list of screens.
  EXPECT_EQ(all["displays"][0]["name"], display["name"]);
  const json cursor = callJson(engine::channels::kScreenRetriever, "getCursorScreenPoint");
  // Where the pointer is depends on the machine, so only the types are checked.
  EXPECT_TRUE(cursor["x"].is_number() && cursor["y"].is_number());
}

TEST(HostInterface, DpiOfTheScreenAt100PercentIs96) {
  engine::testing::Harness h;
  // A null monitor is accepted and gives the same 96 as the primary screen, which has to run at a
  // scale of 1 for this to hold.
  EXPECT_EQ(EngineGetDpiForMonitor(nullptr), 96u);
  EXPECT_EQ(EngineGetDpiForMonitor(QGuiApplication::primaryScreen()), 96u);
}

}  // namespace

#include "plugins_test.moc"
