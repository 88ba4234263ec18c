/*
 * Starts a private database, a private Redis and a live HTTP server, and makes the rows and
 * requests that load tests send to it in parallel. A route table pairs write routes with functions
 * that first insert rows straight into the database and then return n requests acting on them.
 * sendTogether() releases such requests at one moment, a thread for each, and a failed connection
 * comes back as an answer with status 0. halfWritten() afterwards counts rows that contradict each
 * other anywhere in the database, so the fixtures have to leave consistent rows too. One counter
 * keeps the names of fixtures and requests apart.
 */
#include "load/load_stack.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/random.h"
#include "blob/blob.h"
#include "config/config.h"
#include "crypto/token.h"
#include "httpserver/auth.h"
#include "store/store.h"
#include "support/suite_stack.h"

namespace loadtest {
namespace {

// Given to the server as its signing key and used by sessions() to sign tokens itself. Both have
// to use the same value or the server would refuse those tokens.
constexpr std::string_view kSecret = "load-suite-secret-0123456789";
// Seeded into the database by the constructor and used at its end to log the administrator in.
constexpr std::string_view kAdminPassword = "adminpw88";

std::string json(const web::JSON& j) { return j.dump(); }

// Stands in the form's body and in the Content-Type header of the "POST /files" requests; the
// server can split the form just when the two agree.
constexpr std::string_view kFormBoundary = "load-form-boundary";

// An attachment upload's form: the record's kind and id, and a small file.
std::string uploadForm(const std::string& kind, int id, const std::string& fileName) {
  std::string out;
  // The first element spells out the pair type so that the list's type can be deduced; the second
  // can then be written as bare braces.
  for (auto [name, value] :
       {std::pair<std::string, std::string>{"biz_type", kind}, {"biz_id", std::to_string(id)}}) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                       kFormBoundary, name, value);
  }
  // The file part comes last and is followed by the closing boundary with its two extra dashes.
  // The file name doubles as content, so "a.png" holds the text "a.png bytes" in spite of its
  // declared type.
  return out + fmt::format(
                   "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\n"
                   "Content-Type: image/png\r\n\r\n{1} bytes\r\n--{0}--\r\n",
                   kFormBoundary, fileName);
}

}  // namespace

// Each step needs the ones before it: the pool needs the database, the server needs pool, Redis
// and file store, and the final login goes through the running server. Any failure throws, so a
// constructed Stack is ready for requests.
Stack::Stack() {
  cluster_ = std::make_unique<testsupport::PrivateCluster>();
  if (!cluster_->error().empty()) throw std::runtime_error(cluster_->error());
  redis_ = std::make_unique<testsupport::PrivateRedis>();
  if (!redis_->error().empty()) throw std::runtime_error(redis_->error());

  // The teacher's and the lab administrator's passwords are used again further down, by the login
  // route and by labAdminOfNewLab(). A change here has to be made there as well.
  store::SeedPasswords passwords{std::string(kAdminPassword), "lab666", "teacher010", "student010",
                                 ""};
  // The pool is deliberately held to kPoolSize connections; the tests send several times as many
  // requests at once.
  auto pool = store::Open(cluster_->url(), passwords, {kPoolSize, kPoolWait});
  if (!pool) throw std::runtime_error("store::Open: " + pool.error());
  pool_ = std::move(*pool);
  // The seeded lab with the lowest id becomes the home of the fixtures. locations() picks it by
  // the same expression.
  auto lab = pool_->queryRow("SELECT min(id) FROM lab");
  if (!lab) throw std::runtime_error("first lab: " + lab.error().message);
  lab_ = lab->int64(0, 0);

  rdb_ = std::make_unique<redis::Client>(redis_->addr(), "");
  config::Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  cfg.DatabaseURL = cluster_->url();  // the backup tools connect with it
  cfg.DataDir = data_.path().string();
  // Named by process id, so runs side by side do not share attachments, and the destructor can
  // remove the whole folder.
  files_ = std::filesystem::temp_directory_path() / fmt::format("load-files-{}", ::getpid());
  auto files = blob::NewDisk(files_);
  if (!files) throw std::runtime_error("attachments: " + files.error());
  server_ = httpserver::New(cfg, *pool_, *rdb_, *files);
  router_ = server_->Router();
  live_ = std::make_unique<testsupport::LiveServer>(*router_);
  // Last, because login() sends a real request through live_.
  adminToken_ = login("admin", std::string(kAdminPassword));
}

Stack::~Stack() {
  // The server stops first, so no request is still writing attachments while their folder is
  // removed.
  live_.reset();
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, which a destructor must
  // not do.
  std::filesystem::remove_all(files_, ec);
}

// Adds the "/api/v1" prefix and the bearer header, so a Request holds just the route's own path.
// An empty token sends no Authorization header, and an empty body no Content-Type.
Response Stack::send(const Request& r) const {
  std::map<std::string, std::string> headers;
  if (!r.token.empty()) headers["Authorization"] = "Bearer " + r.token;
  if (!r.body.empty()) {
    // An empty content type stands for JSON; the upload and notify routes set their own.
    headers["Content-Type"] = r.contentType.empty() ? "application/json" : r.contentType;
  }
  try {
    return live_->call(r.method, "/api/v1" + r.target, headers, r.body);
  } catch (const std::exception& e) {
    // sendTogether() calls this from plain threads, where an escaping exception would end the
    // whole process. Status 0 marks "no answer", with the reason in the body, and
    // envelopeProblem() passes it on.
    return Response{0, {}, fmt::format("no answer to {} {}: {}", r.method, r.target, e.what())};
  }
}

Response Stack::health() const {
  try {
    // The health route lies outside "/api/v1" and is asked without a token, hence not through
    // send().
    return live_->call("GET", "/health");
  } catch (const std::exception& e) {
    return Response{0, {}, std::string("no answer to /health: ") + e.what()};
  }
}

std::string Stack::login(const std::string& username, const std::string& password) const {
  auto r =
      send({"POST", "/auth/login", json({{"username", username}, {"password", password}}), ""});
  auto j = r.json();
  // The status alone is not enough: the token is read just when the body is an object that has
  // one, and otherwise the whole answer goes into the error.
  if (r.status != 200 || !j.is_object() || !j.contains("token")) {
    throw std::runtime_error(fmt::format("login {}: {} {}", username, r.status, r.body));
  }
  return j["token"].get<std::string>();
}

