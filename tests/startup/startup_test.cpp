// The real server program started as a child process with its environment set per case:
// the start-up failures and their exit status, a normal start answering /health, the
// shutdown on a signal, and the format of the process log lines.
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.h"
#include "support/services.h"
#include "web/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string gServerBinary;  // the test's argument

// A child process with its standard error collected; killed if still running at the end.
class Child {
 public:
  // Builds the argument and environment arrays before the fork, because allocating memory is not
  // allowed between fork and exec. The char pointers point into argStore and envStore, so both are
  // filled completely before a pointer is taken. The child gets only the variables in env and
  // inherits none from the test.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& cwd) {
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = cwd.string();

    int fds[2];
    // Close-on-exec drops both pipe ends in the new program, while the copy that dup2 makes on
    // descriptor 2 stays open. The parent closes its own write end after the fork; if it kept one
    // open, the reader would never see the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(fds[1], 2);
      // 126 means the folder could not be entered and 127 that the program could not be run, so
      // neither passes for the status 1 the tests expect of a failed start.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    errFd_ = fds[0];
    // Drains the pipe all the time, so that a child that logs much does not block on a full pipe.
    // The lock is taken only to append, not during the blocking read, so stderrText can be called
    // while the child is quiet. The loop ends when the last write end closes.
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(errFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The order matters: the kill closes the child's end of the pipe, which lets the reader finish,
  // and the descriptor is closed only after the thread that reads it has been joined.
  ~Child() {
    // A set status_ means the process has been reaped and its pid may belong to another process by
    // now, so it must not be signalled.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status once the process has ended within the timeout; -N when signal N ended it.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    // Polls with WNOHANG every 10 ms. The process is looked at before the deadline, so even a zero
    // timeout checks once. After a timeout the child keeps running and this can be called again;
    // once status_ is set, later calls return the stored value.
    auto deadline = Clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // An exit with status 1 gives 1, and an end by SIGKILL, signal 9, gives -9, so the two
        // kinds of ending cannot be confused.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // The process has gone: its standard error is complete once the reader sees the end.
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  // Not a plain query: when the child has ended, this reaps it, stores the status for waitExit and
  // joins the reader, so stderrText is complete after a false.
  bool running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return false;
    }
    return true;
  }

  // Returns a copy made under the lock, since the reader may still be appending. The text is sure
  // to be complete only after waitExit gave a status or running gave false.
  std::string stderrText() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string err_;
  std::optional<int> status_;
};

// Blank lines are dropped, so expectLogLines does not complain about them. A last line without a
// newline is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool anyLine(const std::string& text, const std::function<bool(const std::string&)>& pred) {
  for (const auto& l : lines(text)) {
    if (pred(l)) return true;
  }
  return false;
}

// The size check comes first because the subtraction is unsigned: a 3-character line and a
// 13-character suffix would wrap around to a huge position.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every line is "YYYY/MM/DD HH:MM:SS text", stamped with the local time of the moment it was
// written (between from and to).
void expectLogLines(const std::string& text, time_t from, time_t to) {
  static const std::regex kLine(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) \S.*$)");
  auto all = lines(text);
  EXPECT_FALSE(all.empty()) << "nothing was logged";
  for (const auto& line : all) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "log line not in the form \"YYYY/MM/DD HH:MM:SS text\": " << line;
      continue;
    }
    // tm counts years from 1900 and months from 0, so 2024/03/05 becomes tm_year 124, tm_mon 2 and
    // tm_mday 5.
    struct tm tm {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // Lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    time_t stamp = ::mktime(&tm);
    // The stamps have whole seconds, and one second of slack is given on either side. A server
    // that logged UTC would be off by the 8 hours of Asia/Shanghai, far outside this range.
    EXPECT_GE(stamp, from - 1) << "stamp not in local time? " << line;
    EXPECT_LE(stamp, to + 1) << "stamp not in local time? " << line;
  }
}

