// The backup routes over real HTTP: backups taken with the real pg_dump and restored with the
// real pg_restore, file names and confirmations, damaged archives, backups in the same
// second, and the tools' failures, arguments and environment, shown with stand-in scripts
// found on PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "store/store.h"
#include "support/private_services.h"
#include "support/services.h"
#include "web/context.h"
#include "web/router.h"
#include "web/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Response;
using testsupport::TempDir;

constexpr std::string_view kSecret = "backup-suite-secret-0123456789";
constexpr std::string_view kRestore = R"({"confirm":"RESTORE"})";

// The program's database and Redis server, and the super administrator's token. A restore
// drops cache keys of its whole Redis, so the program has one of its own.
class Stack {
 public:
  static Stack& get() {
    static Stack stack;
    return stack;
  }
  testsupport::TestDatabase database{"backup"};
  testsupport::PrivateRedis redis;
  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<redis::Client> rdb;
  std::string token;  // signed in through the first site

 private:
  Stack() {
    if (!redis.error().empty()) throw std::runtime_error(redis.error());
    auto p = store::Open(database.url(), {"adminpw88", "lab666", "teacher010", "student010", ""});
    if (!p) throw std::runtime_error("store::Open: " + p.error());
    pool = std::move(*p);
    rdb = std::make_unique<redis::Client>(redis.addr(), "");
  }
};

// A server over the program's database and Redis with a data folder of its own, so that a
// test sees only its own backups.
class Site {
 public:
  explicit Site(std::string databaseURL = Stack::get().database.url()) {
    auto& s = Stack::get();
    config::Config cfg;
    cfg.JWTSecret = std::string(kSecret);
    cfg.DatabaseURL = std::move(databaseURL);
    cfg.DataDir = data_.path().string();
    server_ = httpserver::New(cfg, *s.pool, *s.rdb);
    router_ = server_->Router();
    live_ = std::make_unique<testsupport::LiveServer>(*router_);
    if (s.token.empty()) {
      auto r = live_->call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                           R"({"username":"admin","password":"adminpw88"})");
      if (r.status != 200) throw std::runtime_error("login: " + r.body);
      s.token = r.json()["token"].get<std::string>();
    }
  }

  Response call(const std::string& method, const std::string& target,
                std::string_view body = {}) const {
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + Stack::get().token}};
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return live_->call(method, "/api/v1" + target, headers, std::string(body));
  }
  Response backup() const { return call("POST", "/backups"); }
  Response restore(const std::string& name) const {
    return call("POST", "/backups/" + name + "/restore", kRestore);
  }

  httpserver::Server& server() { return *server_; }
  std::uint16_t port() const { return live_->port(); }
  fs::path data() const { return data_.path(); }
  fs::path backups() const { return data_.path() / "backups"; }
  // Puts a file into the backup folder; gives its full path.
  fs::path put(const std::string& name, std::string_view content) const {
    return data_.write(fs::path("backups") / name, content);
  }
  // The file names in the backup folder, sorted.
  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(backups(), ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  }

 private:
  TempDir data_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<testsupport::LiveServer> live_;
};

std::string errorOf(const Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return fmt::format("{} {}", r.status, r.body);
}

template <typename... Args>
std::string scalar(std::string_view sql, const Args&... args) {
  auto r = Stack::get().pool->queryRow(sql, args...);
  if (!r) return "<error: " + r.error().message + ">";
  return r->isNull(0, 0) ? "<null>" : r->text(0, 0);
}