// Makes n signed-in teachers without n logins: it copies the seeded teacher's account, stores a
// session for each copy and signs the matching token itself.
std::vector<std::string> Stack::sessions(int n) {
  auto accounts =
      ids("INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id) "
          "SELECT $1 || g, u.password_hash, '压测用户', 'teacher', u.lab_id "
          "FROM generate_series(1, $2) g, sys_user u WHERE u.username = 'teacher' RETURNING id",
          n);
  std::vector<std::string> tokens;
  // One issue time for all tokens. The expiry of 3600 s after it equals the hour the Redis entry
  // lives.
  auto issued = static_cast<std::int64_t>(std::time(nullptr));
  for (auto id : accounts) {
    // The same random id goes into the token and into Redis, which ties the token to the stored
    // session.
    auto jti = base::randomHex(16);
    crypto::Claims claims{id, "", "teacher", lab_, issued + 3600, issued, jti};
    // The key holds the account's id alone, so an account has room for one session; a second would
    // overwrite the first. That is why n tokens take n accounts.
    auto set = rdb_->set("user:sess:" + std::to_string(id), jti, std::chrono::hours(1));
    if (!set) throw std::runtime_error("session: " + set.error());
    tokens.push_back(crypto::signToken(claims, std::string(kSecret)));
  }
  return tokens;
}

// Like sessions() but without signing anyone in: accounts for requests to change. The copied hash
// gives them the seeded teacher's password.
std::vector<std::int64_t> Stack::accounts(int n) {
  return ids(
      "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id) "
      "SELECT $1 || g, u.password_hash, '压测账号', 'teacher', u.lab_id "
      "FROM generate_series(1, $2) g, sys_user u WHERE u.username = 'teacher' RETURNING id",
      n);
}

std::string Stack::unique(std::string_view prefix) {
  // The closing x keeps names apart once SQL appends a row number. Without it, "f1" with row 11
  // and "f11" with row 1 would both be "f111"; with it they are "f1x11" and "f11x1".
  return fmt::format("{}{}x", prefix, ++counter_);
}

