// The pool across a restart of PostgreSQL. The shared test cluster serves other suites in
// parallel, so this suite runs a private cluster of its own and restarts that one.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "db/db.h"

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A loopback port that nothing listens on at the moment.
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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A PostgreSQL cluster in a folder of its own under /tmp, run as the unprivileged OS user when
// this process is root, and stopped and removed when the object goes (also when a test fails).
class PrivateCluster {
 public:
  PrivateCluster()
      : bin_(envOr("SPECIMEN_TEST_PG_BIN", "")), user_(envOr("SPECIMEN_TEST_PG_USER", "")) {
    if (bin_.empty()) {
      error_ = "SPECIMEN_TEST_PG_BIN is not set: run the tests through scripts/test";
      return;
    }
    char tmpl[] = "/tmp/specimen-pg-restart-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    if (!user_.empty()) {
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
    std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << dir_ << "'\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "timezone = 'Asia/Shanghai'\n"
         << "include_if_exists = 'port.conf'\n";
    conf.close();
    // A port may be taken between the check and the bind: try a few.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = freePort();
      std::ofstream(dir_ + "/data/port.conf") << "port = " << port << "\n";
      if (pgctl("-w -t 60 start") == 0) port_ = port;
    }
    if (port_ == 0)
      error_ = "the private cluster did not start: " + readFile(dir_ + "/postgres.log");
  }

  ~PrivateCluster() {
    if (dir_.empty()) return;
    if (port_ != 0) (void)pgctl("-m fast -w -t 60 stop");
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& error() const { return error_; }
  std::string url() const {
    return fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", port_);
  }
  // A fast-mode restart: open sessions are ended, not waited for.
  bool restart() { return pgctl("-m fast -w -t 60 restart") == 0; }
  std::string log() const { return readFile(dir_ + "/postgres.log"); }

 private:
  int pgctl(const std::string& args) {
    return run(fmt::format("{}/pg_ctl -D {}/data -l {}/postgres.log {}", bin_, dir_, dir_, args),
               dir_ + "/pg_ctl.log");
  }
  // Runs a command as the cluster's OS user, its output appended to logFile.
  int run(const std::string& command, const std::string& logFile) {
    std::string line = user_.empty() ? fmt::format("cd / && {} >>{} 2>&1", command, logFile)
                                     : fmt::format("cd / && runuser -u {} -- {} >>{} 2>&1", user_,
                                                   command, logFile);
    int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string bin_;
  std::string user_;
  std::string dir_;
  int port_ = 0;
  std::string error_;
};

TEST(PoolAcrossServerRestart, FirstCallAfterTheServerIsBackSucceeds) {
  struct Case {
    const char* name;
    std::function<std::string(db::Pool&)> firstCall;  // "" on success, else the error
  };
  const Case cases[] = {
      {"query",
       [](db::Pool& p) {
         auto r = p.queryRow("SELECT 1");
         return r ? std::string() : r.error().message;
       }},
      {"exec",
       [](db::Pool& p) {
         auto r = p.exec("CREATE TABLE IF NOT EXISTS after_restart (id INT)");
         return r ? std::string() : r.error().message;
       }},
      {"transaction",
       [](db::Pool& p) {
         auto tx = p.begin();
         if (!tx) return tx.error().message;
         auto r = tx->query("SELECT 1");
         if (!r) return r.error().message;
         auto c = tx->commit();
         return c ? std::string() : c.error().message;
       }},
  };
  PrivateCluster cluster;
  ASSERT_EQ(cluster.error(), "");
  auto opened = db::Pool::open(cluster.url(), 3);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pool = **opened;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every connection of the pool in use once, so that all of them sit idle in it.
    {
      std::vector<db::Lease> leases;
      leases.reserve(3);
      for (int i = 0; i < 3; ++i) {
        auto l = pool.acquire();
        ASSERT_TRUE(l) << l.error().message;
        ASSERT_TRUE(l->query("SELECT 1"));
        leases.push_back(std::move(*l));
      }
    }
    ASSERT_TRUE(cluster.restart()) << cluster.log();

    EXPECT_EQ(c.firstCall(pool), "") << "the first call after the restart failed";
    for (int i = 0; i < 4; ++i) {
      auto r = pool.queryRow("SELECT pg_backend_pid()");
      EXPECT_TRUE(r) << "call " << i + 2 << " after the restart: " << r.error().message;
    }
  }
}

TEST(PoolAcrossServerRestart, ConnectionHeldDuringTheRestartIsDroppedAfterItsError) {
  PrivateCluster cluster;
  ASSERT_EQ(cluster.error(), "");
  auto opened = db::Pool::open(cluster.url(), 1);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pool = **opened;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    ASSERT_TRUE(lease->query("SELECT 1"));
    ASSERT_TRUE(cluster.restart()) << cluster.log();
    // The statement on the lost connection fails: the caller learns of it.
    EXPECT_FALSE(lease->query("SELECT 1"));
  }
  // With a pool of one, this needs the broken connection to have been replaced.
  auto r = pool.queryRow("SELECT 1");
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace
