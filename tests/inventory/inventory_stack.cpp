/*
 * Builds one database, Redis client and HTTP server on first use and lets the tests share them,
 * with helpers for signed-in requests, JSON answers and direct row inserts. The constructor keeps
 * a fixed order: seed the database, move the account ids, add the second lab and more accounts,
 * read the ids back, then start the server. A request goes from call() through token(), which logs
 * an account in once and keeps the result, to the live server. The make functions go round HTTP
 * and write through the pool.
 */
#include "inventory_stack.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "config/config.h"
#include "crypto/password.h"
#include "store/store.h"

namespace invtest {
namespace {

constexpr std::string_view kSecret = "inventory-suite-secret-0123456789";
constexpr std::string_view kAddedPassword = "inventory-pw";

const std::map<std::string, std::string, std::less<>> kSeededPasswords = {
    {"admin", "adminpw88"},
    {"labadmin", "lab666"},
    {"teacher", "teacher010"},
    {"student", "student010"}};

// Throws instead of recording a test failure, so the constructor stops at the first failed
// statement and no test sees a half-built stack.
void must(const db::Result<long>& r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
}

std::unique_ptr<Stack>& holder() {
  static std::unique_ptr<Stack> stack;
  return stack;
}

// Tears the stack down before the program ends, while its threads can still stop cleanly.
class Teardown : public testing::Environment {
 public:
  void TearDown() override { holder().reset(); }
};
// Registration is the side effect wanted here; it runs before main. Googletest owns the
// environment, so nothing deletes it.
[[maybe_unused]] testing::Environment* const kTeardown =
    testing::AddGlobalTestEnvironment(new Teardown);

}  // namespace

// If the constructor throws, the holder stays empty and the next call starts the build again.
Stack& Stack::get() {
  auto& stack = holder();
  if (!stack) stack.reset(new Stack());
  return *stack;
}

Stack::Stack() {
  store::SeedPasswords passwords{kSeededPasswords.at("admin"), kSeededPasswords.at("labadmin"),
                                 kSeededPasswords.at("teacher"), kSeededPasswords.at("student"),
                                 ""};
  auto pool = store::Open(database_.url(), passwords);
  if (!pool) throw std::runtime_error("store::Open: " + pool.error());
  pool_ = std::move(*pool);

  // Account ids of this program only (see the header).
  std::int64_t base = 2'000'000'000'000LL + static_cast<std::int64_t>(::getpid()) * 1'000'000LL;
  // With process id 4321 the base is 2004321000000, so account 1 becomes 2004321000001.
  // Neighbouring process ids are a million account ids apart.
  must(pool_->exec("UPDATE sys_user SET id = id + $1", base), "move accounts");
  // The next account inserted gets base + 101, clear of the moved ones. Without this the sequence
  // would go on handing out small ids.
  must(pool_->exec("SELECT setval('sys_user_id_seq', $1)", base + 100), "account sequence");

  lab1_ = pool_->queryRow("SELECT id FROM lab WHERE code = 'BIO-01'")->int64(0, 0);
  auto lab2 =
      pool_->queryRow("INSERT INTO lab (name, code) VALUES ('第二实验室', 'BIO-02') RETURNING id");
  if (!lab2) throw std::runtime_error("second lab: " + lab2.error().message);
  lab2_ = lab2->int64(0, 0);

  // One hash serves all the added accounts. token() relies on this: a name that is not among the
  // seeded ones signs in with the shared password.
  auto hash = crypto::hashPassword(kAddedPassword);
  if (!hash) throw std::runtime_error("hash: " + hash.error());
  struct Added {
    std::string_view username, role;
    std::optional<std::int64_t> lab;
  };
  for (const auto& a :
       {Added{kOtherAdmin, "lab_admin", lab2_}, Added{kRootless, "super_admin", {}},
        Added{kLabless, "lab_admin", {}}, Added{kTeacher2, "teacher", lab1_},
        Added{kOtherTeacher, "teacher", lab2_}, Added{kLablessTeacher, "teacher", {}},
        Added{kOtherStudent, "student", lab1_}}) {
    must(pool_->exec("INSERT INTO sys_user (username, password_hash, display_name, role_code, "
                     "lab_id) VALUES ($1, $2, $3, $4, $5)",
                     a.username, *hash, std::string(a.username) + "显示名", a.role, a.lab),
         "add account");
  }
  // Read only after the move and the inserts, so the map holds the final ids of seeded and added
  // accounts alike.
  auto users = pool_->query("SELECT username, id FROM sys_user");
  if (!users) throw std::runtime_error(users.error().message);
  for (int i = 0; i < users->size(); ++i) ids_[users->text(i, 0)] = users->int64(i, 1);

  rdb_ = std::make_unique<redis::Client>(testsupport::redisAddr(), "");
  config::Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  server_ = httpserver::New(cfg, *pool_, *rdb_);
  router_ = server_->Router();
  live_ = std::make_unique<testsupport::LiveServer>(*router_);
}

Stack::~Stack() {
  // The live server goes before the session keys do, so no request is served while they are
  // deleted. The other members follow after this body, in reverse order of declaration.
  live_.reset();
  for (const auto& [name, id] : ids_) (void)rdb_->del("user:sess:" + std::to_string(id));
}

// Gives 0 for an unknown name, which no account here has, since all ids lie above the base.
std::int64_t Stack::userID(std::string_view username) const {
  auto it = ids_.find(username);
  return it == ids_.end() ? 0 : it->second;
}

// A failed login throws and stores nothing, so a later call tries again. The map has no lock: an
// account used from several threads must be signed in before they start.
std::string Stack::token(std::string_view user) {
  if (auto it = tokens_.find(user); it != tokens_.end()) return it->second;
  auto seeded = kSeededPasswords.find(user);
  std::string password =
      seeded == kSeededPasswords.end() ? std::string(kAddedPassword) : seeded->second;
  web::JSON body{{"username", user}, {"password", password}};
  // Goes straight to the live server, because call() would ask for a token and come back here.
  auto r = live_->call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                       body.dump());
  auto j = bodyOf(r);
  if (r.status != 200 || !j.contains("token")) {
    throw std::runtime_error(fmt::format("login {}: {} {}", user, r.status, r.body));
  }
  return tokens_[std::string(user)] = j["token"].get<std::string>();
}