// Runs an INSERT that takes a fresh prefix as $1 and a row count as $2, and returns the new ids as
// its first column. A statement that needs further parameters, such as the specimen fixture,
// cannot go through here.
std::vector<std::int64_t> Stack::ids(std::string_view sql, int n) {
  auto rows = pool_->query(sql, unique("f"), n);
  if (!rows) throw std::runtime_error(std::string(sql) + ": " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

// Name and code are the same text, the prefix followed by the row number, as in "f7x1" and "f7x2".
std::vector<std::int64_t> Stack::labs(int n) {
  return ids(
      "INSERT INTO lab (name, code) SELECT $1 || g, $1 || g FROM generate_series(1, $2) g "
      "RETURNING id",
      n);
}

// All n share one new cabinet and layer and differ by cell, 1 to n.
std::vector<std::int64_t> Stack::locations(int n) {
  return ids(
      "INSERT INTO storage_location (lab_id, cabinet, layer, cell) "
      "SELECT (SELECT min(id) FROM lab), $1, '1', g::text FROM generate_series(1, $2) g "
      "RETURNING id",
      n);
}

namespace {

// Specimens with one item in stock each and its inbound movement; $1 prefix, $2 count, $3 lab.
// The last SELECT names what the caller wants back.
std::string specimenFixture(std::string_view select) {
  // One statement, so specimen, item and movement appear together or not at all. PostgreSQL runs
  // the inserts in the WITH clauses even if the last SELECT does not read them. The movement is
  // needed because halfWritten() reports items that have no inbound one.
  return fmt::format(
      "WITH s AS (INSERT INTO specimen (lab_id, name, category) "
      "SELECT $3, $1 || g, '昆虫' FROM generate_series(1, $2) g RETURNING id), "
      "i AS (INSERT INTO specimen_item (specimen_id, code, status) "
      "SELECT id, $1 || '-' || id, 'in_stock' FROM s RETURNING id, specimen_id), "
      "m AS (INSERT INTO stock_movement (item_id, move_type, to_status, ref_type, ref_id, remark) "
      "SELECT id, 'inbound', 'in_stock', 'specimen', specimen_id, '入库' FROM i) {}",
      select);
}

}  // namespace

std::vector<std::int64_t> Stack::specimens(int n) {
  // Queried directly instead of through ids(), because the fixture needs the lab as a third
  // parameter.
  auto rows = pool_->query(specimenFixture("SELECT id FROM s ORDER BY id"), unique("s"), n, lab_);
  if (!rows) throw std::runtime_error("specimens: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::vector<std::int64_t> Stack::items(int n) {
  // Same rows as specimens() makes, but the ids returned are those of the items.
  auto rows = pool_->query(specimenFixture("SELECT id FROM i ORDER BY id"), unique("i"), n, lab_);
  if (!rows) throw std::runtime_error("items: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::vector<std::int64_t> Stack::taxa(int n) {
  // Kingdoms without any parent or child, so each can be renamed or deleted on its own.
  return ids(
      "INSERT INTO taxon (rank, name_latin) SELECT 'kingdom', $1 || g "
      "FROM generate_series(1, $2) g RETURNING id",
      n);
}

std::vector<std::int64_t> Stack::species(int n) {
  return ids(
      "INSERT INTO species (name_latin, name_zh) SELECT $1 || g, '物种' || g "
      "FROM generate_series(1, $2) g RETURNING id",
      n);
}

namespace {

// Throws with the statement's error when a set-up step failed.
template <typename T>
void must(const db::Result<T>& r, std::string_view what) {
  // Turns a failed statement into an exception, so orders() never goes on to commit after a step
  // that did not work.
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message));
}

}  // namespace

// Builds n orders with the given number of lines each, as if they had come to that status through
// the application, with approvals, movements and compensations to match. It fits "pending",
// "approved", "lent" and "returned"; another status would be stored as given, over lines and items
// made as for an approved order.
std::vector<std::int64_t> Stack::orders(std::string_view status, int n, int lines) {
  // A returned order was lent before, so it gets everything a lent one gets and more.
  const bool lent = status == "lent" || status == "returned";
  const bool returned = status == "returned";
  // Fetched before the transaction begins: items() takes its own connection from the pool, and
  // asking for that while holding another is best avoided on so small a pool.
  auto itemIDs = items(n * lines);
  auto tx = pool_->begin();
  must(tx, "orders: begin");
  // The actual return time is set just for returned orders; halfWritten() reports an order where
  // the two do not agree.
  auto made = tx->query(
      "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time, "
      "expect_return_time, actual_return_time, status) "
      "SELECT $1 || g, u.id, $3, '课堂观察', now() - interval '1 day', now() + interval '6 days', "
      "CASE WHEN $4 THEN now() END, $5 FROM generate_series(1, $2) g, sys_user u "
      "WHERE u.username = 'teacher' ORDER BY g RETURNING id",
      unique("BL"), n, lab_, returned, status);
  must(made, "orders");
  std::vector<std::int64_t> orderIDs;
  for (int i = 0; i < made->size(); ++i) orderIDs.push_back(made->int64(i, 0));
  // The order of rows from RETURNING is not promised, so the ids are sorted to make the mapping of
  // lines to orders below definite.
  std::sort(orderIDs.begin(), orderIDs.end());
  // Line k is the (k % lines)-th line of order k / lines.
  std::vector<std::int64_t> lineOrders;
  // With 8 lines per order, items 0 to 7 go to the first order and item 8 starts the second.
  // items() made exactly n * lines of them, so the index stays below n.
  for (std::size_t k = 0; k < itemIDs.size(); ++k)
    lineOrders.push_back(orderIDs[k / static_cast<std::size_t>(lines)]);
  // Two arrays of equal length that unnest() walks in step: position k of one is the order,
  // position k of the other its item.
  auto orderOfLine = db::arrayLiteral(lineOrders), itemOfLine = db::arrayLiteral(itemIDs);
  auto orderArray = db::arrayLiteral(orderIDs);

  // Inserted by ordinal position, so that line ids follow the arrays and orderLines(), which sorts
  // by them, returns the lines of an order side by side.
  must(tx->exec("INSERT INTO borrow_order_item (order_id, item_id, lend_confirmed_at, "
                "return_result, returned_at) SELECT t.o, t.i, CASE WHEN $3 THEN now() END, "
                "CASE WHEN $4 THEN 'damaged' ELSE '' END, CASE WHEN $4 THEN now() END "
                "FROM unnest($1::bigint[], $2::bigint[]) WITH ORDINALITY AS t(o, i, n) "
                "ORDER BY t.n",
                orderOfLine, itemOfLine, lent, returned),
       "order lines");
  // Pending and approved orders both hold their items as reserved. Returned ones come back
  // damaged, not in stock, which is what calls for the compensation below.
  std::string itemStatus = returned ? "damaged" : lent ? "borrowed" : "reserved";
  must(tx->exec("UPDATE specimen_item SET status = $2 WHERE id = ANY($1::bigint[])", itemOfLine,
                itemStatus),
       "order items");
  // One approving decision for each order past pending; halfWritten() reports a decided order
  // without one and a pending order with one.
  if (status != "pending") {
    must(tx->exec("INSERT INTO borrow_approval (order_id, approver_id, result, comment) "
                  "SELECT o, u.id, 'approved', '同意' FROM unnest($1::bigint[]) o, sys_user u "
                  "WHERE u.username = 'labadmin'",
                  orderArray),
         "order approvals");
  }
  // A lend movement for each line handed out. It names the order, because the check counts
  // movements by item and order together.
  if (lent) {
    must(tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                  "ref_type, ref_id, operator_id, remark) SELECT t.i, 'lend', 'reserved', "
                  "'borrowed', 'borrow_order', t.o, u.id, '借出' "
                  "FROM unnest($1::bigint[], $2::bigint[]) AS t(o, i), sys_user u "
                  "WHERE u.username = 'labadmin'",
                  orderOfLine, itemOfLine),
         "lend movements");
  }
  // Comes on top of the lend movement, so a returned line has one of each.
  if (returned) {
    must(tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                  "ref_type, ref_id, operator_id, remark) SELECT t.i, 'return', 'borrowed', "
                  "'damaged', 'borrow_order', t.o, u.id, '归还：damaged' "
                  "FROM unnest($1::bigint[], $2::bigint[]) AS t(o, i), sys_user u "
                  "WHERE u.username = 'labadmin'",
                  orderOfLine, itemOfLine),
         "return movements");
    // The reason repeats the line's return result, "damaged"; the checks match a compensation to
    // its line by these two being equal.
    must(tx->exec("INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status) "
                  "SELECT t.o, t.i, o.applicant_id, 12.50, 'damaged', 'pending' "
                  "FROM unnest($1::bigint[], $2::bigint[]) AS t(o, i) "
                  "JOIN borrow_order o ON o.id = t.o",
                  orderOfLine, itemOfLine),
         "compensations");
  }
  // Everything since begin() becomes visible here at once; a throw on the way leaves no half-made
  // order behind for the checks to find.
  must(tx->commit(), "orders: commit");
  return orderIDs;
}

std::vector<std::pair<std::int64_t, std::string>> Stack::orderLines(
    const std::vector<std::int64_t>& orders) {
  // Sorting by line id puts the lines of one order next to each other, which eachLine relies on to
  // aim neighbouring requests at the same order.
  auto rows = pool_->query(
      "SELECT oi.order_id, i.code FROM borrow_order_item oi "
      "JOIN specimen_item i ON i.id = oi.item_id WHERE oi.order_id = ANY($1::bigint[]) "
      "ORDER BY oi.id",
      db::arrayLiteral(orders));
  must(rows, "order lines");
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->int64(i, 0), rows->text(i, 1));
  return out;
}

