// Database backups: pg_dump writes archives into DATA_DIR/backups, pg_restore loads one back.
// The server never reads or writes the data itself; it runs PostgreSQL's own client tools.
//
// One restore at a time, and never while a backup runs: a restore first ends every other
// session of the database (a pg_dump's or another pg_restore's included), so the two would
// break each other. Backups share the lock and run side by side; a restore waits for the
// running backups, and backups started meanwhile wait for the restore. A request whose
// client goes away while it waits gives up.
#include "httpserver/backup.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/item_status.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"
#include "web/static_files.h"

namespace httpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a waiting request looks whether its client is still there.
constexpr auto kPoll = 100ms;
// Output kept of a running tool: only its end is ever reported. Past kKeptOutput * 2 bytes
// the front is dropped down to kKeptOutput.
constexpr std::size_t kKeptOutput = 64 * 1024;
// Names tried for one second's backup: the plain one, then "-1" to "-99".
constexpr int kNameTries = 100;

std::shared_timed_mutex& backupLock() {
  static std::shared_timed_mutex lock;
  return lock;
}

// Takes the lock, waiting while the client of c is still there; false when it went away.
template <typename Lock>
bool lockWhileWanted(const web::Context& c, Lock& lock) {
  while (!lock.try_lock_for(kPoll)) {
    if (c.clientGone()) return false;
  }
  return true;
}

void freeOptions(PQconninfoOption* o) { PQconninfoFree(o); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A name the client gave that points outside the backup folder (a folder part, with either
// slash) or that no file can have.
bool hasFolderPart(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// The program's full path: a name with a slash as it is, else the first executable file of
// that name in a folder of PATH (as execvp would choose it). Looking it up here, not in the
// child, lets a missing tool be reported with the system's reason.
std::expected<std::string, std::string> findProgram(const std::string& program) {
  auto usable = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (program.find('/') != std::string::npos) {
    if (int err = usable(program); err != 0) {
      return std::unexpected(fmt::format("无法启动 {}：{}", program, std::strerror(err)));
    }
    return program;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  int reason = ENOENT;
  while (true) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    int err = usable(candidate);
    if (err == 0) return candidate;
    if (err == EACCES) reason = EACCES;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(
      fmt::format("无法启动 {}：{}（PATH 中没有可执行的该程序）", program, std::strerror(reason)));
}

// Collects a tool's output, keeping only as much of its end as a failure message can need.
class Output {
 public:
  void append(const char* data, std::size_t n) {
    text_.append(data, n);
    if (text_.size() > 2 * kKeptOutput) {
      text_.erase(0, text_.size() - kKeptOutput);
      cut_ = true;
    }
  }
  // The output without surrounding white space (at its front only when nothing was dropped
  // there), its last kToolOutputTail bytes when longer.
  std::string tail() const {
    std::string_view s = text_;
    while (std::size_t n = base::spaceAtBack(s)) s.remove_suffix(n);
    if (!cut_) {
      while (std::size_t n = base::spaceAtFront(s)) s.remove_prefix(n);
    }
    return base::utf8Tail(s, kToolOutputTail);
  }

 private:
  std::string text_;
  bool cut_ = false;
};

// How a child that was reaped ended, for a failure without output.
std::string exitText(std::string_view tool, int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("{} 被信号 {} 终止", tool, WTERMSIG(status));
  }
  return fmt::format("{} 退出码 {}", tool, WEXITSTATUS(status));
}

// Kills the child and waits for it, so that it leaves no zombie behind.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The local time of now as "YYYYMMDD-HHMMSS".
std::string stamp() {
  time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  char buf[32];
  auto n = ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
  return std::string(buf, n);
}

// Creates a new, empty backup file of this second in dir and gives its name: no other
// backup, running at the same moment or earlier, can have it, because the file is created
// exclusively (a taken name gets the next suffix). Owner-only: it holds every password hash.
std::expected<std::string, std::string> newBackupFile(const fs::path& dir) {
  std::string base = "specimen-" + stamp();
  for (int i = 0; i < kNameTries; ++i) {
    std::string name = i == 0 ? base + ".dump" : fmt::format("{}-{}.dump", base, i);
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("无法创建 {}：{}", name, std::strerror(errno)));
    }
  }
  return std::unexpected("无法创建备份文件：同一秒内的文件名已用尽");
}

// The Content-Disposition of a download named name (RFC 6266): a quoted plain name, and
// for any other the name percent-encoded in UTF-8 (RFC 8187) after an ASCII stand-in.
std::string attachment(std::string_view name) {
  auto plain = [](unsigned char ch) {
    return std::isalnum(ch) != 0 || ch == '.' || ch == '-' || ch == '_';
  };
  std::string fallback, encoded;
  bool allPlain = true;
  for (unsigned char ch : name) {
    if (plain(ch)) {
      fallback.push_back(static_cast<char>(ch));
      encoded.push_back(static_cast<char>(ch));
    } else {
      allPlain = false;
      fallback.push_back('_');
      encoded += fmt::format("%{:02X}", ch);
    }
  }
  if (allPlain) return fmt::format("attachment; filename=\"{}\"", fallback);
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

}  // namespace

std::expected<PGTarget, std::string> parseDatabaseURL(std::string_view url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return std::unexpected("not a postgres:// URL");
  }
  // Query options (sslmode and the like) are not passed on; libpq would read host and port
  // settings among them too.
  std::string text(url.substr(0, url.find('?')));
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&freeOptions)> options(
      PQconninfoParse(text.c_str(), &err), &freeOptions);
  if (!options) {
    std::string why = err != nullptr ? base::trimSpace(err) : "cannot parse the URL";
    PQfreemem(err);
    return std::unexpected(why);
  }
  PGTarget t;
  for (auto* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "host") t.host = o->val;
    if (key == "port") t.port = o->val;
    if (key == "user") t.user = o->val;
    if (key == "password") t.password = o->val;
    if (key == "dbname") t.database = o->val;
  }
  if (t.user.empty()) return std::unexpected("the URL names no user");
  if (t.host.find(',') != std::string::npos || t.port.find(',') != std::string::npos) {
    return std::unexpected("the URL names more than one host");
  }
  if (t.port.empty()) t.port = "5432";
  if (!allDigits(t.port) || t.port.size() > 5 || std::stoi(t.port) > 65535) {
    return std::unexpected("the URL's port is not a port number");
  }
  return t;
}

