#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// A dictionary type's finished list answer lives in Redis this long.
constexpr std::chrono::seconds kDictTTL{600};
// The log list shows at most this many rows, newest first.
constexpr std::int64_t kLogLimit = 200;

std::string dictKey(std::string_view type) { return "dict:" + std::string(type); }

}  // namespace

void Server::listDicts(web::Context& c) {
  auto type = base::trimSpace(c.query("type"));
  // A type's list is served from the cache as the bytes that were answered before. A cache
  // that cannot be read only costs a database read.
  if (!type.empty()) {
    if (auto cached = rdb_.get(dictKey(type)); cached && *cached && !(*cached)->empty()) {
      c.text(200, "application/json", std::move(**cached));
      return;
    }
  }
  constexpr Column kColumns[] = {
      {"id", Col::Int},     {"dict_type", Col::Text}, {"label", Col::Text},
      {"value", Col::Text}, {"sort", Col::Int},
  };
  auto rows = type.empty() ? db_.query(
                                 "SELECT id, dict_type, label, value, sort FROM sys_dict "
                                 "ORDER BY dict_type, sort, id")
                           : db_.query(
                                 "SELECT id, dict_type, label, value, sort FROM sys_dict "
                                 "WHERE dict_type = $1 ORDER BY sort, id",
                                 type);
  if (!rows) {
    fail(c, 500, "读取字典失败");
    return;
  }
  web::JSON answer{{"items", rowsJSON(*rows, kColumns)}};
  if (!type.empty()) {
    (void)rdb_.set(dictKey(type), answer.dump(-1, ' ', false, web::JSON::error_handler_t::replace),
                   kDictTTL);
  }
  c.json(200, answer);
}

void Server::saveDict(web::Context& c) {
  auto body = readJSON(c);
  std::int64_t id = 0;
  int sort = 0;
  std::string type, label, value;
  if (!body || !body->integer("id", id) || !body->text("dict_type", type) ||
      !body->text("label", label) || !body->text("value", value) || !body->integer("sort", sort) ||
      type.empty() || label.empty() || value.empty()) {
    fail(c, 400, "请填写字典类型、名称和值");
    return;
  }
  // The cached lists of every type the entry was or now is under go stale.
  std::vector<std::string> stale{dictKey(type)};
  if (id != 0) {
    // One statement reads the type the entry had and changes it, so the old type's list is
    // dropped too when the entry moves to another type.
    auto row = db_.query(
        "UPDATE sys_dict d SET dict_type = $1, label = $2, value = $3, sort = $4 "
        "FROM (SELECT id, dict_type FROM sys_dict WHERE id = $5 FOR UPDATE) old "
        "WHERE d.id = old.id RETURNING old.dict_type",
        type, label, value, sort, id);
    if (!row) {
      failWrite(c, row.error(), "保存字典失败", "保存字典失败");
      return;
    }
    if (row->size() == 0) {
      fail(c, 404, "字典不存在");
      return;
    }
    if (auto old = row->text(0, 0); old != type) stale.push_back(dictKey(old));
  } else {
    auto row = db_.queryRow(
        "INSERT INTO sys_dict (dict_type, label, value, sort) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        type, label, value, sort);
    if (!row) {
      failWrite(c, row.error(), "字典值已存在", "保存字典失败");
      return;
    }
    id = row->int64(0, 0);
  }
  (void)rdb_.del(stale);
  auto user = current(c);
  audit(db_, user.id, user.username, "维护字典", "sys_dict", type + "/" + value);
  c.json(200, web::JSON{{"id", id}});
}

void Server::deleteDict(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto rows = db_.query("DELETE FROM sys_dict WHERE id = $1 RETURNING dict_type", *id);
  if (!rows) {
    fail(c, 500, "删除字典失败");
    return;
  }
  // Deleting an entry that is not there succeeds: the caller's wish holds either way.
  if (rows->size() > 0) (void)rdb_.del(dictKey(rows->text(0, 0)));
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listConfigs(web::Context& c) {
  constexpr Column kColumns[] = {
      {"key", Col::Text},
      {"value", Col::Text},
      {"remark", Col::Text},
  };
  answerList(c, db_.query("SELECT key, value, remark FROM sys_config ORDER BY key"), "读取参数失败",
             kColumns);
}

void Server::updateConfigs(web::Context& c) {
  auto body = readJSON(c);
  std::vector<JSONBody> items;
  if (!body || !body->objects("items", items) || items.empty()) {
    fail(c, 400, "没有要保存的参数");
    return;
  }
  struct Entry {
    std::string key, value;
  };
  std::vector<Entry> entries;
  for (const auto& item : items) {
    Entry e;
    if (!item.text("key", e.key) || !item.text("value", e.value)) {
      fail(c, 400, "没有要保存的参数");
      return;
    }
    entries.push_back(std::move(e));
  }
  // Settings are only changed, never created: an unknown key changes nothing. Each entry is
  // its own statement, so the ones before a failure stay saved; every reader of a setting
  // reads it afresh, so a change applies from the next use.
  for (const auto& e : entries) {
    auto n = db_.exec("UPDATE sys_config SET value = $2 WHERE key = $1", e.key, e.value);
    if (!n) {
      failWrite(c, n.error(), "保存参数失败", "保存参数失败");
      return;
    }
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改参数", "sys_config", std::to_string(entries.size()));
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listLogs(web::Context& c) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},      {"username", Col::Text}, {"action", Col::Text},
      {"target", Col::Text}, {"detail", Col::Text},   {"created_at", Col::Timestamp},
  };
  auto q = base::trimSpace(c.query("q"));
  // "%" and "_" typed into q keep their pattern meaning: "%" alone matches every row.
  auto rows = q.empty() ? db_.query(
                              "SELECT id, username, action, target, detail, created_at "
                              "FROM sys_log ORDER BY id DESC LIMIT $1",
                              kLogLimit)
                        : db_.query(
                              "SELECT id, username, action, target, detail, created_at "
                              "FROM sys_log WHERE action ILIKE $1 OR username ILIKE $1 "
                              "OR target ILIKE $1 OR detail ILIKE $1 "
                              "ORDER BY id DESC LIMIT $2",
                              containsPattern(q), kLogLimit);
  answerList(c, rows, "读取日志失败", kColumns);
}

}  // namespace httpserver