std::vector<std::int64_t> Stack::compensations(int n) {
  auto rows =
      pool_->query("SELECT id FROM compensation WHERE order_id = ANY($1::bigint[]) ORDER BY id",
                   db::arrayLiteral(orders("returned", n)));
  must(rows, "compensations");
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

// Each entry has a name, a function that prepares n requests, and, where it is given, the status
// that counts as success. The functions make new rows for the requests to act on, so requests sent
// at once do not fail merely by competing for the same row.
std::vector<Route> writeRoutes() {
  // Builds n requests from the ids of made rows.
  auto each = [](const std::vector<std::int64_t>& ids, auto&& make) {
    std::vector<Request> out;
    // Passes the position along with the id, so a route can vary its requests.
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(make(ids[i], i));
    return out;
  };
  // n requests on the lines of orders of kLines lines each in the given status: the requests
  // for one order arrive at the same time, and the last one to finish decides its status.
  auto eachLine = [](Stack& s, std::string_view status, int n, auto&& make) {
    constexpr int kLines = 8;
    // Rounds up to whole orders: 64 requests take (64 + 7) / 8 = 8 orders, and 10 take 2, of which
    // the last 6 lines stay unused.
    auto lines = s.orderLines(s.orders(status, (n + kLines - 1) / kLines, kLines));
    std::vector<Request> out;
    for (int i = 0; i < n; ++i) {
      // Requests 0 to 7 belong to the first order, 8 to 15 to the second.
      const auto& [order, code] = lines[static_cast<std::size_t>(i)];
      out.push_back(make(order, code, i));
    }
    return out;
  };
  auto times = [](int n, auto&& make) {
    std::vector<Request> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
  // The functions copy the helpers they capture, because they are called after this function has
  // returned and its locals are gone.
  return {
      {"POST /labs",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           auto code = s.unique("lab");
           return Request{"POST", "/labs", json({{"name", code}, {"code", code}}), s.adminToken()};
         });
       }},
      {"PUT /labs/:id",
       [=](Stack& s, int n) {
         // The new name and code are unique as well, so no two labs end up with the same one.
         return each(s.labs(n), [&](std::int64_t id, std::size_t) {
           auto code = s.unique("lab");
           return Request{"PUT", fmt::format("/labs/{}", id),
                          json({{"name", code}, {"code", code}}), s.adminToken()};
         });
       }},
      {"POST /locations",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           // Layer and cell are constant; the unique cabinet is what tells the places apart.
           return Request{"POST", "/locations",
                          json({{"cabinet", s.unique("C")}, {"layer", "1"}, {"cell", "01"}}),
                          s.adminToken()};
         });
       }},
      {"PUT /locations/:id",
       [=](Stack& s, int n) {
         return each(s.locations(n), [&](std::int64_t id, std::size_t) {
           return Request{"PUT", fmt::format("/locations/{}", id),
                          json({{"cabinet", s.unique("C")}, {"layer", "2"}, {"cell", "02"}}),
                          s.adminToken()};
         });
       }},
      {"DELETE /locations/:id",
       [=](Stack& s, int n) {
         // Deletes places made a moment ago, in which no item has been put.
         return each(s.locations(n), [&](std::int64_t id, std::size_t) {
           return Request{"DELETE", fmt::format("/locations/{}", id), "", s.adminToken()};
         });
       }},
      {"POST /specimens",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           return Request{"POST", "/specimens",
                          json({{"name", s.unique("标本")},
                                {"category", "昆虫"},
                                {"quantity", 3},
                                {"identify_result", "菜粉蝶"}}),
                          s.adminToken()};
         });
       }},
      {"PUT /specimens/:id",
       [=](Stack& s, int n) {
         return each(s.specimens(n), [&](std::int64_t id, std::size_t) {
           return Request{
               "PUT", fmt::format("/specimens/{}", id),
               json(
                   {{"name", s.unique("改名")}, {"category", "植物"}, {"identify_result", "银杏"}}),
               s.adminToken()};
         });
       }},
      {"POST /specimens/:id/identifications",
       [=](Stack& s, int n) {
         return each(s.specimens(n), [&](std::int64_t id, std::size_t) {
           return Request{"POST", fmt::format("/specimens/{}/identifications", id),
                          json({{"result", "鉴定"}, {"identifier", "张老师"}}), s.adminToken()};
         });
       }},
      {"PUT /specimen-items/:id",
       [=](Stack& s, int n) {
         // One place for all n items, so the requests differ by item but point at the same
         // location.
         auto places = s.locations(1);
         return each(s.items(n), [&](std::int64_t id, std::size_t) {
           return Request{"PUT", fmt::format("/specimen-items/{}", id),
                          json({{"location_id", places[0]}}), s.adminToken()};
         });
       }},
      {"POST /specimen-items/:id/scrap",
       [=](Stack& s, int n) {
         // Each item is new and in stock and is scrapped once. halfWritten() wants exactly one
         // scrap movement for it.
         return each(s.items(n), [&](std::int64_t id, std::size_t) {
           return Request{"POST", fmt::format("/specimen-items/{}/scrap", id), "", s.adminToken()};
         });
       }},
      {"POST /taxa",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           return Request{"POST", "/taxa",
                          json({{"name_latin", s.unique("Regnum")}, {"name_zh", "界"}}),
                          s.adminToken()};
         });
       }},
      {"PUT /taxa/:id",
       [=](Stack& s, int n) {
         return each(s.taxa(n), [&](std::int64_t id, std::size_t) {
           return Request{"PUT", fmt::format("/taxa/{}", id),
                          json({{"name_latin", s.unique("Novum")}, {"name_zh", "新界"}}),
                          s.adminToken()};
         });
       }},
      {"DELETE /taxa/:id",
       [=](Stack& s, int n) {
         return each(s.taxa(n), [&](std::int64_t id, std::size_t) {
           return Request{"DELETE", fmt::format("/taxa/{}", id), "", s.adminToken()};
         });
       }},
      {"POST /species",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           return Request{"POST", "/species",
                          json({{"name_latin", s.unique("Pieris")}, {"name_zh", "菜粉蝶"}}),
                          s.adminToken()};
         });
       }},
      {"PUT /species/:id",
       [=](Stack& s, int n) {
         return each(s.species(n), [&](std::int64_t id, std::size_t) {
           return Request{"PUT", fmt::format("/species/{}", id),
                          json({{"name_latin", s.unique("Pieris")}, {"name_zh", "改名"}}),
                          s.adminToken()};
         });
       }},
      {"POST /borrows",
       [=](Stack& s, int n) {
         // One account sends all the orders, so the same borrower has n requests open at once,
         // each for an item of its own.
         auto token = s.sessions(1).front();
         return each(s.items(n), [&](std::int64_t id, std::size_t) {
           return Request{"POST", "/borrows",
                          json({{"item_ids", web::JSON::array({id})}, {"purpose", "课堂观察"}}),
                          token};
         });
       }},
      {"POST /borrows/:id/approve",
       [=](Stack& s, int n) {
         // Every third order is rejected, which gives its items back.
         return each(s.orders("pending", n, 2), [&](std::int64_t id, std::size_t i) {
           // Positions 2, 5, 8 and so on are the rejected ones.
           return Request{
               "POST", fmt::format("/borrows/{}/approve", id),
               json({{"result", i % 3 == 2 ? "rejected" : "approved"}, {"comment", "同意"}}),
               s.adminToken()};
         });
       }},
      {"POST /borrows/:id/lend",
       [=](Stack& s, int n) {
         // Up to eight requests hand out lines of the same order at once.
         return eachLine(s, "approved", n, [&](std::int64_t order, const std::string& code, int) {
           return Request{"POST", fmt::format("/borrows/{}/lend", order), json({{"code", code}}),
                          s.adminToken()};
         });
       }},
      {"POST /borrows/:id/return",
       [=](Stack& s, int n) {
         return eachLine(s, "lent", n, [&](std::int64_t order, const std::string& code, int i) {
           // Result and amount go by the same index: position 0 is intact at 0, 1 damaged at 35.5,
           // 2 missing at 120, then round again. Eight lines per order mean that each full order
           // gets all three.
           static constexpr const char* kResults[] = {"intact", "damaged", "missing"};
           static constexpr double kAmounts[] = {0, 35.5, 120};
           return Request{"POST", fmt::format("/borrows/{}/return", order),
                          json({{"code", code},
                                {"result", kResults[i % 3]},
                                {"amount", kAmounts[i % 3]},
                                {"remark", "归还"}}),
                          s.adminToken()};
         });
       }},
      {"POST /compensations/:id/resolve",
       [=](Stack& s, int n) {
         return each(s.compensations(n), [&](std::int64_t id, std::size_t i) {
           return Request{"POST", fmt::format("/compensations/{}/resolve", id),
                          json({{"status", i % 2 == 0 ? "paid" : "waived"},
                                {"amount", i % 2 == 0 ? 12.5 : 0},
                                {"remark", "已处理"}}),
                          s.adminToken()};
         });
       }},
      {"POST /auth/login",
       [=](Stack&, int n) {
         // All n log in to the same account at the same time, and without a token, as a login has
         // none yet.
         return times(n, [&](int) {
           return Request{"POST", "/auth/login",
                          json({{"username", "teacher"}, {"password", "teacher010"}}), ""};
         });
       }},
      {"POST /auth/logout",
       [=](Stack& s, int n) {
         // A logout ends its session, so each request needs one of its own.
         auto tokens = s.sessions(n);
         return times(n, [&](int i) {
           return Request{"POST", "/auth/logout", "", tokens[static_cast<std::size_t>(i)]};
         });
       }},
      {"POST /users",
       [=](Stack& s, int n) {
         return times(n, [&](int i) {
           return Request{"POST", "/users",
                          json({{"username", s.unique("account")},
                                {"password", i % 2 == 0 ? "load-pw-even" : "load-pw-odd"},
                                {"display_name", "压测新账号"},
                                {"role_code", i % 2 == 0 ? "teacher" : "student"},
                                {"class_name", "一班"}}),
                          s.adminToken()};
         });
       }},
      {"PUT /users/:id",
       [=](Stack& s, int n) {
         // Every other change sets a new password; every third disables the account.
         return each(s.accounts(n), [&](std::int64_t id, std::size_t i) {
           // Position 0 becomes a student, disabled, with a new password; position 1 a teacher,
           // enabled, with the password left alone. The full set of combinations comes round every
           // six requests.
           web::JSON body{{"display_name", "压测改名"},
                          {"role_code", i % 2 == 0 ? "student" : "teacher"},
                          {"class_name", "二班"},
                          {"enabled", i % 3 != 0}};
           if (i % 2 == 0) body["password"] = "load-pw-new";
           return Request{"PUT", fmt::format("/users/{}", id), json(body), s.adminToken()};
         });
       }},
      {"PUT /roles/:id/menus",
       [=](Stack& s, int n) {
         // Each role other than the super administrator's is given the menus it holds, in
         // another order and with one listed twice, so the other routes keep their grants.
         auto grants = s.pool().query(
             "SELECT r.id, json_agg(rm.menu_id ORDER BY rm.menu_id DESC) FROM sys_role r "
             "JOIN sys_role_menu rm ON rm.role_id = r.id WHERE r.code <> 'super_admin' "
             "GROUP BY r.id ORDER BY r.id");
         // Without a single role the remainder below would divide by zero.
         if (!grants || grants->empty()) throw std::runtime_error("role grants");
         return times(n, [&](int i) {
           // With more requests than roles, several replace the menus of the same role at the same
           // moment.
           int row = i % grants->size();
           auto ids = web::JSON::parse(grants->text(row, 1));
           // The query lists the menus from the highest id down, and the first is appended again:
           // 9, 4, 2 is sent as 9, 4, 2, 9. The set of menus stays what it was.
           ids.push_back(ids.front());
           return Request{"PUT", fmt::format("/roles/{}/menus", grants->int64(row, 0)),
                          json({{"menu_ids", ids}}), s.adminToken()};
         });
       }},
      {"POST /stocktakes",
       [=](Stack& s, int n) {
         // Sent by the administrator of a new lab with 20 items of its own, not of the first lab,
         // where the other fixtures put theirs.
         auto token = s.labAdminOfNewLab(20);
         return times(n, [&](int) {
           return Request{"POST", "/stocktakes", json({{"title", s.unique("盘点")}}), token};
         });
       }},
      {"PUT /stocktakes/:id/items",
       [=](Stack& s, int n) {
         // All n rows belong to one stocktake, so the requests write to the same count at once.
         auto [stocktake, rows] = s.stocktakeRows(n);
         return each(rows, [&](std::int64_t row, std::size_t) {
           return Request{"PUT", fmt::format("/stocktakes/{}/items", stocktake),
                          json({{"id", row}, {"actual_status", "lost"}}), s.adminToken()};
         });
       }},
      {"POST /stocktakes/:id/confirm",
       [=](Stack& s, int n) {
         // Here each request has a stocktake of its own, already counted and with one item that
         // differs.
         return each(s.countedStocktakes(n), [&](std::int64_t id, std::size_t) {
           return Request{"POST", fmt::format("/stocktakes/{}/confirm", id), "", s.adminToken()};
         });
       }},
      {"POST /dicts",
       [=](Stack& s, int n) {
         return times(n, [&](int i) {
           return Request{"POST", "/dicts",
                          json({{"dict_type", "load_kind"},
                                {"label", s.unique("标签")},
                                {"value", s.unique("v")},
                                {"sort", i}}),
                          s.adminToken()};
         });
       }},
      {"DELETE /dicts/:id",
       [=](Stack& s, int n) {
         std::vector<std::int64_t> ids;
         for (int i = 0; i < n; ++i) {
           auto r = s.pool().queryRow(
               "INSERT INTO sys_dict (dict_type, label, value) VALUES ('load_gone', $1, $1) "
               "RETURNING id",
               s.unique("d"));
           // A failed insert is reported without stopping, and the 0 put in its place keeps the
           // number of requests at n.
           EXPECT_TRUE(r) << (r ? "" : r.error().message);
           ids.push_back(r ? r->int64(0, 0) : 0);
         }
         return each(ids, [&](std::int64_t id, std::size_t) {
           return Request{"DELETE", fmt::format("/dicts/{}", id), "", s.adminToken()};
         });
       }},
      {"PUT /configs",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
           // The seeded values again, so the borrowing under test meanwhile keeps its rules.
           auto items = web::JSON::array();
           items.push_back({{"key", "default_borrow_days"}, {"value", "7"}});
           items.push_back({{"key", "overdue_check_minutes"}, {"value", "5"}});
           return Request{"PUT", "/configs", json({{"items", items}}), s.adminToken()};
         });
       }},
      {"POST /files",
       [=](Stack& s, int n) {
         return times(n, [&](int i) {
           // Record ids start at 1, not 0. The last field replaces the default JSON content type
           // and has to name the boundary the form was written with.
           return Request{"POST", "/files", uploadForm("load", i + 1, s.unique("photo") + ".png"),
                          s.adminToken(),
                          fmt::format("multipart/form-data; boundary={}", kFormBoundary)};
         });
       }},
      {"POST /extensions/notify",
       [=](Stack& s, int n) {
         // A plain text body, not JSON; the 202 after the function is the status this route has to
         // answer with.
         return times(n, [&](int) {
           return Request{"POST", "/extensions/notify", "door=" + s.unique("open"), s.adminToken(),
                          "text/plain"};
         });
       },
       202},
      {"POST /backups",
       [=](Stack& s, int n) {
         return times(n, [&](int) { return Request{"POST", "/backups", "", s.adminToken()}; });
       }},
      // Every request restores the same backup, taken now: the rows the other routes' requests
      // act on are made after it and gone again once it is restored.
      {"POST /backups/:name/restore",
       [=](Stack& s, int n) {
         // Taken while preparing, before any of the n requests is sent, so that all of them name a
         // backup that already exists.
         auto made = s.send({"POST", "/backups", "", s.adminToken()});
         if (made.status != 200) throw std::runtime_error("backup to restore: " + made.body);
         auto name = made.json()["name"].get<std::string>();
         return times(n, [&](int) {
           return Request{"POST", fmt::format("/backups/{}/restore", name),
                          json({{"confirm", "RESTORE"}}), s.adminToken()};
         });
       }},
  };
}

