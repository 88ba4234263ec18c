#pragma once

#include <fmt/format.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// A failed database call. sqlstate is PostgreSQL's five-character code when the server
// answered; noRows marks a single-row read that found nothing.
struct Error {
  std::string message;
  std::string sqlstate;
  bool noRows = false;
};

// True when a single-row read found no row.
inline bool notFound(const Error& e) { return e.noRows; }

// True when the database refused the statement's values: a data exception (a bad date, a NUL
// byte) or a constraint (a duplicate, a missing reference), SQLSTATE classes 22 and 23. Any other
// failure (the server gone, no free connection, a time-out) is the database's, not the caller's.
inline bool refused(const Error& e) {
  return e.sqlstate.starts_with("22") || e.sqlstate.starts_with("23");
}

template <typename T>
using Result = std::expected<T, Error>;

// A statement parameter in PostgreSQL's text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

inline Param toParam(std::nullopt_t) { return std::nullopt; }
inline Param toParam(bool v) { return std::string(v ? "true" : "false"); }
inline Param toParam(const std::string& v) { return v; }
inline Param toParam(std::string_view v) { return std::string(v); }
inline Param toParam(const char* v) { return std::string(v); }
template <std::integral T>
requires(!std::same_as<T, bool>) Param toParam(T v) { return fmt::format("{}", v); }
inline Param toParam(double v) { return fmt::format("{}", v); }
template <typename T>
Param toParam(const std::optional<T>& v) {
  return v ? toParam(*v) : std::nullopt;
}
inline Param toParam(const Param& v) { return v; }

// A PostgreSQL array literal of bigint or text values, for "= ANY($1)" and unnest($1).
std::string arrayLiteral(const std::vector<std::int64_t>& values);
std::string arrayLiteral(const std::vector<std::string>& values);
std::string arrayLiteral(const std::vector<std::optional<std::int64_t>>& values);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// The rows of one statement. Getters take (row, column); texts of NULL are empty.
class Rows {
 public:
  explicit Rows(PGresult* r) : res_(r) {}
  int size() const { return PQntuples(res_.get()); }
  bool empty() const { return size() == 0; }
  long affected() const;
  std::string commandStatus() const { return PQcmdStatus(res_.get()); }

  int columns() const { return PQnfields(res_.get()); }
  bool isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  // The text of a value without a copy, valid as long as the rows; empty for NULL.
  std::string_view textView(int row, int col) const {
    return {PQgetvalue(res_.get(), row, col),
            static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
  }
  std::string text(int row, int col) const;
  std::int64_t int64(int row, int col) const;  // 0 for NULL
  std::optional<std::int64_t> optInt64(int row, int col) const;
  bool boolean(int row, int col) const;
  double number(int row, int col) const;
  // A timestamptz as an answer timestamp (RFC 3339, local time); null for NULL.
  nlohmann::ordered_json timestamp(int row, int col) const;
  // A nullable text or date column as JSON: null for NULL, else the text.
  nlohmann::ordered_json optText(int row, int col) const;

 private:
  std::unique_ptr<PGresult, ResultDeleter> res_;
};

// One connection; used through a lease from the pool.
class Conn {
 public:
  explicit Conn(PGconn* c) : conn_(c) {}
  ~Conn() { PQfinish(conn_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params);
  // True unless the connection is healthy and outside any transaction.
  bool broken() const {
    return PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }
  // Reads anything the server sent while the connection was idle; false when it is gone.
  bool alive();
  // Keeps server notices off standard error and notes a FATAL one: the server sends it just
  // before it closes the session (a restart, or the backend ended by an administrator).
  void watchMessages();

 private:
  PGconn* conn_;
  bool ended_ = false;
};

class Pool;

// Formats and runs statements with numbered parameters ($1, $2, ...).
template <typename Self>
class Runner {
 public:
  template <typename... Args>
  Result<Rows> query(std::string_view sql, const Args&... args) {
    return static_cast<Self*>(this)->run(sql, std::vector<Param>{toParam(args)...});
  }
  // Like query, but a statement that returns no row is Error{noRows}.
  template <typename... Args>
  Result<Rows> queryRow(std::string_view sql, const Args&... args) {
    auto r = query(sql, args...);
    if (r && r->empty()) return std::unexpected(Error{"no rows in result set", "", true});
    return r;
  }
  template <typename... Args>
  Result<long> exec(std::string_view sql, const Args&... args) {
    auto r = query(sql, args...);
    if (!r) return std::unexpected(r.error());
    return r->affected();
  }
};

// A connection taken from the pool; goes back (or is dropped when broken) on destruction
// or at giveBack(), after which its statements fail.
class Lease : public Runner<Lease> {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      giveBack();
      pool_ = o.pool_;
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~Lease() { giveBack(); }
  Result<Rows> run(std::string_view sql, const std::vector<Param>& params);
  void giveBack();

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// A transaction on one leased connection. commit() and rollback() end it and give the
// connection back to the pool at once, so the caller may use the pool right after them (the
// operation-log row after a commit) without holding two connections. Destruction rolls back
// a transaction that was neither committed nor rolled back.
class Tx : public Runner<Tx> {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx() { (void)rollback(); }
  // Fails without sending anything once the transaction has ended.
  Result<Rows> run(std::string_view sql, const std::vector<Param>& params);
  Result<void> commit();
  Result<void> rollback();

