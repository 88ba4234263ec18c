#include "marrowkit/src/native_script_runner.h"

#include <string_view>

namespace marrowkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kToolLimit = std::chrono::seconds(15);

// The length of text without the white space at its end: ASCII white space and the Unicode
// spaces a script may print (no-break, the typographic ones, ideographic, byte order mark).
std::size_t trimmedLength(std::string_view text) {
  static constexpr std::string_view kWide[] = {
      "\xC2\xA0",     "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
      "\xEF\xBB\xBF", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"};
  std::size_t end = text.size();
  while (end > 0) {
    char ch = text[end - 1];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      --end;
      continue;
    }
    bool cut = false;
    for (auto wide : kWide) {
      if (text.substr(0, end).ends_with(wide)) {
        end -= wide.size();
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return end;
}

// One run of a script: its process, what it printed, and its timers.
struct Run : std::enable_shared_from_this<Run> {
  std::function<void(const std::string&)> onLine;
  ScriptDone done;
  ScriptTimings timings;
  std::chrono::seconds timeout{0};
  std::shared_ptr<engine::Process> process;
  NativeScriptResult result;
  std::string partial[2];  // bytes of a line not yet ended, per stream
  Clock::time_point lastActivity = Clock::now();
  engine::TimerId tick = 0, limit = 0;
  bool over = false;  // the result or the error has been decided

  // Bytes of one stream: every line they end goes out.
  void feed(bool isErr, std::string_view bytes) {
    if (over) return;
    auto& held = partial[isErr ? 1 : 0];
    for (char ch : bytes) {
      if (ch == '\n' || ch == '\r') {
        emit(isErr, held);
        held.clear();
      } else {
        held.push_back(ch);
      }
    }
  }

  void emit(bool isErr, std::string_view raw) {
    if (raw.empty()) return;
    auto text = engine::decodeAnsi(raw);
    text.resize(trimmedLength(text));
    if (text.empty()) return;
    lastActivity = Clock::now();
    auto& buffer = isErr ? result.stderrText : result.stdoutText;
    buffer += text;
    buffer += '\n';
    if (onLine) onLine(text);
  }

  void checkSilence() {
    if (over) return;
    auto silent = Clock::now() - lastActivity;
    if (silent < timings.silence) return;
    // Ticks come a few milliseconds early or late: the silence since the last notice, one
    // tick long, counts as that tick's whole seconds rather than one less.
    auto seconds = std::chrono::round<std::chrono::seconds>(silent).count();
    lastActivity = Clock::now();
    if (onLine) onLine(inactivityNotice(seconds));
  }

  void stopTimers() {
    auto& rt = engine::Runtime::get();
    if (tick != 0) rt.cancelTimer(tick);
    if (limit != 0) rt.cancelTimer(limit);
    tick = limit = 0;
  }

  // The script exited and both of its streams reached their end.
  void finished(int exitCode) {
    if (over) return;
    // A last line without its line break.
    emit(false, partial[0]);
    emit(true, partial[1]);
    over = true;
    stopTimers();
    result.exitCode = exitCode;
    auto callback = std::move(done);
    callback(std::move(result));
  }

  // The process could not run after all.
  void startFailed(std::string error) {
    if (over) return;
    over = true;
    stopTimers();
    auto callback = std::move(done);
    callback(std::unexpected(std::move(error)));
  }

  void timedOut() {
    if (over) return;
    over = true;
    limit = 0;  // it has fired
    stopTimers();
    auto error = "powershell timeout after " + std::to_string(timeout.count()) + "s";
    killProcessTree(process);
    // The second stop comes a moment later, and the caller hears of the timeout after it.
    auto self = shared_from_this();
    engine::Runtime::get().startTimer(timings.secondKill, false, [self, error] {
      killProcessTree(self->process, [self, error] {
        auto callback = std::move(self->done);
        callback(std::unexpected(error));
      });
    });
  }
};

}  // namespace

std::string inactivityNotice(std::int64_t silentSeconds) {
  return "仍在执行…（已 " + std::to_string(silentSeconds / 60) + " 分 " +
         std::to_string(silentSeconds % 60) +
         " 秒无新输出，首次 initdb / 数据库迁移在低配机上可能需 10+ 分钟）";
}

void runPowerShellFile(std::vector<std::string> arguments,
                       std::function<void(const std::string&)> onLine,
                       const std::filesystem::path& script, std::chrono::seconds timeout,
                       const std::filesystem::path& workingDir, ScriptDone done,
                       ScriptTimings timings) {
  auto run = std::make_shared<Run>();
  run->onLine = std::move(onLine);
  run->done = std::move(done);
  run->timings = timings;
  run->timeout = timeout;

  engine::ProcessOptions options;
  if (engine::platformName() == "windows") {
    options.program = "powershell";
    options.arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
  } else {
    options.program = "/bin/sh";
    options.arguments = {script.string()};
  }
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.workingDirectory = workingDir;

  // The handlers hold the run weakly: the process's own end must not keep it alive in a cycle.
  std::weak_ptr<Run> weak = run;
  engine::ProcessHandlers handlers;
  handlers.onStdout = [weak](std::string_view bytes) {
    if (auto r = weak.lock()) r->feed(false, bytes);
  };
  handlers.onStderr = [weak](std::string_view bytes) {
    if (auto r = weak.lock()) r->feed(true, bytes);
  };
  handlers.onFinished = [weak](int exitCode) {
    if (auto r = weak.lock()) r->finished(exitCode);
  };
  handlers.onStartError = [weak](std::string error) {
    if (auto r = weak.lock()) r->startFailed(std::move(error));
  };
  run->lastActivity = Clock::now();
  auto process = engine::startProcess(options, std::move(handlers));
  auto& rt = engine::Runtime::get();
  if (!process) {
    rt.post([run, error = process.error()] {
      auto callback = std::move(run->done);
      callback(std::unexpected(error));
    });
    return;
  }
  run->process = *process;
  // The timers own the run until it is decided.
  run->tick = rt.startTimer(timings.tick, true, [run] { run->checkSilence(); });
  run->limit = rt.startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), false,
                             [run] { run->timedOut(); });
}

