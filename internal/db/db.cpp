#include "db/db.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/time.h"

namespace db {
namespace {

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// errors are reported on one line, so each line break and the blanks after it become a blank.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') {
      out += s[i];
      continue;
    }
    while (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) ++i;
    out += ' ';
  }
  return out;
}

// The error of a failed statement, in the form "ERROR: text (SQLSTATE code)".
Error resultError(PGconn* conn, const PGresult* res) {
  Error e;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (primary != nullptr) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    e.sqlstate = state ? state : "";
    e.message =
        fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, e.sqlstate);
  } else {
    e.message = trimRight(PQerrorMessage(conn));
    if (e.message.empty()) e.message = "database connection failed";
  }
  return e;
}

template <typename T>
std::string arrayOf(const std::vector<T>& values, auto&& element) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    element(out, values[i]);
  }
  out += '}';
  return out;
}

// Says once that the database does not know the process's zone; sessions then keep the
// database's own.
void warnZone(const std::string& zone, const Error& e) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::logf("postgres: time zone {} not accepted, keeping the database's: {}", zone, e.message);
  });
}

}  // namespace

const std::string& localZone() {
  static const std::string zone = [] {
    std::string tz;
    if (const char* env = std::getenv("TZ"); env != nullptr) tz = env;
    if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
    if (!tz.empty() && tz.front() != '/') return tz;
    // A path names a zone file (by default /etc/localtime, a link into the zone database);
    // the zone's name is what follows "zoneinfo/".
    std::string path = tz.empty() ? "/etc/localtime" : tz;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    std::string text = ec ? path : target.string();
    auto at = text.find("zoneinfo/");
    return at == std::string::npos ? std::string() : text.substr(at + 9);
  }();
  return zone;
}

std::string arrayLiteral(const std::vector<std::int64_t>& values) {
  return arrayOf(values, [](std::string& out, std::int64_t v) { out += std::to_string(v); });
}

std::string arrayLiteral(const std::vector<std::optional<std::int64_t>>& values) {
  return arrayOf(values, [](std::string& out, const std::optional<std::int64_t>& v) {
    out += v ? std::to_string(*v) : "NULL";
  });
}

std::string arrayLiteral(const std::vector<std::string>& values) {
  return arrayOf(values, [](std::string& out, const std::string& v) {
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  });
}

long Rows::affected() const {
  const char* n = PQcmdTuples(res_.get());
  return (n && *n) ? std::atol(n) : 0;
}

std::string Rows::text(int row, int col) const {
  return std::string(PQgetvalue(res_.get(), row, col),
                     static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}

std::int64_t Rows::int64(int row, int col) const {
  if (isNull(row, col)) return 0;
  std::int64_t v = 0;
  const char* s = PQgetvalue(res_.get(), row, col);
  std::from_chars(s, s + PQgetlength(res_.get(), row, col), v);
  return v;
}

std::optional<std::int64_t> Rows::optInt64(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return int64(row, col);
}

bool Rows::boolean(int row, int col) const {
  return !isNull(row, col) && PQgetvalue(res_.get(), row, col)[0] == 't';
}

double Rows::number(int row, int col) const {
  if (isNull(row, col)) return 0;
  return std::strtod(PQgetvalue(res_.get(), row, col), nullptr);
}

nlohmann::ordered_json Rows::timestamp(int row, int col) const {
  if (isNull(row, col)) return nullptr;
  std::int64_t secs = 0;
  int micros = 0;
  auto t = text(row, col);
  if (!base::parseTimestamptz(t, &secs, &micros)) return t;
  return base::formatTimestamp(secs, micros);
}

nlohmann::ordered_json Rows::optText(int row, int col) const {
  if (isNull(row, col)) return nullptr;
  return text(row, col);
}

Result<Rows> Conn::exec(std::string_view sql, const std::vector<Param>& params) {
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // Text parameters travel as C strings: a NUL byte would silently cut the value short.
    if (p && p->find('\0') != std::string::npos) {
      return std::unexpected(Error{"invalid byte sequence for encoding \"UTF8\": 0x00", "22021"});
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(res);
  Error e = resultError(conn_, res);
  PQclear(res);
  return std::unexpected(std::move(e));
}

void Conn::watchMessages() {
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* r) {
        const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr &&
            (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
          static_cast<Conn*>(self)->ended_ = true;
        }
      },
      this);
}

