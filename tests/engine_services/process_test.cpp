// Child processes: real sh scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <fstream>

#include "engine/engine.h"
#include "loop.h"

using namespace std::chrono_literals;
using services_test::runFor;
using services_test::runUntil;

namespace {

// Runs real programs through engine::startProcess and checks their output, exit codes and start
// failures. start() and sh() collect what the handlers report in a ChildRun shared with them, and
// finish() turns the Qt loop until the exit code is there. A start can fail in two ways:
// startProcess returns an error at once, or onStartError arrives later in place of onFinished. The
// remaining tests cover output that outlasts the process, killing, and dropping the handle.
struct ChildRun {
  std::string out, err;
  // Empty until onFinished, which is what finish() waits for.
  std::optional<int> exitCode;
  std::optional<std::string> startError;
  // Counted so that tests can tell a single report from a repeated or absent one.
  int finishedCalls = 0;
  std::shared_ptr<engine::Process> process;
};

// Starts the program; what it reports lands in the returned run.
std::shared_ptr<ChildRun> start(engine::ProcessOptions options) {
  // The handlers share ownership, so a late callback still finds the run after a test has given up
  // on it.
  auto run = std::make_shared<ChildRun>();
  auto process = engine::startProcess(
      options, {.onStdout = [run](std::string_view b) { run->out += b; },
                .onStderr = [run](std::string_view b) { run->err += b; },
                .onFinished =
                    [run](int code) {
                      run->exitCode = code;
                      ++run->finishedCalls;
                    },
                .onStartError = [run](std::string e) { run->startError = std::move(e); }});
  // Not fatal, as a value must be returned. After a failed start process stays null and exitCode
  // stays empty.
  EXPECT_TRUE(process) << (process ? "" : process.error());
  if (process) run->process = *process;
  return run;
}

std::shared_ptr<ChildRun> sh(const std::string& script) {
  return start({.program = "sh", .arguments = {"-c", script}});
}

// The ASSERT leaves only this helper, not the calling test. The caller goes on, and its comparison
// with the still empty exitCode fails too.
void finish(const ChildRun& run, std::chrono::milliseconds limit = 10s) {
  ASSERT_TRUE(runUntil([&] { return run.exitCode.has_value(); }, limit));
}

TEST(ProcessTest, StreamsAreSeparateAndCompleteWithTheExitCode) {
  struct Case {
    std::string script, out, err;
    int exitCode;
  };
  // Death by a signal is reported as -1, which no regular exit can produce since those end at 255.
  // The last case gives its length, 4, because a plain literal would stop at the NUL.
  std::vector<Case> cases = {
      {"printf out1; printf err1 >&2; echo out2; echo err2 >&2", "out1out2\n", "err1err2\n", 0},
      {"echo failing; exit 3", "failing\n", "", 3},
      {"echo >&2 very; exit 255", "", "very\n", 255},
      {"echo before; kill -KILL $$", "before\n", "", -1},
      // Bytes, not text: a NUL and an invalid UTF-8 byte pass unchanged.
      {"printf 'a\\000b\\377'", std::string("a\0b\xff", 4), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = sh(c.script);
    finish(*run);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
    EXPECT_EQ(run->exitCode, c.exitCode);
  }
}

// A script's last output comes right before its exit: every run must still hand over all of
// it before onFinished. Fifty at once make the race between exit and reading likely.
TEST(ProcessTest, LastLinesBeforeExitAreNeverLost) {
  // The closing printf calls write no newline, so an unfinished last line has to be handed over as
  // well.
  std::string script =
      "i=0; while [ $i -lt 100 ]; do echo line$i; i=$((i+1)); done; "
      "printf 'last out'; printf 'last err' >&2; exit 7";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "line" + std::to_string(i) + "\n";
  expected += "last out";
  std::vector<std::shared_ptr<ChildRun>> runs;
  // All fifty are started before the loop turns again, so their exits and their output compete for
  // the same loop passes.
  for (int i = 0; i < 50; ++i) runs.push_back(sh(script));
  ASSERT_TRUE(runUntil(
      [&] { return std::ranges::all_of(runs, [](auto& r) { return r->exitCode.has_value(); }); },
      60s));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(runs[i]->out, expected);
    EXPECT_EQ(runs[i]->err, "last err");
    EXPECT_EQ(runs[i]->exitCode, 7);
  }
}

TEST(ProcessTest, OutputOfAChildThatOutlivesTheProcessIsWaitedFor) {
  // The shell exits right after "early", while the background subshell holds both pipes for
  // another 0.4 s. onFinished must therefore wait for the end of the streams and not just for the
  // exit.
  auto run = sh("(sleep 0.4; echo late; echo late err >&2) & echo early");
  finish(*run);
  EXPECT_EQ(run->out, "early\nlate\n");
  EXPECT_EQ(run->err, "late err\n");
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->finishedCalls, 1);
}