// Sends all requests at once, each from its own thread, and returns the answers in the order of
// the requests.
std::vector<Response> sendTogether(const Stack& s, const std::vector<Request>& requests) {
  // Sized up front: each thread writes its own element and the vector never grows, so no lock is
  // needed.
  std::vector<Response> answers(requests.size());
  // Counts down as threads arrive and lets them go when the last is there. The count has to equal
  // the number of threads, or they would wait for ever.
  std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The index is captured by value, because the loop goes on changing its own while the thread
    // runs.
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = s.send(requests[i]);
    });
  }
  // The answers may be read only after the joins, which also keep the captured references valid
  // for as long as a thread uses them.
  for (auto& t : threads) t.join();
  return answers;
}

// Says what is wrong with the form of an answer, or returns an empty string. Any 2xx answer needs
// to be a JSON object; any other also needs an "error" that is a string.
std::string envelopeProblem(const Response& r) {
  if (r.status == 0) return r.body;
  auto j = r.json();
  if (!j.is_object()) return fmt::format("{}: not a JSON object: {}", r.status, r.body);
  // Integer division leaves the class of the status: 202 / 100 is 2, 404 / 100 is 4.
  if (r.status / 100 != 2 && !(j.contains("error") && j["error"].is_string())) {
    return fmt::format("{} without an error text: {}", r.status, r.body);
  }
  return "";
}