bool Conn::alive() {
  if (ended_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQconsumeInput(conn_) == 0) return false;
  // Parsing what arrived runs the notice receiver, which marks a session the server ended.
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return !ended_ && PQstatus(conn_) == CONNECTION_OK;
}

void Lease::giveBack() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
}

Result<Rows> Lease::run(std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) return std::unexpected(Error{"the connection was given back to the pool", "", false});
  pool_->statements_.fetch_add(1, std::memory_order_relaxed);
  return conn_->exec(sql, params);
}

Result<Rows> Tx::run(std::string_view sql, const std::vector<Param>& params) {
  // 25000: invalid_transaction_state, as the server says for a statement outside a transaction.
  if (done_) return std::unexpected(Error{"the transaction has ended", "25000", false});
  return lease_.run(sql, params);
}

Result<void> Tx::commit() {
  if (done_) return std::unexpected(Error{"the transaction has ended", "25000", false});
  done_ = true;
  auto r = lease_.run("COMMIT", {});
  // A connection still inside a transaction (COMMIT never reached the server) is broken, and
  // the pool drops it rather than keep it.
  lease_.giveBack();
  if (!r) return std::unexpected(r.error());
  // COMMIT of a transaction that had already failed succeeds as a ROLLBACK.
  if (r->commandStatus() == "ROLLBACK") {
    return std::unexpected(Error{"transaction was rolled back", "25P02", false});
  }
  return {};
}

Result<void> Tx::rollback() {
  if (done_) return {};
  done_ = true;
  auto r = lease_.run("ROLLBACK", {});
  lease_.giveBack();
  if (!r) return std::unexpected(r.error());
  return {};
}

int Pool::defaultSize() {
  return std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}

Result<std::unique_ptr<Pool>> Pool::open(const std::string& url, int size,
                                         std::chrono::milliseconds wait) {
  if (size <= 0) size = defaultSize();
  if (wait <= std::chrono::milliseconds::zero()) wait = kDefaultPoolWait;
  std::unique_ptr<Pool> pool(new Pool(url, size, wait));
  auto conn = pool->connect();
  if (!conn) return std::unexpected(conn.error());
  auto ping = (*conn)->exec("SELECT 1", {});
  if (!ping) return std::unexpected(ping.error());
  {
    std::lock_guard lock(pool->mu_);
    pool->idle_.push_back(std::move(*conn));
    pool->open_ = 1;
  }
  return pool;
}

Pool::~Pool() { close(); }

void Pool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
}

Result<std::unique_ptr<Conn>> Pool::connect() {
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url_.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  auto conn = std::make_unique<Conn>(raw);
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
    std::string msg = raw ? trimRight(PQerrorMessage(raw)) : "out of memory";
    return std::unexpected(Error{msg.empty() ? "cannot connect" : msg, "", false});
  }
  conn->watchMessages();
  // Timestamps are read in ISO form whatever the server's defaults, and dates are days of the
  // server's own zone, not of the database's.
  auto set = conn->exec("SET DateStyle = 'ISO, YMD'", {});
  if (!set) return std::unexpected(set.error());
  if (const auto& zone = localZone(); !zone.empty()) {
    auto tz = conn->exec("SELECT set_config('TimeZone', $1, false)", {zone});
    if (!tz && !tz.error().sqlstate.starts_with("22")) return std::unexpected(tz.error());
    if (!tz) warnZone(zone, tz.error());
  }
  return conn;
}

