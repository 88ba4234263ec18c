// PostgreSQL and Redis servers of a test's own, for tests that stop, restart or break them:
// the shared test services serve other suites in parallel and must stay up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A loopback port that nothing listens on at the moment.
int freePort();

// A PostgreSQL cluster in a folder of its own under /tmp, run as the unprivileged OS user
// when this process is root (SPECIMEN_TEST_PG_BIN and SPECIMEN_TEST_PG_USER, set by the test
// services script), and stopped and removed when the object goes (also when a test fails).
// It keeps its port across stop() and start().
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Why the cluster did not start; empty when it runs.
  const std::string& error() const { return error_; }
  // The URL of a database of the cluster ("postgres" by default).
  std::string url(const std::string& database = "postgres") const;
  // Fast-mode stop, start and restart: open sessions are ended, not waited for.
  bool stop();
  bool start();
  bool restart();
  std::string log() const;

 private:
  int pgctl(const std::string& args);
  int run(const std::string& command, const std::string& logFile);

  std::string bin_;
  std::string user_;
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
};

// A redis-server child process on a free loopback port, its files in a folder of its own,
// stopped (by its process id) and removed when the object goes. It keeps its port and its
// data (saved at stop, loaded at start) across stop() and start().
class PrivateRedis {
 public:
  PrivateRedis();
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  const std::string& error() const { return error_; }
  // "127.0.0.1:port"
  std::string addr() const;
  // Starts the server and waits until it answers PING.
  bool start();
  // Ends the server (SIGTERM, then SIGKILL after 10 s) and reaps it.
  bool stop();
  bool restart() { return stop() && start(); }
  // Runs one command on a connection of its own; the reply as text, "<error: ...>" for an
  // error.
  std::string command(const std::vector<std::string>& args) const;
  std::string log() const;

 private:
  bool spawn();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string error_;
};

}  // namespace testsupport