// A loopback port that nothing listens on right now.
std::uint16_t freePort() {
  // Port 0 makes the kernel choose. The socket closes on return, which leaves the port free for
  // the server under test to bind.
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

// Gives 0, which is no HTTP status, when the request throws, for example because the connection is
// refused. Callers use it both to wait for a server and to show that there is none.
int healthStatus(std::uint16_t port) {
  try {
    return testsupport::request(port, "GET", "/health").status;
  } catch (const Poco::Exception&) {
    return 0;
  }
}

// Waits until /health answers 200, or the child ends, or the bound passes.
bool waitHealthy(Child& child, std::uint16_t port, std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (healthStatus(port) == 200) return true;
    // A start that fails ends the wait at once instead of using up the whole bound.
    if (!child.running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A redis-server of the test's own that requires the password " pw " (blanks included).
class PasswordRedis {
 public:
  static constexpr const char* kPassword = " pw ";

  PasswordRedis() {
    port_ = freePort();
    // The quotes around the password keep its blanks. With "daemonize no" the server stays the
    // process that was forked, so the pid held by Child remains the right one to signal, and the
    // two lines on saving keep it from writing its data to disk.
    auto conf = dir_.write("redis.conf",
                           "bind 127.0.0.1\n"
                           "port " +
                               std::to_string(port_) +
                               "\n"
                               "requirepass \" pw \"\n"
                               "save \"\"\n"
                               "appendonly no\n"
                               "daemonize no\n"
                               "dir " +
                               dir_.path().string() + "\n");
    const char* path = std::getenv("PATH");
    // execve does not search PATH, hence the full path of the program.
    child_ = std::make_unique<Child>(
        "/usr/bin/redis-server", std::vector<std::string>{conf.string()},
        std::map<std::string, std::string>{{"PATH", path ? path : ""}}, dir_.path());
    // The probe logs in with the password, so a successful ping shows that the server is up and
    // also that it accepts " pw ".
    redis::Client probe(addr(), kPassword);
    auto deadline = Clock::now() + 10s;
    while (!probe.ping()) {
      if (Clock::now() >= deadline || !child_->running()) {
        throw std::runtime_error("redis-server did not start: " + child_->stderrText());
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Asks for an orderly end first. If the server has not gone after 10 seconds, the destructor of
  // Child kills it.
  ~PasswordRedis() {
    child_->signal(SIGTERM);
    child_->waitExit(10s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before child_ and so destroyed after it: the process has ended before its working
  // folder goes.
  testsupport::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// The database and the password-protected Redis are created once and shared by the tests of the
// suite, while tmp_ is new for each test. Cases differ only in the changes they pass to
// environment, whose result goes to start.
class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database_ = std::make_unique<testsupport::TestDatabase>("startup");
    redis_ = std::make_unique<PasswordRedis>();
  }
  static void TearDownTestSuite() {
    redis_.reset();
    database_.reset();
  }

  void SetUp() override { ASSERT_FALSE(gServerBinary.empty()) << "pass the server binary's path"; }

  // The environment of a start that succeeds; a case changes or removes (nullopt) entries.
  std::map<std::string, std::string> environment(
      std::uint16_t port, const std::map<std::string, std::optional<std::string>>& changes) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"TZ", "Asia/Shanghai"},
        {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"DATABASE_URL", database_->url()},
        {"REDIS_ADDR", testsupport::redisAddr()},
        {"DATA_DIR", (tmp_.path() / "data").string()},
    };
    // The child sees nothing but this map, so the sanitizer settings of the test run have to be
    // handed on by name.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    // nullopt removes a variable, which differs from setting it to blanks: the first two failure
    // cases test DATABASE_URL both ways.
    for (const auto& [k, v] : changes) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    return env;
  }

  std::unique_ptr<Child> start(const std::map<std::string, std::string>& env) {
    return std::make_unique<Child>(gServerBinary, std::vector<std::string>{}, env, tmp_.path());
  }

  static inline std::unique_ptr<testsupport::TestDatabase> database_;
  static inline std::unique_ptr<PasswordRedis> redis_;
  testsupport::TempDir tmp_;
};

TEST_F(Startup, FailedStartsExitWithStatus1AndSayWhy) {
  // One port without a listener serves both the unreachable database and the Redis that is down.
  const auto closedPort = std::to_string(freePort());
  const auto unreachableDB =
      "postgres://postgres@127.0.0.1:" + closedPort + "/nothing?sslmode=disable&connect_timeout=5";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> changes;
    std::string needle;
    // The full message is known for a missing DATABASE_URL, so there the line must end with it.
    // The other failures carry a reason after the prefix that the test does not pin down.
    bool atEnd;  // the needle ends a line (else it is anywhere in one)
  };
  const Case cases[] = {
      {"database url blank", {{"DATABASE_URL", "   "}}, "postgres: DATABASE_URL is not set", true},
      {"database url unset",
       {{"DATABASE_URL", std::nullopt}},
       "postgres: DATABASE_URL is not set",
       true},
      {"database unreachable", {{"DATABASE_URL", unreachableDB}}, "postgres: ", false},
      {"redis down", {{"REDIS_ADDR", "127.0.0.1:" + closedPort}}, "redis: ", false},
      {"redis password wrong",
       {{"REDIS_ADDR", redis_->addr()}, {"REDIS_PASSWORD", "wrong"}},
       "redis: ",
       false},
      {"redis password missing", {{"REDIS_ADDR", redis_->addr()}}, "redis: ", false},
      {"redis password without its blanks",
       {{"REDIS_ADDR", redis_->addr()}, {"REDIS_PASSWORD", "pw"}},
       "redis: ",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto port = freePort();
    // Taken before the start, and the end time after the exit, so the two enclose the moments at
    // which the child can have logged.
    time_t from = ::time(nullptr);
    auto child = start(environment(port, tc.changes));
    auto status = child->waitExit(90s);
    time_t to = ::time(nullptr);
    auto err = child->stderrText();
    ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << err;
    EXPECT_EQ(*status, 1) << err;
    EXPECT_TRUE(anyLine(err,
                        [&](const std::string& l) {
                          return tc.atEnd ? endsWith(l, tc.needle)
                                          : l.find(tc.needle) != std::string::npos;
                        }))
        << "no line with \"" << tc.needle << "\" in:\n"
        << err;
    EXPECT_EQ(healthStatus(port), 0) << "nothing may listen after a failed start";
    expectLogLines(err, from, to);
  }
}

// A listening socket without SO_REUSEPORT, the way most programs hold a port.
class PlainListener {
 public:
  PlainListener() {
    // Close-on-exec keeps the server under test from inheriting this socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address has port 0, so bind lets the kernel choose, and getsockname then writes the
    // chosen port back into the same struct.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

void expectListenFailure(Child& child, std::uint16_t port, time_t from) {
  auto status = child.waitExit(20s);
  time_t to = ::time(nullptr);
  auto err = child.stderrText();
  ASSERT_TRUE(status.has_value()) << "still running on a taken port; stderr:\n" << err;
  EXPECT_EQ(*status, 1) << err;
  EXPECT_TRUE(anyLine(err,
                      [&](const std::string& l) {
                        return l.find(std::to_string(port)) != std::string::npos &&
                               l.find("listening") == std::string::npos;
                      }))
      << "the listener's error names the address:\n"
      << err;
  EXPECT_FALSE(anyLine(err, [](const std::string& l) { return endsWith(l, "shutting down"); }));
  expectLogLines(err, from, to);
}

TEST_F(Startup, PortHeldByAnotherProgramEndsTheProcessWithStatus1) {
  PlainListener taken;
  time_t from = ::time(nullptr);
  auto child = start(environment(taken.port(), {}));
  expectListenFailure(*child, taken.port(), from);
}

// A second server on the port of a running one must not start (and share the port).
TEST_F(Startup, PortHeldByAnotherServerEndsTheProcessWithStatus1) {
  auto port = freePort();
  auto first = start(environment(port, {}));
  // The second server is started only after the first one answers, so it is certain which of them
  // holds the port.
  ASSERT_TRUE(waitHealthy(*first, port, 90s)) << "no healthy start; stderr:\n"
                                              << first->stderrText();
  time_t from = ::time(nullptr);
  auto second = start(environment(port, {}));
  expectListenFailure(*second, port, from);
  EXPECT_TRUE(first->running()) << "the first server keeps serving";
  first->signal(SIGTERM);
  // Status 0 here shows that the failed rival did not disturb the first server's normal shutdown.
  EXPECT_EQ(first->waitExit(10s), std::optional<int>(0));
}

// A normal start answers /health; a signal then ends the process with status 0 after a
// short pause, logging "shutting down".
TEST_F(Startup, ServesUntilASignalThenExitsCleanly) {
  struct Case {
    const char* name;
    int signal;
    std::map<std::string, std::optional<std::string>> changes;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {}},
      {"SIGINT", SIGINT, {}},
      // The password reaches Redis with its blanks.
      {"SIGTERM, redis password with blanks",
       SIGTERM,
       {{"REDIS_ADDR", redis_->addr()}, {"REDIS_PASSWORD", PasswordRedis::kPassword}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto port = freePort();
    time_t from = ::time(nullptr);
    auto child = start(environment(port, tc.changes));
    ASSERT_TRUE(waitHealthy(*child, port, 90s)) << "no healthy start; stderr:\n"
                                                << child->stderrText();
    // Asked again because waitHealthy looks only at the status, and here the body counts too.
    auto health = testsupport::request(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json(), nlohmann::json({{"ok", true}, {"service", "specimen"}}));

    auto sent = Clock::now();
    child->signal(tc.signal);
    auto status = child->waitExit(10s);
    auto took = Clock::now() - sent;
    time_t to = ::time(nullptr);
    auto err = child->stderrText();
    ASSERT_TRUE(status.has_value()) << "did not stop; stderr:\n" << err;
    EXPECT_EQ(*status, 0) << err;
    // The time runs from the signal until the exit was noticed, which the 10 ms polling can delay
    // a little. The lower bound catches a server that exits without its pause, the upper one a
    // server that hangs.
    EXPECT_GE(took, 150ms) << "stopped without the pause for in-flight requests";
    EXPECT_LE(took, 2s) << "took too long to stop";

    EXPECT_TRUE(anyLine(err, [&](const std::string& l) {
      return endsWith(l, "specimen server listening 127.0.0.1:" + std::to_string(port));
    })) << err;
    EXPECT_TRUE(anyLine(err, [](const std::string& l) { return endsWith(l, "shutting down"); }))
        << err;
    // The environment sets no MINIO variables, so these cases run on the local files and have to
    // say so.
    EXPECT_TRUE(anyLine(err, [](const std::string& l) {
      return l.find("minio unavailable (") != std::string::npos &&
             endsWith(l, "), using local files");
    })) << err;
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "data" / "files"));
    expectLogLines(err, from, to);
  }
}

// Attachments go to the object store when it answers with the configured credentials, and
// to the disk folder (with the reason logged) when it does not; the secret is never logged.
TEST_F(Startup, ChoosesTheObjectStoreOrFallsBackToLocalFiles) {
  // Static, so the number keeps rising when the test is repeated within one process. With the pid
  // it gives names such as startup-4711-0 and startup-4711-1, one bucket per case.
  static int round = 0;
  struct Case {
    const char* name;
    std::string secret;
    bool objectStore;
    std::string reason;  // in the fallback line
  };
  const Case cases[] = {
      {"the right secret", testsupport::s3Secret(), true, ""},
      {"a wrong secret", "wrong-" + testsupport::s3Secret(), false, "HTTP 403"},
      {"no secret", "", false, "MINIO_SECRET_KEY is not set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A folder per case, so that a "files" folder left by one fallback cannot answer the
    // is_directory check of another case.
    testsupport::TempDir data;
    auto bucket = "startup-" + std::to_string(::getpid()) + "-" + std::to_string(round++);
    auto port = freePort();
    auto child = start(environment(port, {{"DATA_DIR", data.path().string()},
                                          {"MINIO_ENDPOINT", testsupport::s3Endpoint()},
                                          {"MINIO_ACCESS_KEY", testsupport::s3Access()},
                                          {"MINIO_SECRET_KEY", tc.secret},
                                          {"MINIO_BUCKET", bucket}}));
    // A refused or missing secret must not stop the server: the fallback cases have to become
    // healthy as well.
    ASSERT_TRUE(waitHealthy(*child, port, 90s)) << "no healthy start; stderr:\n"
                                                << child->stderrText();
    child->signal(SIGTERM);
    ASSERT_EQ(child->waitExit(10s), std::optional<int>(0));
    auto err = child->stderrText();

    // These three look for the fallback notice, the local folder and the object store in the log.
    // The checks below want the first two to hold together and the third to be their opposite, so
    // a server that announces both places fails.
    bool fellBack = anyLine(err, [&](const std::string& l) {
      return l.find("minio unavailable (") != std::string::npos &&
             l.find(tc.reason) != std::string::npos && endsWith(l, "), using local files");
    });
    bool onDisk = anyLine(err, [&](const std::string& l) {
      return endsWith(l, "attachments: local files in " + (data.path() / "files").string());
    });
    bool onStore = anyLine(err, [&](const std::string& l) {
      return endsWith(
          l, "attachments: object store " + testsupport::s3Endpoint() + ", bucket " + bucket);
    });
    EXPECT_EQ(fellBack, !tc.objectStore) << err;
    EXPECT_EQ(onDisk, !tc.objectStore) << err;
    EXPECT_EQ(onStore, tc.objectStore) << err;
    EXPECT_EQ(fs::is_directory(data.path() / "files"), !tc.objectStore);
    // An empty search text is found at position 0 of whatever was logged, so the check makes sense
    // only with a secret.
    if (!tc.secret.empty()) {
      EXPECT_EQ(err.find(tc.secret), std::string::npos) << "the secret was logged";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags, so argv[1] is the server's path. It is made
  // absolute because Child changes the folder before execve, where a relative path would point
  // somewhere else.
  if (argc > 1) gServerBinary = std::filesystem::absolute(argv[1]).string();
  // Log stamps are read back in the zone the server is started with.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  return RUN_ALL_TESTS();
}