// For test messages: the server's own error text if there is one, otherwise status and raw body,
// which covers answers that never came.
std::string errorOf(const Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return fmt::format("{} {}", r.status, r.body);
}

// Returns the broken rules with their counts, or an empty string. The checks are separate
// statements without a common snapshot, so it should run once all requests are answered; in
// between, a change might be seen by one check and not by another.
std::string halfWritten(db::Pool& pool) {
  struct Check {
    const char* what;
    const char* sql;
  };
  static constexpr Check kChecks[] = {
      {"specimens without items",
       "SELECT count(*) FROM specimen s WHERE NOT EXISTS "
       "(SELECT 1 FROM specimen_item i WHERE i.specimen_id = s.id)"},
      {"items without their inbound movement",
       "SELECT count(*) FROM specimen_item i WHERE NOT EXISTS (SELECT 1 FROM stock_movement m "
       "WHERE m.item_id = i.id AND m.move_type = 'inbound')"},
      {"scrapped items without exactly one scrap movement",
       "SELECT count(*) FROM specimen_item i WHERE i.status = 'scrapped' AND (SELECT count(*) "
       "FROM stock_movement m WHERE m.item_id = i.id AND m.move_type = 'scrap') <> 1"},
      {"scrap movements of items not scrapped",
       "SELECT count(*) FROM stock_movement m JOIN specimen_item i ON i.id = m.item_id "
       "WHERE m.move_type = 'scrap' AND i.status <> 'scrapped'"},
      {"orders without lines",
       "SELECT count(*) FROM borrow_order o WHERE NOT EXISTS "
       "(SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id)"},
      {"reserved items not waiting on exactly one pending or approved order",
       "SELECT count(*) FROM specimen_item i WHERE i.status = 'reserved' AND (SELECT count(*) "
       "FROM borrow_order_item oi JOIN borrow_order o ON o.id = oi.order_id WHERE oi.item_id = "
       "i.id AND oi.lend_confirmed_at IS NULL AND o.status IN ('pending', 'approved')) <> 1"},
      {"lines waiting on a pending or approved order whose item is not reserved",
       "SELECT count(*) FROM borrow_order_item oi JOIN borrow_order o ON o.id = oi.order_id "
       "JOIN specimen_item i ON i.id = oi.item_id WHERE o.status IN ('pending', 'approved') AND "
       "oi.lend_confirmed_at IS NULL AND i.status <> 'reserved'"},
      {"borrowed items not out on exactly one line",
       "SELECT count(*) FROM specimen_item i WHERE i.status = 'borrowed' AND (SELECT count(*) "
       "FROM borrow_order_item oi WHERE oi.item_id = i.id AND oi.lend_confirmed_at IS NOT NULL "
       "AND oi.returned_at IS NULL) <> 1"},
      {"lines out whose item is not borrowed",
       "SELECT count(*) FROM borrow_order_item oi JOIN specimen_item i ON i.id = oi.item_id "
       "WHERE oi.lend_confirmed_at IS NOT NULL AND oi.returned_at IS NULL "
       "AND i.status <> 'borrowed'"},
      {"lines returned without being handed out, or with a result that does not match",
       "SELECT count(*) FROM borrow_order_item oi WHERE (oi.returned_at IS NOT NULL AND "
       "oi.lend_confirmed_at IS NULL) OR (oi.returned_at IS NULL) <> (oi.return_result = '') OR "
       "oi.return_result NOT IN ('', 'intact', 'damaged', 'missing')"},
      {"pending or rejected orders with a line handed out",
       "SELECT count(*) FROM borrow_order o WHERE o.status IN ('pending', 'rejected') AND EXISTS "
       "(SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id "
       "AND oi.lend_confirmed_at IS NOT NULL)"},
      {"approved orders with every line handed out or a line returned",
       "SELECT count(*) FROM borrow_order o WHERE o.status = 'approved' AND (NOT EXISTS "
       "(SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id AND oi.lend_confirmed_at "
       "IS NULL) OR EXISTS (SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id AND "
       "oi.returned_at IS NOT NULL))"},
      {"lent, partly returned, overdue or returned orders with a line not handed out",
       "SELECT count(*) FROM borrow_order o WHERE o.status IN ('lent', 'partial_return', "
       "'overdue', 'returned') AND EXISTS (SELECT 1 FROM borrow_order_item oi "
       "WHERE oi.order_id = o.id AND oi.lend_confirmed_at IS NULL)"},
      {"lent orders with a line returned",
       "SELECT count(*) FROM borrow_order o WHERE o.status = 'lent' AND EXISTS (SELECT 1 FROM "
       "borrow_order_item oi WHERE oi.order_id = o.id AND oi.returned_at IS NOT NULL)"},
      {"partly returned orders without a returned line",
       "SELECT count(*) FROM borrow_order o WHERE o.status = 'partial_return' AND NOT EXISTS "
       "(SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id "
       "AND oi.returned_at IS NOT NULL)"},
      {"partly returned or overdue orders with every line returned",
       "SELECT count(*) FROM borrow_order o WHERE o.status IN ('partial_return', 'overdue') AND "
       "NOT EXISTS (SELECT 1 FROM borrow_order_item oi WHERE oi.order_id = o.id "
       "AND oi.returned_at IS NULL)"},
      {"returned orders with a line not returned",
       "SELECT count(*) FROM borrow_order o WHERE o.status = 'returned' AND EXISTS (SELECT 1 "
       "FROM borrow_order_item oi WHERE oi.order_id = o.id AND oi.returned_at IS NULL)"},
      {"orders whose actual_return_time does not match their being returned",
       "SELECT count(*) FROM borrow_order o "
       "WHERE (o.actual_return_time IS NULL) = (o.status = 'returned')"},
      {"lines whose lend movements are not one if handed out, none if not",
       "SELECT count(*) FROM borrow_order_item oi WHERE (SELECT count(*) FROM stock_movement m "
       "WHERE m.item_id = oi.item_id AND m.move_type = 'lend' AND m.ref_type = 'borrow_order' "
       "AND m.ref_id = oi.order_id) <> (oi.lend_confirmed_at IS NOT NULL)::int"},
      {"lines whose return movements are not one if returned, none if not",
       "SELECT count(*) FROM borrow_order_item oi WHERE (SELECT count(*) FROM stock_movement m "
       "WHERE m.item_id = oi.item_id AND m.move_type = 'return' AND m.ref_type = 'borrow_order' "
       "AND m.ref_id = oi.order_id) <> (oi.returned_at IS NOT NULL)::int"},
      {"lend or return movements of no order line",
       "SELECT count(*) FROM stock_movement m WHERE m.move_type IN ('lend', 'return') AND NOT "
       "EXISTS (SELECT 1 FROM borrow_order_item oi WHERE m.ref_type = 'borrow_order' "
       "AND oi.order_id = m.ref_id AND oi.item_id = m.item_id)"},
      {"lines whose compensations are not one if returned damaged or missing, none if not",
       "SELECT count(*) FROM borrow_order_item oi WHERE (SELECT count(*) FROM compensation c "
       "WHERE c.order_id = oi.order_id AND c.item_id = oi.item_id AND c.reason = "
       "oi.return_result) <> (oi.return_result IN ('damaged', 'missing'))::int"},
      {"compensations of no line returned damaged or missing",
       "SELECT count(*) FROM compensation c WHERE NOT EXISTS (SELECT 1 FROM borrow_order_item oi "
       "WHERE oi.order_id = c.order_id AND oi.item_id = c.item_id AND oi.return_result = c.reason "
       "AND oi.return_result IN ('damaged', 'missing'))"},
      {"orders whose approvals are not one decision if decided, none if pending",
       "SELECT count(*) FROM borrow_order o WHERE (SELECT count(*) FROM borrow_approval a "
       "WHERE a.order_id = o.id) <> (o.status <> 'pending')::int OR EXISTS (SELECT 1 FROM "
       "borrow_approval a WHERE a.order_id = o.id AND (a.result = 'rejected') <> "
       "(o.status = 'rejected'))"},
      {"overdue orders without exactly one overdue alert, or orders with more than one",
       "SELECT count(*) FROM borrow_order o, LATERAL (SELECT count(*) AS n FROM alert_record a "
       "WHERE a.alert_type = 'overdue' AND a.ref_type = 'borrow_order' AND a.ref_id = o.id) "
       "alerts WHERE alerts.n > 1 OR (o.status = 'overdue' AND alerts.n <> 1)"},
      {"roles left without any menu",
       "SELECT count(*) FROM sys_role r WHERE NOT EXISTS "
       "(SELECT 1 FROM sys_role_menu rm WHERE rm.role_id = r.id)"},
      {"stocktake movements of stocktakes not confirmed",
       "SELECT count(*) FROM stock_movement m WHERE m.move_type = 'stocktake' AND NOT EXISTS "
       "(SELECT 1 FROM stocktake t WHERE t.id = m.ref_id AND t.status = 'confirmed')"},
      {"counts of confirmed stocktakes neither applied nor changed since",
       "SELECT count(*) FROM stocktake t JOIN stocktake_item si ON si.stocktake_id = t.id "
       "JOIN specimen_item i ON i.id = si.item_id WHERE t.status = 'confirmed' "
       "AND si.actual_status <> '' AND si.actual_status <> i.status AND NOT EXISTS "
       "(SELECT 1 FROM stock_movement m WHERE m.item_id = i.id AND m.created_at >= "
       "t.confirmed_at)"},
  };
  std::string out;
  for (const auto& c : kChecks) {
    auto n = scalar(pool, c.sql);
    // The count arrives as text, and anything but "0" is reported. The loop goes on, so one run
    // names all the broken rules.
    if (n != "0") out += fmt::format("{}: {}; ", c.what, n);
  }
  return out;
}