template <typename... Args>
void mustExec(std::string_view sql, const Args&... args) {
  auto r = Stack::get().pool->exec(sql, args...);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// The number of rows of every table, "table=count,...": what a restore that failed must leave
// exactly as it was.
std::string rowCounts() {
  return scalar(
      "SELECT string_agg(format('%s=%s', table_name, (xpath('/row/c/text()', "
      "query_to_xml(format('SELECT count(*) AS c FROM %I', table_name), false, true, "
      "'')))[1]::text), ',' ORDER BY table_name) FROM information_schema.tables "
      "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// PATH set for the scope; the server looks its tools up there (nothing lies in a pgsql/bin
// folder beside the test program).
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// Stand-ins for the tools: shell scripts in a folder put first on PATH for their lifetime.
class StandIns {
 public:
  StandIns() : path_(dir_.path().string() + ":" + std::getenv("PATH")) {}
  void add(const std::string& name, const std::string& script) const {
    auto file = dir_.write(name, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedPath path_;
};

// The server's backup name of the local second t seconds from now.
std::string nameOfSecond(int t) {
  time_t when = ::time(nullptr) + t;
  struct tm tm {};
  ::localtime_r(&when, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "specimen-%Y%m%d-%H%M%S.dump", &tm);
  return buf;
}

// Waits until pred holds; false when it did not within the limit.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Backups, RestoreBringsBackTheDataOfTheBackup) {
  Site site;
  auto& s = Stack::get();
  mustExec("INSERT INTO lab (name, code) VALUES ('备份前的名字', 'BK-KEPT')");

  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto name = made.json()["name"].get<std::string>();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(specimen-\d{8}-\d{6}(-\d+)?\.dump)"))) << name;
  EXPECT_GT(fs::file_size(site.backups() / name), 1000u);
  EXPECT_EQ(scalar("SELECT count(*) FROM sys_log WHERE action = '数据备份' AND target = 'backup' "
                   "AND detail = $1",
                   name),
            "1");

  // Changes after the backup, caches of before, and idle pooled sessions that the restore
  // ends.
  mustExec("UPDATE lab SET name = '备份后的名字' WHERE code = 'BK-KEPT'");
  mustExec("INSERT INTO lab (name, code) VALUES ('备份后新增', 'BK-LATER')");
  ASSERT_EQ(s.redis.command({"SET", "dict:specimen_category", "[]"}), "OK");
  ASSERT_EQ(s.redis.command({"SET", "itemstat:BK-0001", "in_stock"}), "OK");
  ASSERT_EQ(s.redis.command({"SET", "other:kept", "1"}), "OK");
  {
    std::vector<db::Lease> leases;
    for (int i = 0; i < 4; ++i) {
      auto lease = s.pool->acquire();
      ASSERT_TRUE(lease) << lease.error().message;
      leases.push_back(std::move(*lease));
    }
  }

  auto restored = site.restore(name);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json(), nlohmann::json({{"ok", true}}));
  // The very next requests go through the pool whose sessions were ended.
  for (int i = 0; i < 3; ++i) {
    auto labs = site.call("GET", "/labs");
    EXPECT_EQ(labs.status, 200) << "request " << i << " after the restore: " << errorOf(labs);
  }

  EXPECT_EQ(scalar("SELECT name FROM lab WHERE code = 'BK-KEPT'"), "备份前的名字");
  EXPECT_EQ(scalar("SELECT count(*) FROM lab WHERE code = 'BK-LATER'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM sys_log WHERE action = '还原备份' AND detail = $1", name),
            "1");
  EXPECT_EQ(s.redis.command({"EXISTS", "dict:specimen_category"}), "0");
  EXPECT_EQ(s.redis.command({"EXISTS", "itemstat:BK-0001"}), "0");
  EXPECT_EQ(s.redis.command({"EXISTS", "other:kept"}), "1");

  auto list = site.call("GET", "/backups");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json()["items"].size(), 1u) << list.body;
  EXPECT_EQ(list.json()["items"][0]["name"], name);
  EXPECT_EQ(list.json()["items"][0]["restorable"], true);
}

// A damaged archive fails part-way, after its drops: the restore runs in one transaction, so
// every row stays where it was.
TEST(Backups, DamagedArchiveChangesNothing) {
  Site site;
  // Rows that do not compress away, so that the damage lands among the table data, after
  // pg_restore has dropped and recreated the tables.
  mustExec(
      "INSERT INTO sys_log (action, detail) SELECT '填充', md5(i::text) || md5((i * 7)::text) "
      "FROM generate_series(1, 4000) AS i");
  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto archive = readFile(site.backups() / made.json()["name"].get<std::string>());
  ASSERT_GT(archive.size(), 100'000u);
  std::string corrupt = archive;
  std::fill_n(corrupt.begin() + static_cast<std::ptrdiff_t>(corrupt.size() * 6 / 10), 4096, '\0');
  site.put("truncated.dump", std::string_view(archive).substr(0, archive.size() * 7 / 10));
  site.put("corrupt.dump", corrupt);
  mustExec("INSERT INTO lab (name, code) VALUES ('备份后新增', 'BK-DAMAGED')");

  for (const char* name : {"truncated.dump", "corrupt.dump"}) {
    SCOPED_TRACE(name);
    auto before = rowCounts();
    auto r = site.restore(name);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(errorOf(r).starts_with("还原失败：")) << errorOf(r);
    EXPECT_GT(errorOf(r).size(), std::string_view("还原失败：").size());
    EXPECT_EQ(rowCounts(), before);
    EXPECT_EQ(scalar("SELECT count(*) FROM lab WHERE code = 'BK-DAMAGED'"), "1");
    auto next = site.call("GET", "/labs");
    EXPECT_EQ(next.status, 200) << errorOf(next);
  }
}

TEST(Backups, NamesAndConfirmation) {
  Site site;
  site.put("x.dump", "not an archive");
  site.put("notes.json", R"({"a":1})");
  site.put("readme.txt", "text");
  site.put("报告.json", "{}");
  writeFile(site.data() / "secret.dump", "outside the backup folder");
  struct Case {
    const char* method;
    const char* target;
    std::string_view body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/backups/readme.txt", {}, 400, "文件名不正确"},
      {"GET", "/backups/x.txt", {}, 400, "文件名不正确"},
      {"GET", "/backups/x.dump.gz", {}, 400, "文件名不正确"},
      // A folder part, with either slash, is refused, not reduced to its last element.
      {"GET", "/backups/..%5Csecret.dump", {}, 400, "文件名不正确"},
      {"GET", "/backups/sub%5Cx.dump", {}, 400, "文件名不正确"},
      {"POST", "/backups/..%5Csecret.dump/restore", kRestore, 400, "文件名不正确"},
      {"POST", "/backups/sub%5Cx.dump/restore", kRestore, 400, "文件名不正确"},
      {"POST", "/backups/sub%5Cnotes.txt/restore", kRestore, 400, "文件名不正确"},
      {"POST", "/backups/notes.json/restore", kRestore, 400, "只能还原数据库整库备份"},
      {"POST", "/backups/readme.txt/restore", kRestore, 400, "只能还原数据库整库备份"},
      {"POST", "/backups/x.dump/restore", R"({"confirm":"restore"})", 400,
       "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/x.dump/restore", R"({"confirm":" RESTORE"})", 400,
       "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/x.dump/restore", R"({"confirm":1})", 400, "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/x.dump/restore", "{}", 400, "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/x.dump/restore", {}, 400, "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/notes.json/restore", R"({"confirm":"restore"})", 400,
       "还原会覆盖当前数据，请确认"},
      {"POST", "/backups/missing.dump/restore", kRestore, 404, "备份不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.body));
    auto r = site.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }

  auto json = site.call("GET", "/backups/notes.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"a":1})");
  EXPECT_EQ(json.header("Content-Disposition"), "attachment; filename=\"notes.json\"");
  auto dump = site.call("GET", "/backups/x.dump");
  EXPECT_EQ(dump.status, 200);
  EXPECT_EQ(dump.body, "not an archive");
  auto chinese = site.call("GET", "/backups/%E6%8A%A5%E5%91%8A.json");
  EXPECT_EQ(chinese.status, 200);
  EXPECT_EQ(chinese.header("Content-Disposition"),
            "attachment; filename=\"______.json\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.json");
  auto missing = site.call("GET", "/backups/missing.dump");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.json().is_discarded()) << "a JSON error body: " << missing.body;
  EXPECT_EQ(missing.header("Content-Disposition"), "");
  // A forward slash splits the path: no route takes it, and nothing outside the folder is
  // sent.
  auto escaped = site.call("GET", "/backups/..%2Fsecret.dump");
  EXPECT_NE(escaped.status, 200);
  EXPECT_EQ(escaped.body.find("outside"), std::string::npos);
}

// The router never hands a handler a name with "/" (it splits the path there), but the
// handlers refuse one whatever gives it to them.
TEST(Backups, HandlersRefuseANameWithAForwardSlash) {
  Site site;
  site.put("x.dump", "not an archive");
  writeFile(site.data() / "secret.dump", "outside the backup folder");
  for (const char* name : {"a/x.dump", "../secret.dump", "./x.dump", "../../etc/passwd.json"}) {
    for (bool restore : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", restore ? "restore" : "download", name));
      std::istringstream body(restore ? std::string(kRestore) : std::string());
      web::Context c(restore ? "POST" : "GET", "/api/v1/backups/x", {}, &body);
      c.setParams({{"name", name}});
      if (restore) {
        site.server().restoreBackup(c);
      } else {
        site.server().downloadBackup(c);
      }
      EXPECT_EQ(c.status(), 400);
      EXPECT_EQ(c.responseBody(), R"({"error":"文件名不正确"})");
    }
  }
}

TEST(Backups, ListShowsOnlyBackupFiles) {
  Site site;
  auto empty = site.call("GET", "/backups");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"items":[]})");

  site.put("b.json", "{}");
  auto dump = site.put("a.dump", "12345");
  site.put("c.txt", "text");
  site.put("UPPER.DUMP", "case matters");
  fs::create_directories(site.backups() / "folder.dump");
  // 2024-05-17 08:30:00.25 UTC
  timespec times[2] = {{1715934600, 250'000'000}, {1715934600, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dump.c_str(), times, 0), 0);

  auto r = site.call("GET", "/backups");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = r.json()["items"];
  ASSERT_EQ(items.size(), 2u) << r.body;
  EXPECT_EQ(items[0], nlohmann::json({{"name", "a.dump"},
                                      {"size", 5},
                                      {"created_at", "2024-05-17T16:30:00.25+08:00"},
                                      {"restorable", true}}));
  EXPECT_EQ(items[1]["name"], "b.json");
  EXPECT_EQ(items[1]["restorable"], false);
}

TEST(Backups, UnusableDatabaseURL) {
  Site site("postgres://127.0.0.1:5432/specimen");  // no user
  site.put("x.dump", "not an archive");
  auto backup = site.backup();
  EXPECT_EQ(backup.status, 500);
  EXPECT_EQ(errorOf(backup), "数据库地址不正确");
  auto restore = site.restore("x.dump");
  EXPECT_EQ(restore.status, 500);
  EXPECT_EQ(errorOf(restore), "数据库地址不正确");
  EXPECT_EQ(site.files(), std::set<std::string>{"x.dump"});
}

TEST(Backups, ToolsThatAreNowhere) {
  Site site;
  site.put("x.dump", "not an archive");
  TempDir nothing;
  ScopedPath path(nothing.path().string());
  auto backup = site.backup();
  EXPECT_EQ(backup.status, 500);
  EXPECT_TRUE(errorOf(backup).starts_with("备份失败：无法启动 pg_dump：No such file or directory"))
      << errorOf(backup);
  auto restore = site.restore("x.dump");
  EXPECT_EQ(restore.status, 500);
  EXPECT_TRUE(
      errorOf(restore).starts_with("还原失败：无法启动 pg_restore：No such file or directory"))
      << errorOf(restore);
  EXPECT_EQ(site.files(), std::set<std::string>{"x.dump"});
}

// The tools get the connection target as arguments and the password in their environment
// only; a URL without a port gives "-p 5432".
TEST(Backups, ToolsGetTheTargetAndThePassword) {
  StandIns tools;
  auto log = tools.dir() / "log";
  auto record = fmt::format(
      "for a in \"$@\"; do echo \"arg:$a\" >> {0}; done\necho \"password:$PGPASSWORD\" >> {0}\n",
      log.string());
  tools.add("pg_dump", record);
  tools.add("pg_restore", record);
  Site site("postgres://tool:s3cret%21@db.invalid/lab?sslmode=disable");

  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto file = (site.backups() / made.json()["name"].get<std::string>()).string();
  EXPECT_EQ(readFile(log),
            fmt::format("arg:-h\narg:db.invalid\narg:-p\narg:5432\narg:-U\narg:tool\n"
                        "arg:-d\narg:lab\narg:-Fc\narg:-f\narg:{}\n"
                        "password:s3cret!\n",
                        file));
  fs::remove(log);
  auto restored = site.restore(made.json()["name"].get<std::string>());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(readFile(log),
            fmt::format("arg:-h\narg:db.invalid\narg:-p\narg:5432\narg:-U\narg:tool\n"
                        "arg:-d\narg:lab\narg:--clean\narg:--if-exists\n"
                        "arg:--no-owner\narg:--single-transaction\narg:{}\n"
                        "password:s3cret!\n",
                        file));
}

TEST(Backups, FailureTextsOfTheTools) {
  std::string long_;
  for (int i = 0; i < 300; ++i) long_ += "错";
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the whole error
  };
  const Case cases[] = {
      {"its output, trimmed", "echo '  pg_dump: error: connection refused  '\necho >&2\nexit 1",
       "备份失败：pg_dump: error: connection refused"},
      {"standard error too, in order", "echo first\necho second >&2\necho third\nexit 1",
       "备份失败：first\nsecond\nthird"},
      // 900 bytes of three-byte characters and "end": the last 400 bytes begin one byte into a
      // character, which is left out.
      {"the end of long output", fmt::format("printf '%s' '{}'\necho end >&2\nexit 2", long_),
       "备份失败：" + long_.substr(long_.size() - 396) + "end"},
      {"no output: the exit status", "exit 3", "备份失败：pg_dump 退出码 3"},
      {"no output: the signal", "kill -9 $$", "备份失败：pg_dump 被信号 9 终止"},
  };
  StandIns tools;
  Site site;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.add("pg_dump", c.script);
    auto r = site.backup();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), c.want);
    EXPECT_EQ(site.files(), std::set<std::string>{}) << "the failed backup's file is left";
  }
}