void killProcessTree(const std::shared_ptr<engine::Process>& process, std::function<void()> done) {
  struct Kill {
    std::shared_ptr<engine::Process> target, tool;
    std::function<void()> done;
    engine::TimerId limit = 0;
    bool ended = false;
    void end() {
      if (ended) return;
      ended = true;
      if (limit != 0) engine::Runtime::get().cancelTimer(limit);
      if (target) target->kill();
      if (done) done();
      tool.reset();
    }
  };
  auto kill = std::make_shared<Kill>();
  kill->target = process;
  kill->done = std::move(done);
  auto pid = process ? process->pid() : 0;
  if (pid <= 0) {
    engine::Runtime::get().post([kill] { kill->end(); });
    return;
  }
  engine::ProcessOptions options;
  if (engine::platformName() == "windows") {
    options.program = "taskkill";
    options.arguments = {"/PID", std::to_string(pid), "/F"};
  } else {
    options.program = "kill";
    options.arguments = {"-KILL", std::to_string(pid)};
  }
  engine::ProcessHandlers handlers;
  handlers.onFinished = [kill](int) { engine::Runtime::get().post([kill] { kill->end(); }); };
  handlers.onStartError = [kill](std::string) {
    engine::Runtime::get().post([kill] { kill->end(); });
  };
  auto tool = engine::startProcess(options, std::move(handlers));
  if (!tool) {
    engine::Runtime::get().post([kill] { kill->end(); });
    return;
  }
  kill->tool = *tool;
  kill->limit = engine::Runtime::get().startTimer(
      std::chrono::duration_cast<std::chrono::milliseconds>(kToolLimit), false,
      [kill] { kill->end(); });
}

}  // namespace marrowkit
