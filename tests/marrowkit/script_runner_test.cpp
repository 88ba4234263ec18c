// The script runner against real /bin/sh scripts: lines as they come, the result, the silence
// notices, the time-out and its forced stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/harness.h"
#include "marrowkit/src/native_script_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = std::expected<marrowkit::NativeScriptResult, std::string>;

class ScriptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("runner-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << body;
    return path;
  }

  // Runs the script to its outcome; lines collects what onLine got.
  Outcome run(const fs::path& path, std::vector<std::string> args, std::chrono::seconds timeout,
              marrowkit::ScriptTimings timings = {}, std::chrono::milliseconds wait = 20s) {
    std::optional<Outcome> outcome;
    marrowkit::runPowerShellFile(
        std::move(args), [this](const std::string& line) { lines.push_back(line); }, path, timeout,
        dir_, [&](Outcome o) { outcome = std::move(o); }, timings);
    EXPECT_TRUE(harness.runUntil([&] { return outcome.has_value(); }, wait));
    if (!outcome) return std::unexpected("no outcome");
    return *outcome;
  }

  engine::testing::Harness harness;
  fs::path dir_;
  std::vector<std::string> lines;
};

TEST_F(ScriptRunner, LinesAreTrimmedAndEmptyOnesDropped) {
  struct Case {
    const char* name;
    std::string body;  // printf's format: what the script prints
    std::vector<std::string> lines;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"blanks and an empty line", "printf 'a  \\n\\n  b\\n'", {"a", "  b"}, "a\n  b\n", "", 0},
      {"both streams, one callback",
       "printf 'out\\n'; printf 'err  \\n' >&2; exit 3",
       {"out", "err"},
       "out\n",
       "err\n",
       3},
      {"CR LF, a bare CR and a last line without a break",
       "printf 'x\\r\\ny\\rz'",
       {"x", "y", "z"},
       "x\ny\nz\n",
       "",
       0},
      {"tabs and a wide space at the end",
       "printf 'tab\\t\\t\\nwide\\343\\200\\200\\n'",
       {"tab", "wide"},
       "tab\nwide\n",
       "",
       0},
      {"only blanks", "printf '   \\n\\t\\n'", {}, "", "", 0},
      // Bytes that are no text in the locale's character set reach the log as U+FFFD, and the
      // lines after them as they were.
      {"undecodable bytes",
       "printf 'bad \\377\\376\\200 end\\n\\303\\nnext\\n'",
       {"bad \uFFFD\uFFFD\uFFFD end", "\uFFFD", "next"},
       "bad \uFFFD\uFFFD\uFFFD end\n\uFFFD\nnext\n",
       "",
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    lines.clear();
    auto path = script("lines.sh", "#!/bin/sh\n" + tc.body + "\n");
    auto r = run(path, {}, 30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(lines, tc.lines);
    EXPECT_EQ(r->stdoutText, tc.out);
    EXPECT_EQ(r->stderrText, tc.err);
    EXPECT_EQ(r->exitCode, tc.code);
  }
}

// The arguments reach the script one by one, a data folder with a space among them, and it
// runs in the working folder.
TEST_F(ScriptRunner, ArgumentsAndWorkingFolder) {
  auto path = script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done; pwd\n");
  auto r = run(path, {"start", "-DataDir", "/data/with space"}, 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"[start]", "[-DataDir]", "[/data/with space]",
                                             fs::canonical(dir_).string()}));
}

// A script's last lines, printed right before it exits, are in the result: the result waits
// for both streams to end.
TEST_F(ScriptRunner, TheLastLinesAreNeverLost) {
  auto path = script("last.sh",
                     "i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i+1)); done\n"
                     "echo 'the error at the end' >&2\nexit 1\n");
  for (int round = 0; round < 30; ++round) {
    lines.clear();
    auto r = run(path, {}, 30s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(lines.size(), 201u) << "round " << round;
    EXPECT_EQ(r->stderrText, "the error at the end\n");
    EXPECT_EQ(r->exitCode, 1);
  }
}

// A silence gets one notice per tick, each counting the time since the last line or notice.
TEST_F(ScriptRunner, SilenceGivesANoticePerTick) {
  auto path = script("quiet.sh", "sleep 2.6; echo done\n");
  auto r = run(path, {}, 30s, {.tick = 1000ms, .silence = 800ms, .secondKill = 1000ms});
  ASSERT_TRUE(r) << r.error();
  auto notice = marrowkit::inactivityNotice(1);
  EXPECT_EQ(lines, (std::vector<std::string>{notice, notice, "done"}));
  EXPECT_EQ(marrowkit::inactivityNotice(45),
            "仍在执行…（已 0 分 45 秒无新输出，首次 initdb / 数据库迁移在低配机上可能需 10+ "
            "分钟）");
  EXPECT_TRUE(marrowkit::inactivityNotice(125).starts_with("仍在执行…（已 2 分 5 秒无新输出"));
}

// A script past its time-out is stopped by force, twice, and the caller hears the time-out.
TEST_F(ScriptRunner, TimeoutKillsTheScriptTwice) {
  // A kill of our own first on the path logs each call before doing the real one.
  auto bin = dir_ / "bin";
  fs::create_directories(bin);
  auto log = dir_ / "kills.log";
  script("bin/kill", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec /bin/kill \"$@\"\n");
  fs::permissions(bin / "kill", fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  auto path = script("hang.sh", "echo $$ > '" + (dir_ / "pid").string() + "'\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto r = run(path, {}, 1s, {.tick = 45s, .silence = 40s, .secondKill = 500ms});
  auto took = std::chrono::steady_clock::now() - start;
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "powershell timeout after 1s");
  EXPECT_LT(took, 10s);
  int pid = 0;
  std::ifstream(dir_ / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness.runUntil([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the script lives";
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  EXPECT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call, "-KILL " + std::to_string(pid));
}

}  // namespace