// A tool is done when it ends, also when its output stays open after it (a child of its own
// keeps it here; a process forked elsewhere in the server can inherit it too).
TEST(Backups, ToolEndsWhileItsOutputStaysOpen) {
  struct Case {
    int exit;
    int status;
    const char* error;
  };
  const Case cases[] = {{0, 200, ""}, {1, 500, "备份失败：oops"}};
  StandIns tools;
  auto pidFile = tools.dir() / "pid";
  Site site;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    tools.add("pg_dump", fmt::format("echo oops\nsleep 60 &\necho $! > {}\nexit {}\n",
                                     pidFile.string(), c.exit));
    // The stand-in's child is ended whatever the request gives.
    auto child = std::unique_ptr<const fs::path, void (*)(const fs::path*)>(
        &pidFile, [](const fs::path* file) {
          if (!fs::exists(*file)) return;
          ::kill(std::stoi(readFile(*file)), SIGKILL);
          fs::remove(*file);
        });
    auto r = site.backup();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
}

// Backups in the same second get names of their own: none overwrites an earlier file, and a
// failed one deletes only the file it made itself.
TEST(Backups, SameSecondBackupsNeverOverwrite) {
  Site site;
  std::set<std::string> earlier;
  for (int t = 0; t < 3; ++t) {
    site.put(nameOfSecond(t), "an earlier backup");
    earlier.insert(nameOfSecond(t));
  }
  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto name = made.json()["name"].get<std::string>();
  EXPECT_FALSE(earlier.contains(name)) << name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(specimen-\d{8}-\d{6}-\d+\.dump)"))) << name;
  for (const auto& e : earlier) EXPECT_EQ(readFile(site.backups() / e), "an earlier backup") << e;

  {
    StandIns tools;
    tools.add("pg_dump", "echo broken >&2\nexit 1");
    auto failed = site.backup();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(errorOf(failed), "备份失败：broken");
  }
  auto files = earlier;
  files.insert(name);
  EXPECT_EQ(site.files(), files);
  for (const auto& e : earlier) EXPECT_EQ(readFile(site.backups() / e), "an earlier backup") << e;

  // Backups at the same moment, with the real tool.
  constexpr int kTogether = 4;
  std::vector<Response> answers(kTogether);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTogether; ++i)
      threads.emplace_back([&, i] { answers[i] = site.backup(); });
  }
  std::set<std::string> names;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    names.insert(a.json()["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kTogether));
  for (const auto& n : names) {
    EXPECT_FALSE(files.contains(n)) << n;
    EXPECT_GT(fs::file_size(site.backups() / n), 1000u) << n;
  }
}

// A restore ends every other session of its database before pg_restore starts, so it never
// runs beside another restore or a backup: whichever comes second waits, and both succeed.
// Whether a tool has a session in the program's database, seen through a pool of the test's
// own: the program's pool keeps everyone off the database while a restore runs.
bool running(std::string_view tool) {
  static auto watch = db::Pool::open(Stack::get().database.url(), 1);
  if (!watch) return false;
  auto r = (*watch)->queryRow(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND application_name = $1",
      tool);
  return r && r->text(0, 0) == "1";
}

// Enough rows that each tool runs for a while; gone again at the end of the scope.
class Filler {
 public:
  Filler() {
    mustExec(
        "INSERT INTO sys_log (action, detail) SELECT '填充', repeat(md5(i::text), 8) "
        "FROM generate_series(1, 60000) AS i");
  }
  ~Filler() { mustExec("DELETE FROM sys_log WHERE action = '填充'"); }
};

// Requests under way when a restore begins finish, and those that come while it runs wait for
// it and then succeed, reads and writes alike, with more clients than the pool has
// connections; a session left open elsewhere in the middle of a transaction on the tables
// does not keep the restore waiting.
TEST(Backups, RequestsDuringARestoreWaitForIt) {
  Site site;
  Filler filler;
  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto name = made.json()["name"].get<std::string>();

  auto outside = db::Pool::open(Stack::get().database.url(), 1);
  ASSERT_TRUE(outside) << outside.error().message;
  auto tx = (*outside)->begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("LOCK TABLE lab IN ROW EXCLUSIVE MODE"));

  const int clients = Stack::get().pool->size() + 4;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::jthread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; !done; ++n) {
        auto r = i % 2 == 0 ? site.call("GET", "/labs")
                            : site.call("POST", "/labs",
                                        fmt::format(R"({{"name":"{0}","code":"{0}"}})",
                                                    fmt::format("RESTORE-WAIT-{}-{}", i, n)));
        ++sent;
        if (r.status != 200) {
          std::lock_guard lock(mu);
          failures.push_back(fmt::format("client {} request {}: {}", i, n, errorOf(r)));
        }
      }
    });
  }
  ASSERT_TRUE(within(10s, [&] { return sent > clients; })) << "the clients never got going";
  auto restored = site.restore(name);
  int during = sent;
  ASSERT_TRUE(within(10s, [&] { return sent > during + clients; }))
      << "the clients stopped after the restore";
  done = true;
  threads.clear();
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(tx->exec("SELECT 1")) << "the outside session was left open";
  mustExec("DELETE FROM lab WHERE code LIKE 'RESTORE-WAIT-%'");
}