 private:
  Lease lease_;
  bool done_ = false;
};

// Reads the rows of one query in batches through a cursor inside a read-only transaction of
// its own, so that no more than one batch is held in memory whatever the number of rows. The
// connection stays leased until close() or destruction.
class Cursor {
 public:
  Cursor(Cursor&&) = default;
  // Declares the cursor; a failure here is the query's (a bad statement, no connection).
  static Result<Cursor> open(Pool& pool, std::string_view sql, const std::vector<Param>& params,
                             int batch);
  // The next batch of at most batch rows; an empty one once every row has been read.
  Result<Rows> next();
  // Ends the transaction and gives the connection back.
  void close() { (void)tx_.rollback(); }

 private:
  Cursor(Tx tx, int batch) : tx_(std::move(tx)), batch_(batch) {}
  Tx tx_;
  int batch_;
};

// How long acquire() waits for a free connection when every one is in use.
inline constexpr std::chrono::milliseconds kDefaultPoolWait{5000};
// How long acquire() waits, at most, for a hold on the whole pool to end.
inline constexpr std::chrono::milliseconds kHoldWait{120000};

class Hold;

// A thread-safe pool of connections to one database. Single statements run on a connection
// taken just for them; a connection found dead (the server restarted) is replaced. A caller
// never waits longer than the pool's wait for a connection: it gets an error instead.
class Pool : public Runner<Pool> {
 public:
  // Opens the first connection to check the URL and the server. size <= 0 picks
  // defaultSize(); wait <= 0 picks kDefaultPoolWait.
  static Result<std::unique_ptr<Pool>> open(const std::string& url, int size = 0,
                                            std::chrono::milliseconds wait = kDefaultPoolWait);
  // max(8, 2 x the number of CPUs).
  static int defaultSize();
  ~Pool();

  Result<Lease> acquire();
  Result<Tx> begin();
  // Takes the whole database for one caller, for work that cannot share it (a restore that
  // drops and recreates every table). Waits until every leased connection is back, at most
  // drain; closes them all; and keeps every other acquire() waiting until the hold ends. The
  // hold runs its statements on a connection of its own. Connections still leased when the
  // drain is over stay with their callers; the holder may end their sessions on the server.
  Result<Hold> hold(std::chrono::milliseconds drain);
  Result<Rows> run(std::string_view sql, const std::vector<Param>& params);
  void close();

  int size() const { return size_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Statements sent through this pool since it was opened.
  std::uint64_t statements() const { return statements_.load(); }

 private:
  friend class Lease;
  friend class Hold;
  Pool(std::string url, int size, std::chrono::milliseconds wait)
      : url_(std::move(url)), size_(size), wait_(wait) {}
  Result<std::unique_ptr<Conn>> connect();
  void release(std::unique_ptr<Conn> conn);
  void endHold();

  std::string url_;
  int size_;
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  bool held_ = false;
  std::atomic<std::uint64_t> statements_{0};
};

// The whole pool held by one caller (Pool::hold); the hold ends on destruction.
class Hold : public Runner<Hold> {
 public:
  Hold(Hold&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Hold& operator=(Hold&&) = delete;
  ~Hold();
  Result<Rows> run(std::string_view sql, const std::vector<Param>& params);

 private:
  friend class Pool;
  Hold(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// The WHERE clause of a list query, built from fixed condition texts; each value is bound as
// the next numbered parameter in the order the conditions are added, so user input never
// becomes SQL text.
class Where {
 public:
  // Binds value and returns its placeholder ("$3").
  std::string bind(Param value) {
    params_.push_back(std::move(value));
    return fmt::format("${}", params_.size());
  }
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // " WHERE a AND b", or "" without conditions.
  std::string text() const {
    std::string out;
    for (const auto& cond : conditions_) out += (out.empty() ? " WHERE " : " AND ") + cond;
    return out;
  }
  const std::vector<Param>& params() const { return params_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<Param> params_;
};

// The process's local time zone as PostgreSQL names it: TZ when it is set (without a leading
// ':'), else the zone that /etc/localtime links to; "" when neither tells. Every pooled
// session works in this zone, so the database's dates, midnights and now() are the server's.
const std::string& localZone();

}  // namespace db