Response Stack::call(std::string_view user, const std::string& method, const std::string& target,
                     const std::string& body, std::map<std::string, std::string> headers) {
  // Replaces an Authorization header passed by the caller.
  headers["Authorization"] = "Bearer " + token(user);
  if (!body.empty()) headers["Content-Type"] = "application/json";
  return live_->call(method, "/api/v1" + target, headers, body);
}

std::string errorOf(const Response& r) {
  auto j = bodyOf(r);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return fmt::format("{} {}", r.status, r.body);
}

web::JSON bodyOf(const Response& r) {
  // Parsing without exceptions marks bad input as discarded; an empty body ends up as null this
  // way too.
  auto j = web::JSON::parse(r.body, nullptr, false);
  return j.is_discarded() ? web::JSON(nullptr) : j;
}

// An answer without a list looks the same as an empty list, so check the status before trusting an
// empty result.
web::JSON itemsOf(const Response& r) {
  auto j = bodyOf(r);
  return j.is_object() && j.contains("items") ? j["items"] : web::JSON::array();
}

// One counter serves all prefixes. A prefix must not end in a digit: "A1" with 2 and "A" with 12
// would both give "A12".
std::string unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", prefix, ++n);
}

std::int64_t makeLocation(std::int64_t lab, const std::string& cabinet, const std::string& layer,
                          const std::string& cell) {
  auto r = Stack::get().pool().queryRow(
      "INSERT INTO storage_location (lab_id, cabinet, layer, cell) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      lab, cabinet, layer, cell);
  // A failed insert marks the test as failed and returns 0. ASSERT_TRUE cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

std::int64_t makeSpecimen(std::int64_t lab, const std::string& name, const std::string& category) {
  auto r = Stack::get().pool().queryRow(
      "INSERT INTO specimen (lab_id, name, category) VALUES ($1, $2, $3) RETURNING id", lab, name,
      category);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

// Writes no journal row, so counts of stock_movement for the new item start at zero.
std::int64_t makeItem(std::int64_t specimen, const std::string& code, const std::string& status,
                      std::optional<std::int64_t> location) {
  auto r = Stack::get().pool().queryRow(
      "INSERT INTO specimen_item (specimen_id, code, status, location_id) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      specimen, code, status, location);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

// Leaves the item's own status alone, so the caller must have made the item in a status that fits
// the order. A false flag leaves its time NULL, as its CASE has no ELSE.
std::int64_t makeOrder(std::int64_t item, const std::string& status, bool lendConfirmed,
                       bool returned) {
  auto& s = Stack::get();
  auto order = s.pool().queryRow(
      "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time, "
      "expect_return_time, status) VALUES ($1, $2, $3, '教学', now(), now() + interval '7 days', "
      "$4) RETURNING id",
      unique("BO"), s.userID(kTeacher), s.lab1(), status);
  EXPECT_TRUE(order) << (order ? "" : order.error().message);
  if (!order) return 0;
  auto id = order->int64(0, 0);
  auto line = s.pool().exec(
      "INSERT INTO borrow_order_item (order_id, item_id, lend_confirmed_at, returned_at, "
      "return_result) VALUES ($1, $2, CASE WHEN $3 THEN now() END, CASE WHEN $4 THEN now() END, "
      "CASE WHEN $4 THEN 'intact' ELSE '' END)",
      id, item, lendConfirmed, returned);
  EXPECT_TRUE(line) << (line ? "" : line.error().message);
  return id;
}

}  // namespace invtest