TEST(ProcessTest, ArgumentsReachTheProgramWithoutAShell) {
  QTemporaryDir folder;
  // printf repeats its format for each further argument, so every argument ends in its own bar. A
  // shell in between would have split "a b" and expanded $HOME and *.
  auto run = start({.program = "printf",
                    .arguments = {"%s|", "a b", "$HOME", "*", "'q'"},
                    .workingDirectory = folder.path().toStdString()});
  finish(*run);
  EXPECT_EQ(run->out, "a b|$HOME|*|'q'|");

  // $$ is the shell's own process id; its match with pid() shows that no other process sits in
  // between.
  auto where = start({.program = "/bin/sh",
                      .arguments = {"-c", "pwd; echo $$"},
                      .workingDirectory = folder.path().toStdString()});
  finish(*where);
  EXPECT_EQ(where->out,
            folder.path().toStdString() + "\n" + std::to_string(where->process->pid()) + "\n");
}

TEST(ProcessTest, ProgramsThatCannotStart) {
  QTemporaryDir folder;
  std::string plain = folder.path().toStdString() + "/plain.sh";
  // The temporary stream is closed at the end of this statement. A file made this way has no
  // execute permission, which the "not executable" case needs.
  std::ofstream(plain) << "echo hi\n";
  struct Case {
    std::string name;
    engine::ProcessOptions options;
    std::string errorPart;
  };
  // A folder given as the program counts as "not found", not as "not executable".
  std::vector<Case> cases = {
      {"not in the search path", {.program = "no-such-program-here"}, "not found"},
      {"missing path", {.program = "/no/such/program"}, "not found"},
      {"not executable", {.program = plain}, "not executable"},
      {"a folder", {.program = folder.path().toStdString()}, "not found"},
      {"missing working folder",
       {.program = "sh", .workingDirectory = "/no/such/folder"},
       "working folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool finished = false;
    auto process = engine::startProcess(c.options, {.onFinished = [&](int) { finished = true; }});
    ASSERT_FALSE(process);
    EXPECT_NE(process.error().find(c.errorPart), std::string::npos) << process.error();
    // Gives a wrongly queued onFinished the chance to arrive before it is ruled out.
    runFor(50ms);
    EXPECT_FALSE(finished);
  }
}

TEST(ProcessTest, AStartThatFailsInExecIsReportedInPlaceOfFinished) {
  QTemporaryDir folder;
  std::string script = folder.path().toStdString() + "/broken.sh";
  // The file exists and gets its execute bit below, so only exec itself discovers that the
  // interpreter is missing.
  std::ofstream(script) << "#!/no/such/interpreter\necho hi\n";
  ::chmod(script.c_str(), 0755);
  auto run = start({.program = script});
  ASSERT_TRUE(runUntil([&] { return run->startError.has_value(); }, 5s));
  runFor(200ms);
  EXPECT_EQ(run->finishedCalls, 0);
}

TEST(ProcessTest, KillEndsTheProcessEvenWhenItsChildHoldsThePipes) {
  // The grandchild keeps both pipes open; after a kill the process is reported as soon as it
  // died, with what arrived until then.
  auto run = sh("sleep 30 & echo $!; echo ready; wait");
  // Once "ready" is there, the line with the process id before it is complete too.
  ASSERT_TRUE(runUntil([&] { return run->out.find("ready\n") != std::string::npos; }));
  // For output "4711\nready\n" this takes "4711".
  auto grandchild = std::stoll(run->out.substr(0, run->out.find('\n')));
  run->process->kill();
  // Far below the 30 s the grandchild sleeps, so waiting for the pipes to close would fail here.
  finish(*run, 3s);
  EXPECT_EQ(run->exitCode, -1);
  EXPECT_EQ(run->finishedCalls, 1);
  ::kill(pid_t(grandchild), SIGKILL);
}

TEST(ProcessTest, ProcessRunsOnWhenTheHandleIsDropped) {
  std::optional<int> code;
  std::string out;
  {
    // The handle dies with this block while the script still sleeps; the process and its handlers
    // have to carry on without it.
    auto process = engine::startProcess({.program = "sh", .arguments = {"-c", "sleep 0.2; echo x"}},
                                        {.onStdout = [&](std::string_view b) { out += b; },
                                         .onFinished = [&](int c) { code = c; }});
    ASSERT_TRUE(process);
  }
  ASSERT_TRUE(runUntil([&] { return code.has_value(); }));
  EXPECT_EQ(out, "x\n");
  EXPECT_EQ(code, 0);
}

}  // namespace
