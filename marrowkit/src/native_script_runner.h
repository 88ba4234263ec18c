// Runs the deployment script of the local service stack and streams its output line by line.
// On Windows the script is a PowerShell file run by "powershell"; on Linux it is a shell
// script run by /bin/sh. Everything runs on the UI thread as events of the engine's loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace marrowkit {

// The outcome of a script run that ended by itself. The two texts hold every non-empty line
// of standard output and of standard error, in arrival order, each followed by a line break.
// (The names avoid stdout and stderr, which the C library defines as macros.)
struct NativeScriptResult {
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
};

// The runner's clock: how often silence is checked, how long a silence must last before a
// notice, and how long after the first forced stop of a timed-out script the second comes.
// Tests shorten them.
struct ScriptTimings {
  std::chrono::milliseconds tick{45'000};
  std::chrono::milliseconds silence{40'000};
  std::chrono::milliseconds secondKill{1'000};
};

using ScriptDone = std::function<void(std::expected<NativeScriptResult, std::string>)>;

// Runs the script with its arguments in workingDir. Each non-empty output line (trailing white
// space removed, decoded from the system's ANSI code page) goes to onLine as it arrives, from
// either stream; a silence gets an inactivity notice every tick. done gets the result once the
// script has exited and both its streams were read to their end, or the error: the start's own
// error text, or "powershell timeout after <seconds>s" when the timeout passed (the script is
// then ended as killProcessTree does, twice).
void runPowerShellFile(std::vector<std::string> arguments,
                       std::function<void(const std::string&)> onLine,
                       const std::filesystem::path& script, std::chrono::seconds timeout,
                       const std::filesystem::path& workingDir, ScriptDone done,
                       ScriptTimings timings = {});

// Ends the process by force: the system's tool first ("taskkill /PID <pid> /F" on Windows,
// "kill -KILL <pid>" on Linux, at most 15 s), then through its own handle. Only the process
// itself, not the processes it started. Never fails; done (when given) follows the end of
// both steps.
void killProcessTree(const std::shared_ptr<engine::Process>& process,
                     std::function<void()> done = {});

// The inactivity notice for a silence of this many whole seconds.
std::string inactivityNotice(std::int64_t silentSeconds);

}  // namespace marrowkit
