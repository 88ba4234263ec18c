// What the launcher's suites share: a home of their own (the preferences file lives under
// XDG_CONFIG_HOME, the stack's data under ProgramData) and a small Python server of the test's
// that prints its process id and its port on one line when it is ready.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace launcher_test {

// Points HOME, XDG_CONFIG_HOME and ProgramData into base, which is made afresh.
inline void useOwnHome(const std::filesystem::path& base) {
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "home" / ".config").c_str(), 1);
  ::setenv("ProgramData", (base / "programdata").c_str(), 1);
}

class PythonServer {
 public:
  PythonServer() = default;
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;
  ~PythonServer() { stop(); }

  // Runs script with its arguments; false when it did not say where it listens.
  bool start(const std::string& script, const std::vector<std::string>& arguments) {
    std::string command = "python3 '" + script + "'";
    for (const auto& a : arguments) command += " '" + a + "'";
    pipe_ = ::popen(command.c_str(), "r");
    return pipe_ != nullptr && ::fscanf(pipe_, "%d %d", &pid_, &port_) == 2;
  }
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
    pid_ = 0;
    pipe_ = nullptr;
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace launcher_test