std::string pgTool(std::string_view name, const fs::path& exeDir) {
  std::error_code ec;
  auto file = exeDir / "pgsql" / "bin" / name;
  if (fs::exists(file, ec) && !fs::is_directory(file, ec)) return file.string();
  return std::string(name);
}

std::string pgTool(std::string_view name) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::string(name);
  return pgTool(name, self.parent_path());
}

std::expected<void, std::string> runPG(const web::Context& c, std::string_view tool,
                                       const std::vector<std::string>& args,
                                       const PGTarget& target) {
  auto program = findProgram(pgTool(tool));
  if (!program) return std::unexpected(program.error());

  Poco::Process::Env env{{"PGPASSWORD", target.password}};
  // One pipe for both streams: the tool's messages stay in the order it wrote them, and there
  // is only one pipe to drain.
  Poco::Pipe out;
  pid_t pid;
  try {
    auto handle = Poco::Process::launch(*program, args, nullptr, &out, &out, env);
    pid = handle.id();
  } catch (const Poco::Exception& e) {
    return std::unexpected(fmt::format("无法启动 {}：{}", *program, e.displayText()));
  }

  Output output;
  int fd = out.readHandle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::array<char, 8192> buf;
  bool open = true;    // the pipe may still bring output
  bool ended = false;  // the tool has ended and is reaped; status tells how
  int status = 0;
  // The end of the output is not the end of the tool, nor the other way round: a process
  // forked elsewhere in the server (or the tool's own child) may hold a copy of the pipe's
  // writing end and keep the pipe open after the tool has ended. So the tool's end is watched
  // on its own, and once it has come, what is already in the pipe is read and no more.
  while (open || !ended) {
    if (c.clientGone()) {
      if (!ended) killAndReap(pid);
      return std::unexpected(fmt::format("客户端已断开，已停止 {}", tool));
    }
    if (!ended) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) ended = true;
      if (done < 0 && errno != EINTR) {
        return std::unexpected(fmt::format("等待 {} 失败：{}", tool, std::strerror(errno)));
      }
    }
    if (!open) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ended ? 0 : static_cast<int>(kPoll.count()));
    if (ready == 0 && ended) break;
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) open = false;
      continue;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      output.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      open = false;  // every writing end is closed
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  auto text = output.tail();
  return std::unexpected(text.empty() ? exitText(tool, status) : text);
}

