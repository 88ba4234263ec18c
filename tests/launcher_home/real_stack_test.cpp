// The home page's actions against the real local stack: deploy/quenmark/native.sh starts
// PostgreSQL, Redis and the server (on free ports of this test's), the status turns ready,
// a backup is written, and a stop makes it not ready again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/core/paths.h"
#include "launcher/ui/home_state.h"
#include "support/private_services.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealStack, StartBackupStop) {
  auto base = fs::temp_directory_path() / ("real-stack-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "home");
  // Started as root, the stack runs PostgreSQL as an unprivileged account that must enter it.
  fs::permissions(base, fs::perms(0755));
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "home" / ".config").c_str(), 1);
  ::setenv("ProgramData", base.c_str(), 1);
  ::setenv("SPECIMEN_SERVER_BIN", SERVER_BIN, 1);
  auto http = testsupport::freePort();
  ::setenv("SPECIMEN_PG_PORT", std::to_string(testsupport::freePort()).c_str(), 1);
  ::setenv("SPECIMEN_REDIS_PORT", std::to_string(testsupport::freePort()).c_str(), 1);
  ::setenv("SPECIMEN_HTTP_PORT", std::to_string(http).c_str(), 1);
  ::setenv("SPECIMEN_HEALTH_TIMEOUT", "240", 1);

  engine::testing::Harness harness;
  engine::setPreference(launcher::Paths::kRuntimePreference, DEPLOY_DIR);
  launcher::HomeState::Settings settings;
  settings.healthURL = "http://127.0.0.1:" + std::to_string(http) + "/health";
  launcher::HomeState state({}, settings);
  auto run = [&](const std::string& verb) {
    bool done = false;
    state.run(verb, [&] { done = true; });
    EXPECT_TRUE(harness.runUntil([&] { return done; }, 400s)) << verb;
  };
  auto logged = [&](const std::string& text) {
    return std::any_of(state.log().begin(), state.log().end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };

  run("start");
  EXPECT_TRUE(state.ready()) << "the service did not answer after start";
  EXPECT_TRUE(state.enabled(launcher::HomeAction::kOpenConsole));
  EXPECT_FALSE(logged("退出码")) << "start failed";

  run("backup");
  EXPECT_FALSE(logged("退出码")) << "backup failed";
  auto backups = base / "Tarnwick" / "data" / "backups";
  EXPECT_TRUE(fs::exists(backups) && !fs::is_empty(backups));

  run("stop");
  EXPECT_FALSE(state.ready());
  EXPECT_FALSE(logged("退出码"));
  std::string log;
  for (const auto& line : state.log()) log += line + "\n";
  SCOPED_TRACE(log);
  fs::remove_all(base);
}

}  // namespace