namespace {
// The variable exists so that the call runs during static initialisation, before the tests are
// started. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::SuiteStack<Stack>);
}  // namespace

// Reads the same SuiteStack<Stack> that is registered above, so all tests of the program share one
// running stack.
Stack* stack() { return testsupport::SuiteStack<Stack>::get(); }
const std::string& stackError() { return testsupport::SuiteStack<Stack>::error(); }

}  // namespace loadtest

namespace loadtest {

// One stocktake with n uncounted rows. The expected status is "in_stock", which is what items()
// has just given them.
std::pair<std::int64_t, std::vector<std::int64_t>> Stack::stocktakeRows(int n) {
  // Written with this-> because the new variable hides the member function already within its own
  // initialiser.
  auto items = this->items(n);
  auto stocktake = pool_->queryRow(
      "INSERT INTO stocktake (lab_id, title) VALUES ($1, $2) RETURNING id", lab_, unique("st"));
  if (!stocktake) throw std::runtime_error("stocktake: " + stocktake.error().message);
  auto id = stocktake->int64(0, 0);
  auto rows = pool_->query(
      "INSERT INTO stocktake_item (stocktake_id, item_id, expected_status) "
      "SELECT $1, item, 'in_stock' FROM unnest($2::bigint[]) AS u(item) RETURNING id",
      id, db::arrayLiteral(items));
  if (!rows) throw std::runtime_error("stocktake rows: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return {id, out};
}

// Makes n stocktakes of one item each, already counted as lost although expected in stock, so that
// confirming them has a difference to apply.
std::vector<std::int64_t> Stack::countedStocktakes(int n) {
  auto items = this->items(n);
  // RETURNING cannot hand back k, so the title, prefix plus k, leads from a new stocktake to its
  // item: the one titled "st9x3" gets the third item. This needs titles that are unique within the
  // statement, which the fresh prefix gives.
  auto rows = pool_->query(
      "WITH u AS (SELECT item, k FROM unnest($3::bigint[]) WITH ORDINALITY AS u(item, k)), "
      "t AS (INSERT INTO stocktake (lab_id, title) SELECT $1, $2 || k FROM u "
      "RETURNING id, title), "
      "r AS (INSERT INTO stocktake_item (stocktake_id, item_id, expected_status, actual_status, "
      "diff) SELECT t.id, u.item, 'in_stock', 'lost', true FROM t JOIN u ON t.title = $2 || u.k) "
      "SELECT id FROM t ORDER BY id",
      lab_, unique("st"), db::arrayLiteral(items));
  if (!rows) throw std::runtime_error("counted stocktakes: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

// Makes a new lab with n items in stock and an administrator for it, and returns that account's
// token.
std::string Stack::labAdminOfNewLab(int n) {
  auto lab = labs(1).at(0);
  // Uses the new lab in place of lab_, so these items stay apart from those of the other fixtures.
  auto items = pool_->query(specimenFixture("SELECT id FROM i"), unique("k"), n, lab);
  if (!items) throw std::runtime_error("items of the new lab: " + items.error().message);
  auto username = unique("counter");
  auto account = pool_->exec(
      "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id) "
      "SELECT $1, password_hash, '盘点员', 'lab_admin', $2 FROM sys_user WHERE username = "
      "'labadmin'",
      username, lab);
  // The account is copied from "labadmin". If that row were missing, the statement would succeed
  // with 0 rows, so the count is checked too.
  if (!account || *account != 1) throw std::runtime_error("lab administrator of the new lab");
  // The password hash was copied along, so the seeded lab administrator's password opens the new
  // account.
  return login(username, "lab666");
}

}  // namespace loadtest