void Server::listBackups(web::Context& c) {
  struct Entry {
    std::string name;
    std::int64_t size;
    base::Time modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  auto dir = fs::path(cfg_.DataDir) / "backups";
  fs::create_directories(dir, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.ends_with(".dump") && !name.ends_with(".json")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({name, static_cast<std::int64_t>(st.st_size),
                       base::Time{st.st_mtim.tv_sec, static_cast<int>(st.st_mtim.tv_nsec)}});
  }
  std::ranges::sort(entries, {}, &Entry::name);
  auto items = web::JSON::array();
  for (const auto& e : entries) {
    items.push_back({{"name", e.name},
                     {"size", e.size},
                     {"created_at", e.modified.format()},
                     {"restorable", e.name.ends_with(".dump")}});
  }
  c.json(200, web::JSON{{"items", std::move(items)}});
}

void Server::createBackup(web::Context& c) {
  auto target = parseDatabaseURL(cfg_.DatabaseURL);
  if (!target) {
    fail(c, 500, "数据库地址不正确");
    return;
  }
  std::error_code ec;
  auto dir = fs::path(cfg_.DataDir) / "backups";
  fs::create_directories(dir, ec);  // a failure shows when the file cannot be made
  std::shared_lock lock(backupLock(), std::defer_lock);
  if (!lockWhileWanted(c, lock)) {
    fail(c, 500, "备份失败：客户端已断开");
    return;
  }
  auto name = newBackupFile(dir);
  if (!name) {
    fail(c, 500, "备份失败：" + name.error());
    return;
  }
  auto file = dir / *name;
  auto ran = runPG(c, kPgDump,
                   {"-h", target->host, "-p", target->port, "-U", target->user, "-d",
                    target->database, "-Fc", "-f", file.string()},
                   *target);
  if (!ran) {
    fs::remove(file, ec);  // the file this request created, and no other
    fail(c, 500, "备份失败：" + ran.error());
    return;
  }
  lock.unlock();
  auto user = current(c);
  audit(db_, user.id, user.username, "数据备份", "backup", *name);
  c.json(200, web::JSON{{"name", *name}});
}

void Server::downloadBackup(web::Context& c) {
  auto name = c.param("name");
  if (hasFolderPart(name) || (!name.ends_with(".dump") && !name.ends_with(".json"))) {
    fail(c, 400, "文件名不正确");
    return;
  }
  web::serveFile(c, fs::path(cfg_.DataDir) / "backups" / name);
  if (c.status() < 300 || c.status() == 304) c.setHeader("Content-Disposition", attachment(name));
}

void Server::restoreBackup(web::Context& c) {
  auto body = readJSON(c);
  std::string confirm;
  if (!body || !body->text("confirm", confirm) || confirm != "RESTORE") {
    fail(c, 400, "还原会覆盖当前数据，请确认");
    return;
  }
  auto name = c.param("name");
  if (hasFolderPart(name)) {
    fail(c, 400, "文件名不正确");
    return;
  }
  if (!name.ends_with(".dump")) {
    fail(c, 400, "只能还原数据库整库备份");
    return;
  }
  auto file = fs::path(cfg_.DataDir) / "backups" / name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    fail(c, 404, "备份不存在");
    return;
  }
  auto target = parseDatabaseURL(cfg_.DatabaseURL);
  if (!target) {
    fail(c, 500, "数据库地址不正确");
    return;
  }
  std::unique_lock lock(backupLock(), std::defer_lock);
  if (!lockWhileWanted(c, lock)) {
    fail(c, 500, "还原失败：客户端已断开");
    return;
  }
  // The server's own requests keep off the database while it is replaced: the hold lets the
  // statements under way finish, and those that come meanwhile wait for the restore rather
  // than fail. pg_restore's drops would still wait for any other session that holds a lock on
  // the tables (a connection left open elsewhere, a request that outlasted the drain), so those
  // are ended.
  std::expected<void, std::string> ran;
  {
    auto hold = db_.hold(db_.wait());
    if (!hold) {
      fail(c, 500, "还原失败：" + hold.error().message);
      return;
    }
    (void)hold->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    // One transaction: an archive that fails part-way leaves the database as it was.
    ran = runPG(c, kPgRestore,
                {"-h", target->host, "-p", target->port, "-U", target->user, "-d", target->database,
                 "--clean", "--if-exists", "--no-owner", "--single-transaction", file.string()},
                *target);
  }  // the hold ends: the requests that waited go on
  lock.unlock();
  if (!ran) {
    fail(c, 500, "还原失败：" + ran.error());
    return;
  }
  // The caches hold the data of before: dictionary lists and item scan states.
  (void)rdb_.delMatching("dict:*");
  dropAllItemStatuses(rdb_);
  auto user = current(c);
  audit(db_, user.id, user.username, "还原备份", "backup", name);
  c.json(200, web::JSON{{"ok", true}});
}

}  // namespace httpserver