namespace {

// Waits while the pool is held; false when the hold outlasted kHoldWait.
bool waitOutHold(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& held,
                 const bool& closed) {
  return cv.wait_for(lock, kHoldWait, [&] { return !held || closed; });
}

}  // namespace

Result<Lease> Pool::acquire() {
  auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return std::unexpected(Error{"closed pool", "", false});
    if (held_) {
      // Whatever holds the pool (a restore) is soon done; the wait for a free connection
      // starts again after it.
      if (!waitOutHold(lock, cv_, held_, closed_)) {
        return std::unexpected(Error{"the database is held by a restore", "", false});
      }
      deadline = std::chrono::steady_clock::now() + wait_;
      continue;
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      // The check reads the socket: it runs outside the lock, so that the other callers
      // take and give back connections meanwhile.
      lock.unlock();
      if (conn->alive()) return Lease(this, std::move(conn));
      conn.reset();  // died while idle (a server restart): replaced below
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < size_) {
      ++open_;
      lock.unlock();
      auto conn = connect();
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    // Past the deadline the loop runs once more, so a connection that came back just then is
    // still taken.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ && idle_.empty() &&
        open_ >= size_) {
      return std::unexpected(Error{
          fmt::format("no free database connection within {} ms ({} in use)", wait_.count(), open_),
          "", false});
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  bool reusable = !closed_ && !held_ && !conn->broken();
  if (reusable) {
    idle_.push_back(std::move(conn));
    // Woken after the unlock, a waiter does not block on the lock at once.
    lock.unlock();
    cv_.notify_one();
    return;
  }
  --open_;
  // While the pool is held the holder waits for the count to reach zero, beside callers that
  // wait for the hold to end: each must see the change.
  bool wake = held_;
  lock.unlock();
  conn.reset();  // the session ends outside the lock
  if (wake) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

Result<Hold> Pool::hold(std::chrono::milliseconds drain) {
  std::unique_lock lock(mu_);
  if (!waitOutHold(lock, cv_, held_, closed_)) {
    return std::unexpected(Error{"the database is held by a restore", "", false});
  }
  if (closed_) return std::unexpected(Error{"closed pool", "", false});
  held_ = true;
  auto idle = std::move(idle_);
  idle_.clear();
  open_ -= static_cast<int>(idle.size());
  cv_.wait_for(lock, drain, [&] { return open_ == 0 || closed_; });
  ++open_;  // the hold's own connection
  lock.unlock();
  idle.clear();
  auto conn = connect();
  if (!conn) {
    endHold();
    return std::unexpected(conn.error());
  }
  return Hold(this, std::move(*conn));
}

void Pool::endHold() {
  {
    std::lock_guard lock(mu_);
    --open_;
    held_ = false;
  }
  cv_.notify_all();
}

Hold::~Hold() {
  if (pool_ == nullptr) return;
  conn_.reset();
  pool_->endHold();
}

Result<Rows> Hold::run(std::string_view sql, const std::vector<Param>& params) {
  pool_->statements_.fetch_add(1, std::memory_order_relaxed);
  return conn_->exec(sql, params);
}

Result<Cursor> Cursor::open(Pool& pool, std::string_view sql, const std::vector<Param>& params,
                            int batch) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  auto begin = lease->run("BEGIN READ ONLY", {});
  if (!begin) return std::unexpected(begin.error());
  Tx tx(std::move(*lease));
  auto declared = tx.run("DECLARE rows_cursor NO SCROLL CURSOR FOR " + std::string(sql), params);
  if (!declared) return std::unexpected(declared.error());
  return Cursor(std::move(tx), batch);
}

Result<Rows> Cursor::next() {
  return tx_.run(fmt::format("FETCH FORWARD {} FROM rows_cursor", batch_), {});
}

Result<Tx> Pool::begin() {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = lease->run("BEGIN", {});
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*lease));
}

Result<Rows> Pool::run(std::string_view sql, const std::vector<Param>& params) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  return lease->run(sql, params);
}

}  // namespace db