TEST(Backups, RestoresRunAloneAndBackupsWaitForThem) {
  Site site;
  Filler filler;
  auto made = site.backup();
  ASSERT_EQ(made.status, 200) << made.body;
  auto name = made.json()["name"].get<std::string>();
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {{"restore", "restore"}, {"backup", "restore"}, {"restore", "backup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", c.first, c.second));
    auto send = [&](std::string_view what) {
      return what == "restore" ? site.restore(name) : site.backup();
    };
    Response first, second;
    std::jthread thread([&] { first = send(c.first); });
    ASSERT_TRUE(within(20s, [&] {
      return running(std::string_view(c.first) == "restore" ? "pg_restore" : "pg_dump");
    })) << "the first tool was never seen running";
    second = send(c.second);
    thread.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(second.status, 200) << second.body;
  }
}

// One request on a connection of the test's own, which it can close at any moment.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { close(); }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A client that goes away while the tool runs gets the tool killed and reaped, and the
// partial backup deleted.
TEST(Backups, ClientGoneKillsTheTool) {
  StandIns tools;
  auto pidFile = tools.dir() / "pid";
  tools.add("pg_dump",
            fmt::format("echo $$ > {0}.tmp\nmv {0}.tmp {0}\nexec sleep 60\n", pidFile.string()));
  Site site;
  RawClient client(site.port());
  client.send(
      fmt::format("POST /api/v1/backups HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer "
                  "{}\r\nContent-Length: 0\r\n\r\n",
                  Stack::get().token));
  ASSERT_TRUE(within(20s, [&] { return fs::exists(pidFile); })) << "the tool never started";
  auto pid = std::stoi(readFile(pidFile));
  auto proc = fs::path("/proc") / std::to_string(pid);
  ASSERT_TRUE(fs::exists(proc));
  EXPECT_EQ(site.files().size(), 1u);

  client.close();
  EXPECT_TRUE(within(5s, [&] { return !fs::exists(proc); })) << "pg_dump " << pid << " still runs";
  EXPECT_TRUE(within(5s, [&] { return site.files().empty(); })) << "the partial backup is left";
}

}  // namespace
