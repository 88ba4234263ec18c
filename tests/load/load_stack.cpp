#include "load/load_stack.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/random.h"
#include "config/config.h"
#include "httpserver/auth.h"
#include "store/store.h"
#include "support/suite_stack.h"

namespace loadtest {
namespace {

constexpr std::string_view kSecret = "load-suite-secret-0123456789";
constexpr std::string_view kAdminPassword = "adminpw88";

std::string json(const web::JSON& j) { return j.dump(); }

}  // namespace

Stack::Stack() {
  cluster_ = std::make_unique<testsupport::PrivateCluster>();
  if (!cluster_->error().empty()) throw std::runtime_error(cluster_->error());
  redis_ = std::make_unique<testsupport::PrivateRedis>();
  if (!redis_->error().empty()) throw std::runtime_error(redis_->error());

  store::SeedPasswords passwords{std::string(kAdminPassword), "lab666", "teacher010", "student010",
                                 ""};
  auto pool = store::Open(cluster_->url(), passwords, {kPoolSize, kPoolWait});
  if (!pool) throw std::runtime_error("store::Open: " + pool.error());
  pool_ = std::move(*pool);
  auto lab = pool_->queryRow("SELECT min(id) FROM lab");
  if (!lab) throw std::runtime_error("first lab: " + lab.error().message);
  lab_ = lab->int64(0, 0);

  rdb_ = std::make_unique<redis::Client>(redis_->addr(), "");
  config::Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  server_ = httpserver::New(cfg, *pool_, *rdb_);
  router_ = server_->Router();
  live_ = std::make_unique<testsupport::LiveServer>(*router_);
  adminToken_ = login("admin", std::string(kAdminPassword));
}

Stack::~Stack() { live_.reset(); }

Response Stack::send(const Request& r) const {
  std::map<std::string, std::string> headers;
  if (!r.token.empty()) headers["Authorization"] = "Bearer " + r.token;
  if (!r.body.empty()) headers["Content-Type"] = "application/json";
  try {
    return live_->call(r.method, "/api/v1" + r.target, headers, r.body);
  } catch (const std::exception& e) {
    return Response{0, {}, fmt::format("no answer to {} {}: {}", r.method, r.target, e.what())};
  }
}

Response Stack::health() const {
  try {
    return live_->call("GET", "/health");
  } catch (const std::exception& e) {
    return Response{0, {}, std::string("no answer to /health: ") + e.what()};
  }
}

std::string Stack::login(const std::string& username, const std::string& password) const {
  auto r =
      send({"POST", "/auth/login", json({{"username", username}, {"password", password}}), ""});
  auto j = r.json();
  if (r.status != 200 || !j.is_object() || !j.contains("token")) {
    throw std::runtime_error(fmt::format("login {}: {} {}", username, r.status, r.body));
  }
  return j["token"].get<std::string>();
}

std::vector<std::string> Stack::sessions(int n) {
  auto accounts =
      ids("INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id) "
          "SELECT $1 || g, u.password_hash, '压测用户', 'teacher', u.lab_id "
          "FROM generate_series(1, $2) g, sys_user u WHERE u.username = 'teacher' RETURNING id",
          n);
  std::vector<std::string> tokens;
  auto issued = static_cast<std::int64_t>(std::time(nullptr));
  for (auto id : accounts) {
    auto jti = base::randomHex(16);
    httpserver::Claims claims{id, "", "teacher", lab_, issued + 3600, issued, jti};
    auto set = rdb_->set("user:sess:" + std::to_string(id), jti, std::chrono::hours(1));
    if (!set) throw std::runtime_error("session: " + set.error());
    tokens.push_back(httpserver::signToken(claims, std::string(kSecret)));
  }
  return tokens;
}

std::string Stack::unique(std::string_view prefix) {
  return fmt::format("{}{}x", prefix, ++counter_);
}

std::vector<std::int64_t> Stack::ids(std::string_view sql, int n) {
  auto rows = pool_->query(sql, unique("f"), n);
  if (!rows) throw std::runtime_error(std::string(sql) + ": " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::vector<std::int64_t> Stack::labs(int n) {
  return ids(
      "INSERT INTO lab (name, code) SELECT $1 || g, $1 || g FROM generate_series(1, $2) g "
      "RETURNING id",
      n);
}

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
  auto rows = pool_->query(specimenFixture("SELECT id FROM s ORDER BY id"), unique("s"), n, lab_);
  if (!rows) throw std::runtime_error("specimens: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::vector<std::int64_t> Stack::items(int n) {
  auto rows = pool_->query(specimenFixture("SELECT id FROM i ORDER BY id"), unique("i"), n, lab_);
  if (!rows) throw std::runtime_error("items: " + rows.error().message);
  std::vector<std::int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::vector<std::int64_t> Stack::taxa(int n) {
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

std::vector<Route> writeRoutes() {
  // Builds n requests from the ids of made rows.
  auto each = [](const std::vector<std::int64_t>& ids, auto&& make) {
    std::vector<Request> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(make(ids[i], i));
    return out;
  };
  auto times = [](int n, auto&& make) {
    std::vector<Request> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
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
         return each(s.labs(n), [&](std::int64_t id, std::size_t) {
           auto code = s.unique("lab");
           return Request{"PUT", fmt::format("/labs/{}", id),
                          json({{"name", code}, {"code", code}}), s.adminToken()};
         });
       }},
      {"POST /locations",
       [=](Stack& s, int n) {
         return times(n, [&](int) {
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
         auto places = s.locations(1);
         return each(s.items(n), [&](std::int64_t id, std::size_t) {
           return Request{"PUT", fmt::format("/specimen-items/{}", id),
                          json({{"location_id", places[0]}}), s.adminToken()};
         });
       }},
      {"POST /specimen-items/:id/scrap",
       [=](Stack& s, int n) {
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
      {"POST /auth/login",
       [=](Stack&, int n) {
         return times(n, [&](int) {
           return Request{"POST", "/auth/login",
                          json({{"username", "teacher"}, {"password", "teacher010"}}), ""};
         });
       }},
      {"POST /auth/logout",
       [=](Stack& s, int n) {
         auto tokens = s.sessions(n);
         return times(n, [&](int i) {
           return Request{"POST", "/auth/logout", "", tokens[static_cast<std::size_t>(i)]};
         });
       }},
      {"POST /stocktakes",
       [=](Stack& s, int n) {
         auto token = s.labAdminOfNewLab(20);
         return times(n, [&](int) {
           return Request{"POST", "/stocktakes", json({{"title", s.unique("盘点")}}), token};
         });
       }},
      {"PUT /stocktakes/:id/items",
       [=](Stack& s, int n) {
         auto [stocktake, rows] = s.stocktakeRows(n);
         return each(rows, [&](std::int64_t row, std::size_t) {
           return Request{"PUT", fmt::format("/stocktakes/{}/items", stocktake),
                          json({{"id", row}, {"actual_status", "lost"}}), s.adminToken()};
         });
       }},
      {"POST /stocktakes/:id/confirm",
       [=](Stack& s, int n) {
         return each(s.countedStocktakes(n), [&](std::int64_t id, std::size_t) {
           return Request{"POST", fmt::format("/stocktakes/{}/confirm", id), "", s.adminToken()};
         });
       }},
  };
}

std::vector<Response> sendTogether(const Stack& s, const std::vector<Request>& requests) {
  std::vector<Response> answers(requests.size());
  std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = s.send(requests[i]);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

std::string envelopeProblem(const Response& r) {
  if (r.status == 0) return r.body;
  auto j = r.json();
  if (!j.is_object()) return fmt::format("{}: not a JSON object: {}", r.status, r.body);
  if (r.status != 200 && !(j.contains("error") && j["error"].is_string())) {
    return fmt::format("{} without an error text: {}", r.status, r.body);
  }
  return "";
}

std::string errorOf(const Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return fmt::format("{} {}", r.status, r.body);
}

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
    if (n != "0") out += fmt::format("{}: {}; ", c.what, n);
  }
  return out;
}

namespace {
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::SuiteStack<Stack>);
}  // namespace

Stack* stack() { return testsupport::SuiteStack<Stack>::get(); }
const std::string& stackError() { return testsupport::SuiteStack<Stack>::error(); }

}  // namespace loadtest

namespace loadtest {

std::pair<std::int64_t, std::vector<std::int64_t>> Stack::stocktakeRows(int n) {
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

std::vector<std::int64_t> Stack::countedStocktakes(int n) {
  auto items = this->items(n);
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

std::string Stack::labAdminOfNewLab(int n) {
  auto lab = labs(1).at(0);
  auto items = pool_->query(specimenFixture("SELECT id FROM i"), unique("k"), n, lab);
  if (!items) throw std::runtime_error("items of the new lab: " + items.error().message);
  auto username = unique("counter");
  auto account = pool_->exec(
      "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id) "
      "SELECT $1, password_hash, '盘点员', 'lab_admin', $2 FROM sys_user WHERE username = "
      "'labadmin'",
      username, lab);
  if (!account || *account != 1) throw std::runtime_error("lab administrator of the new lab");
  return login(username, "lab666");
}

}  // namespace loadtest
