/*
 * Runs real PostgreSQL and Redis servers for a single test and clears them away afterwards. The
 * cluster is driven through shell commands (initdb, then pg_ctl), while Redis is a direct child
 * process that is polled with PING and reaped with waitpid. Neither constructor reports a failed
 * start by throwing: the reason goes into error_, so a test looks at error() before it uses the
 * server. Both take a port from freePort(), try another when the start fails, and keep the one
 * that worked for later stops and starts.
 */
#include "support/private_services.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/raw_redis.h"

extern char** environ;

namespace testsupport {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp overwrites the six X's in place, so tmpl holds the real path afterwards. An empty result
// means failure, which both constructors test for.
std::string makeTempDir(const char* prefix) {
  std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// True when a Redis server answers PING on 127.0.0.1:port.
bool redisAnswers(int port) {
  try {
    return RawRedis(fmt::format("127.0.0.1:{}", port)).command({"PING"}) == "PONG";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not reserved; 0 means that the bind or the lookup
// failed.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

PrivateCluster::PrivateCluster()
    : bin_(envOr("SPECIMEN_TEST_PG_BIN", "")), user_(envOr("SPECIMEN_TEST_PG_USER", "")) {
  if (bin_.empty()) {
    error_ = "SPECIMEN_TEST_PG_BIN is not set: run the tests through scripts/test";
    return;
  }
  dir_ = makeTempDir("specimen-pg-private");
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
    return;
  }
  ::chmod(dir_.c_str(), 0755);
  if (!user_.empty()) {
    // run() executes initdb and the server as user_, who must own the folder to create the data
    // directory and logs in it.
    passwd* pw = ::getpwnam(user_.c_str());
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "cannot give " + dir_ + " to " + user_;
      return;
    }
  }
  if (run(fmt::format("{}/initdb -D {}/data -U postgres -A trust -E UTF8 --locale=C.UTF-8", bin_,
                      dir_),
          dir_ + "/initdb.log") != 0) {
    error_ = "initdb failed: " + readFile(dir_ + "/initdb.log");
    return;
  }
  // Appended, because the last setting of a name wins in postgresql.conf and so overrides what
  // initdb wrote.
  std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
  // The port sits in an included file so that each attempt can replace it without appending here
  // again. Durability is switched off for speed, as the data goes with the test.
  conf << "listen_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = '" << dir_ << "'\n"
       << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
       << "timezone = 'Asia/Shanghai'\n"
       << "include_if_exists = 'port.conf'\n";
  conf.close();
  // A port may be taken between the check and the bind: try a few.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    int port = freePort();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // pg_ctl reads it; opening it truncates the port of the attempt before.
    std::ofstream(dir_ + "/data/port.conf") << "port = " << port << "\n";
    if (pgctl("-w -t 60 start") == 0) port_ = port;
  }
  running_ = port_ != 0;
  if (port_ == 0) error_ = "the private cluster did not start: " + log();
}

PrivateCluster::~PrivateCluster() {
  // With no folder nothing was started, and rm must not run without a path.
  if (dir_.empty()) return;
  if (running_) (void)stop();
  (void)std::system(("rm -rf " + dir_).c_str());
}

std::string PrivateCluster::url(const std::string& database) const {
  return fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", port_, database);
}

bool PrivateCluster::stop() {
  bool ok = pgctl("-m fast -w -t 60 stop") == 0;
  if (ok) running_ = false;
  return ok;
}

bool PrivateCluster::start() {
  bool ok = pgctl("-w -t 60 start") == 0;
  if (ok) running_ = true;
  return ok;
}

bool PrivateCluster::restart() { return pgctl("-m fast -w -t 60 restart") == 0; }

std::string PrivateCluster::log() const { return readFile(dir_ + "/postgres.log"); }

// The server's own output goes to postgres.log, which log() returns; what pg_ctl prints goes to
// pg_ctl.log.
int PrivateCluster::pgctl(const std::string& args) {
  return run(fmt::format("{}/pg_ctl -D {}/data -l {}/postgres.log {}", bin_, dir_, dir_, args),
             dir_ + "/pg_ctl.log");
}

int PrivateCluster::run(const std::string& command, const std::string& logFile) {
  // Starts from / because user_ may have no access to the current directory. The calling shell
  // opens the log file, not user_.
  std::string line =
      user_.empty() ? fmt::format("cd / && {} >>{} 2>&1", command, logFile)
                    : fmt::format("cd / && runuser -u {} -- {} >>{} 2>&1", user_, command, logFile);
  int rc = std::system(line.c_str());
  // The exit status of the shell line, or -1 when the shell did not exit normally; callers take
  // anything but 0 as failure.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

PrivateRedis::PrivateRedis() {
  dir_ = makeTempDir("specimen-redis-private");
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
    return;
  }
  // A port may be taken between the check and the bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // A failed start() leaves pid_ at 0, so the next round really spawns again, on the new port.
    if (start()) return;
  }
  error_ = "the private redis-server did not start: " + log();
}

PrivateRedis::~PrivateRedis() {
  (void)stop();
  if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
}

std::string PrivateRedis::addr() const { return fmt::format("127.0.0.1:{}", port_); }

std::string PrivateRedis::command(const std::vector<std::string>& args) const {
  try {
    return RawRedis(addr()).command(args);
  } catch (const std::exception& e) {
    return std::string("<error: ") + e.what() + ">";
  }
}

std::string PrivateRedis::log() const { return readFile(dir_ + "/redis.log"); }

bool PrivateRedis::spawn() {
  std::string port = std::to_string(port_), logFile = dir_ + "/redis.log";
  // Saved at shutdown and loaded at start, as a deployed Redis keeps its sessions across a
  // restart.
  std::vector<std::string> args = {
      "redis-server", "--port", port,    "--bind", "127.0.0.1", "--save", "3600",        "1",
      "--appendonly", "no",     "--dir", dir_,     "--logfile", logFile,  "--daemonize", "no"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The server keeps none of this process's descriptors (sockets of the server under test).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = ::posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

bool PrivateRedis::start() {
  if (pid_ != 0) return true;
  if (!spawn()) {
    // A nonzero pid_ stands for a child to signal and reap, so a failed spawn must not leave a
    // value in it.
    pid_ = 0;
    return false;
  }
  // 100 rounds with a 50 ms pause give the server about 5 seconds, plus the time the PINGs take.
  for (int i = 0; i < 100; ++i) {
    if (redisAnswers(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited: the port was taken
      // The child is reaped and its id may be reused, so stop() must not signal it any more.
      pid_ = 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)stop();
  return false;
}

bool PrivateRedis::stop() {
  if (pid_ == 0) return true;
  ::kill(pid_, SIGTERM);
  // 200 rounds of 50 ms make the 10 seconds in which the server can save its data and exit.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return true;
}

}  // namespace testsupport
