// The built quenmark as a user meets it, on a virtual X display with a window manager: two
// started at once make one window of the launcher's size, a later start brings that window
// back from the task bar and ends, "打开管理端" hands the console address to the desktop's
// opener through the URL plug-in, and a newer build offered at start is downloaded, resumed,
// refused when tampered with and handed to the desktop's opener. The window is watched and
// driven from outside with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process; killed and reaped when it is still running at the end of the scope.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept : pid_(o.pid_), code_(o.code_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(code_, o.code_);
    return *this;
  }
  // Asked to end first, so that a display server removes its lock and socket; killed when it
  // does not within a moment.
  ~Child() {
    if (pid_ <= 0 || code_) return;
    ::kill(pid_, SIGTERM);
    if (!exitWithin(3s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code (128 + the signal for a killed one) once it has ended within the limit.
  std::optional<int> exitWithin(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!code_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return code_;
  }
  void stop(int signal = SIGTERM) {
    if (pid_ > 0 && !code_) ::kill(pid_, signal);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// What a shell command printed, without the last line break.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

constexpr int kGuardPort = 39284;
constexpr int kServicePort = 8090;

// A virtual display with openbox on it, the program's environment (home, data folder, an
// opener that notes what it is given) and the launchers started on it.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "python3"}) {
      if (output(std::string("command -v ") + tool).empty()) {
        GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
      }
    }
    if (!portFree(kGuardPort)) GTEST_SKIP() << "another launcher holds port " << kGuardPort;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    {
      std::ofstream opener(root_ / "bin" / "xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened().string() << "'\n";
    }
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    startDisplay();
    ASSERT_FALSE(display_.empty()) << "no virtual display could be started";
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    fs::create_directories(root_ / "tmp");
    if (const char* tmp = std::getenv("TMPDIR")) oldTmp_ = tmp;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The check at start goes to a port where nothing listens, unless a test serves it.
    ::setenv("TARNWICK_UPDATE_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("BROWSER");
    // The X and D-Bus client libraries keep a few allocations to the end.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    wm_ = Child({"openbox", "--sm-disable"}, root_ / "openbox.log");
    // A window manager announces itself on the root window (slowly on a loaded machine).
    ASSERT_TRUE(within(30s, [] {
      return output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    })) << "openbox did not come up";
  }

  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    launchers_.clear();
    wm_ = Child();
    xvfb_ = Child();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void startDisplay() {
    for (int n = 60; n < 160; ++n) {
      const std::string name = ":" + std::to_string(n);
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      Child xvfb({"Xvfb", name, "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                 root_ / "xvfb.log");
      const bool up = within(10s, [&] {
        return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || xvfb.exitWithin(0ms);
      });
      if (up && !xvfb.exitWithin(0ms)) {
        display_ = name;
        xvfb_ = std::move(xvfb);
        return;
      }
    }
  }

  Child& launch() {
    launchers_.emplace_back(std::vector<std::string>{fs::path(QUENMARK_DIR) / "quenmark"},
                            root_ / "quenmark.log");
    return launchers_.back();
  }

  // The ids of the launcher's visible windows.
  static std::vector<std::string> windows() {
    std::vector<std::string> ids;
    std::istringstream lines(output("xdotool search --onlyvisible --name '^Quenmark '"));
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
    return ids;
  }

  fs::path opened() const { return root_ / "opened.txt"; }
  std::string log() const { return readFile(root_ / "quenmark.log"); }

  fs::path root_ = fs::temp_directory_path() / ("quenmark-desktop-" + std::to_string(::getpid()));
  std::string display_;
  std::optional<std::string> oldTmp_;
  Child xvfb_, wm_;
  std::vector<Child> launchers_;
};

TEST_F(Desktop, OneWindowForTwoLaunchersAndALaterStartBringsItBack) {
  launchers_.reserve(3);
  Child& a = launch();
  Child& b = launch();
  ASSERT_TRUE(a.started() && b.started());
  // One of the two ends by itself, successfully, without ever showing a window; the other
  // keeps its window.
  std::size_t most = 0;
  ASSERT_TRUE(within(20s,
                     [&] {
                       most = std::max(most, windows().size());
                       return a.exitWithin(0ms) || b.exitWithin(0ms);
                     }))
      << "neither launcher gave way\n"
      << log();
  EXPECT_LE(most, 1u) << "both launchers showed a window";
  Child& second = a.exitWithin(0ms) ? a : b;
  Child& first = a.exitWithin(0ms) ? b : a;
  EXPECT_EQ(second.exitWithin(0ms), 0) << log();
  ASSERT_TRUE(within(20s, [] { return windows().size() == 1; })) << log();
  std::this_thread::sleep_for(1s);
  const auto shown = windows();
  ASSERT_EQ(shown.size(), 1u) << log();
  const std::string win = shown[0];
  EXPECT_FALSE(first.exitWithin(0ms)) << log();
  // The launcher's own size, centred on the 1280 x 900 screen.
  const auto geometry = output("xdotool getwindowgeometry " + win);
  EXPECT_NE(geometry.find("Geometry: 960x680"), std::string::npos) << geometry;

  output("xdotool windowminimize --sync " + win);
  ASSERT_TRUE(within(5s, [] { return windows().empty(); })) << "the window was not minimised";
  Child& third = launch();
  EXPECT_EQ(third.exitWithin(20s), 0) << log();
  EXPECT_TRUE(within(5s, [&] { return windows() == std::vector<std::string>{win}; }))
      << "the window did not come back";
  EXPECT_TRUE(within(5s, [&] { return output("xdotool getactivewindow") == win; }))
      << "the window is not the active one";
  EXPECT_FALSE(first.exitWithin(0ms));
}

TEST_F(Desktop, OpenConsoleHandsTheAddressToTheDesktop) {
  if (!portFree(kServicePort)) GTEST_SKIP() << "port " << kServicePort << " is in use";
  { std::ofstream(root_ / "mode") << "200"; }
  const fs::path serverOut = root_ / "health.out";
  Child health(
      {"python3", HEALTH_SERVER_PY, (root_ / "mode").string(), std::to_string(kServicePort)},
      serverOut);
  ASSERT_TRUE(within(10s, [&] { return !readFile(serverOut).empty(); })) << "no health server";

  Child& launcher = launch();
  ASSERT_TRUE(within(20s, [] { return windows().size() == 1; })) << log();
  const std::string win = windows()[0];
  // "打开管理端", the third button, lies 280 px from the left and 140 px from the top of the
  // window's content; it is enabled once the start's health check has answered 200.
  bool clicked = false;
  for (int i = 0; i < 10 && !clicked; ++i) {
    output("xdotool mousemove --window " + win + " 280 140 click 1");
    clicked = within(1s, [&] { return !readFile(opened()).empty(); });
  }
  ASSERT_TRUE(clicked) << "nothing was opened\n" << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readFile(opened()), "http://127.0.0.1:8090/admin/\n");
  EXPECT_FALSE(launcher.exitWithin(0ms)) << log();
}

// The offer at start: "立即更新" (Return) downloads the installer; a dropped connection fails
// and the next press resumes it with a Range; a tampered remainder is refused and deleted; a
// true one is verified, the service stack is stopped and the file goes to the desktop's
// opener (on Linux the installer is opened, not run), and the launcher ends with 0.
TEST_F(Desktop, AnUpdateAtStartIsResumedVerifiedAndHandedOver) {
  const fs::path installer = root_ / "installer.run", tampered = root_ / "tampered.run";
  {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 % 253);
    std::ofstream(installer, std::ios::binary) << bytes;
    for (auto& b : bytes) b = char(b ^ 0x5A);
    std::ofstream(tampered, std::ios::binary) << bytes;
  }
  const std::string digest = output("sha256sum '" + installer.string() + "' | cut -d' ' -f1");
  ASSERT_EQ(digest.size(), 64u);
  const fs::path control = root_ / "control", requests = root_ / "requests";
  auto serve = [&](const fs::path& file, const std::string& mode) {
    std::ofstream(root_ / "control.tmp")
        << R"({"check":{"body":{"update_available":true,"latest":"1.2.0","current":"1.0.3",)"
        << R"("url":"/files/tarnwick-1.2.0.run","sha256":")" << digest << R"("}},"file":")"
        << file.string() << R"(","mode":")" << mode << R"(","after":300000})";
    fs::rename(root_ / "control.tmp", control);
  };
  // The installer's GETs so far, "" for a whole one, else the Range asked.
  auto downloads = [&] {
    std::vector<std::string> out;
    std::istringstream lines(readFile(requests));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("method": "GET", "path": "/files/)") == std::string::npos) continue;
      auto range = line.find("bytes=");
      out.push_back(range == std::string::npos ? ""
                                               : line.substr(range, line.find('"', range) - range));
    }
    return out;
  };
  serve(installer, "drop");
  const fs::path serverOut = root_ / "update-server.out";
  Child server({"python3", UPDATE_SERVER_PY, control.string(), requests.string()}, serverOut);
  ASSERT_TRUE(within(10s, [&] { return !readFile(serverOut).empty(); })) << "no update server";
  const std::string port = readFile(serverOut).substr(readFile(serverOut).find(' ') + 1);
  ::setenv("TARNWICK_UPDATE_URL", ("http://127.0.0.1:" + port.substr(0, port.find('\n'))).c_str(),
           1);

  Child& launcher = launch();
  ASSERT_TRUE(within(20s, [] { return windows().size() == 1; })) << log();
  const std::string win = windows()[0];
  // The check at start offers the build and fetches it in the background: cut short. (Qt may
  // send the GET a second time when the connection closes before the answer has begun.)
  const fs::path destination = root_ / "tmp" / "tarnwick_updates" / "1.2.0_tarnwick-1.2.0.run";
  ASSERT_TRUE(within(10s, [&] {
    std::error_code ec;
    return fs::file_size(destination, ec) == 300000;
  })) << readFile(requests);
  // Presses "立即更新" until the installer is asked for once more (a press while a download
  // runs does nothing).
  auto pressInstall = [&] {
    const auto before = downloads().size();
    for (int i = 0; i < 20; ++i) {
      output("xdotool windowactivate --sync " + win + " key Return");
      if (within(1s, [&] { return downloads().size() > before; })) return true;
    }
    return false;
  };
  // Cut short again: the press resumes where the background download stopped.
  ASSERT_TRUE(pressInstall()) << log();
  EXPECT_EQ(downloads().back(), "bytes=300000-");
  // The rest comes from a tampered file: refused, and the file is gone.
  serve(tampered, "normal");
  ASSERT_TRUE(pressInstall()) << log();
  EXPECT_EQ(downloads().back(), "bytes=600000-");
  EXPECT_TRUE(within(10s, [&] { return !fs::exists(destination); }))
      << "the tampered file was kept";
  EXPECT_EQ(readFile(opened()), "") << "a tampered installer was handed over";
  // The true file: fetched whole, verified, handed over, and the launcher ends.
  serve(installer, "normal");
  ASSERT_TRUE(pressInstall()) << log();
  EXPECT_EQ(downloads().back(), "");
  EXPECT_EQ(launcher.exitWithin(60s), 0) << log();
  EXPECT_EQ(readFile(opened()), destination.string() + "\n");
  EXPECT_EQ(output("sha256sum '" + destination.string() + "' | cut -d' ' -f1"), digest);
  EXPECT_TRUE(windows().empty());
}

}  // namespace
