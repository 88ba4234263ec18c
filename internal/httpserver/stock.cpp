#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/item_status.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// The statuses a counter may find an item in; the empty text withdraws a count.
constexpr std::array<std::string_view, 6> kItemStatuses = {"in_stock", "reserved", "borrowed",
                                                           "damaged",  "lost",     "scrapped"};

bool foundStatus(std::string_view s) {
  if (s.empty()) return true;
  for (auto status : kItemStatuses) {
    if (s == status) return true;
  }
  return false;
}

}  // namespace

void Server::listStocktakes(web::Context& c) {
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("t.lab_id = " + where.bind(db::toParam(lab)));
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"title", Col::Text},
      {"status", Col::Text},
      {"created_at", Col::Timestamp},
      {"confirmed_at", Col::Timestamp},
      {"lab_name", Col::Text},
      {"diff_count", Col::Int},
  };
  auto rows = db_.run(
      "SELECT t.id, t.title, t.status, t.created_at, t.confirmed_at, l.name, "
      "(SELECT count(*) FROM stocktake_item si WHERE si.stocktake_id = t.id AND si.diff) "
      "FROM stocktake t JOIN lab l ON l.id = t.lab_id" +
          where.text() + " ORDER BY t.id DESC",
      where.params());
  answerList(c, rows, "读取盘点单失败", kColumns);
}

void Server::createStocktake(web::Context& c) {
  // An unreadable body is a stocktake without a title.
  std::string title;
  if (auto body = readJSON(c); !body || !body->text("title", title)) title.clear();
  auto lab = labForCreation(c);
  if (lab == 0) {
    fail(c, 400, "请先选择实验室");
    return;
  }
  if (base::trimSpace(title).empty()) title = base::localDate("-") + " 盘点";
  auto user = current(c);

  // The snapshot is one statement whatever the size of the lab: every item of the lab, in
  // whatever status, with the status it has now.
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "创建盘点失败");
    return;
  }
  auto row = tx->queryRow(
      "INSERT INTO stocktake (lab_id, title, created_by) VALUES ($1, $2, $3) RETURNING id", lab,
      title, user.id);
  if (!row) {
    fail(c, 500, "创建盘点失败");
    return;
  }
  auto id = row->int64(0, 0);
  if (!tx->exec("INSERT INTO stocktake_item (stocktake_id, item_id, expected_status) "
                "SELECT $1, i.id, i.status FROM specimen_item i "
                "JOIN specimen s ON s.id = i.specimen_id WHERE s.lab_id = $2 ORDER BY i.id",
                id, lab) ||
      !tx->commit()) {
    fail(c, 500, "创建盘点失败");
    return;
  }
  audit(db_, user.id, user.username, "新建盘点", "stocktake", title);
  c.json(200, web::JSON{{"id", id}});
}

void Server::getStocktake(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto row = db_.queryRow("SELECT lab_id, title, status FROM stocktake WHERE id = $1", *id);
  if (!row) {
    failRead(c, row.error(), "盘点单不存在", "读取盘点单失败");
    return;
  }
  // Another lab's stocktake is as unknown to the caller as a missing one.
  if (otherLab(c, row->int64(0, 0))) {
    fail(c, 404, "盘点单不存在");
    return;
  }
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"code", Col::Text},
      {"name", Col::Text},
      {"expected_status", Col::Text},
      {"actual_status", Col::Text},
      {"diff", Col::Bool},
  };
  auto items = db_.query(
      "SELECT si.id, i.code, s.name, si.expected_status, si.actual_status, si.diff "
      "FROM stocktake_item si JOIN specimen_item i ON i.id = si.item_id "
      "JOIN specimen s ON s.id = i.specimen_id WHERE si.stocktake_id = $1 ORDER BY i.code",
      *id);
  if (!items) {
    fail(c, 500, "读取盘点明细失败");
    return;
  }
  c.json(200, web::JSON{{"id", *id},
                        {"lab_id", row->int64(0, 0)},
                        {"title", row->text(0, 1)},
                        {"status", row->text(0, 2)},
                        {"items", rowsJSON(*items, kColumns)}});
}

void Server::updateStocktakeItem(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::int64_t rowID = 0;
  std::string actual;
  if (!body || !body->integer("id", rowID) || !body->text("actual_status", actual) || rowID <= 0) {
    fail(c, 400, "请选择盘点明细");
    return;
  }
  // The found status is written into the item on confirmation, so it must be one of the
  // item statuses (or empty, which withdraws the count).
  if (!foundStatus(actual)) {
    fail(c, 400, "盘点状态不正确");
    return;
  }
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "保存盘点结果失败");
    return;
  }
  // A share lock on the stocktake keeps a confirmation from closing it between the check
  // and the recording.
  auto row = tx->queryRow("SELECT status, lab_id FROM stocktake WHERE id = $1 FOR SHARE", *id);
  if (!row && !db::notFound(row.error())) {
    fail(c, 500, "保存盘点结果失败");
    return;
  }
  if (!row || row->text(0, 0) != "draft" || otherLab(c, row->int64(0, 1))) {
    fail(c, 400, "盘点已确认，不能再改");
    return;
  }
  auto n = tx->exec(
      "UPDATE stocktake_item SET actual_status = $1, "
      "diff = ($1 <> '' AND $1 <> expected_status) WHERE id = $2 AND stocktake_id = $3",
      actual, rowID, *id);
  if (!n) {
    failWrite(c, n.error(), "保存盘点结果失败", "保存盘点结果失败");
    return;
  }
  // A row of another stocktake (or of none) is not this stocktake's to record.
  if (*n == 0) {
    fail(c, 400, "请选择盘点明细");
    return;
  }
  if (!tx->commit()) {
    fail(c, 500, "保存盘点结果失败");
    return;
  }
  c.json(200, web::JSON{{"ok", true}});
}

void Server::confirmStocktake(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "确认盘点失败");
    return;
  }
  // Concurrent confirmations of one stocktake queue on its row; the second finds it closed.
  auto row =
      tx->queryRow("SELECT status, title, lab_id FROM stocktake WHERE id = $1 FOR UPDATE", *id);
  if (!row) {
    failRead(c, row.error(), "盘点单不存在", "确认盘点失败");
    return;
  }
  if (otherLab(c, row->int64(0, 2))) {
    fail(c, 404, "盘点单不存在");
    return;
  }
  if (row->text(0, 0) != "draft") {
    fail(c, 400, "盘点已确认");
    return;
  }
  auto title = row->text(0, 1);

  // The items to change are locked in id order as they are read, so each change starts from
  // the status the item has at that moment: a hand-out or scrap that commits meanwhile is
  // seen, not overwritten unseen, and one that finds the item already as counted drops out.
  auto changes = tx->query(
      "SELECT i.id, i.code, i.status, si.actual_status FROM stocktake_item si "
      "JOIN specimen_item i ON i.id = si.item_id WHERE si.stocktake_id = $1 "
      "AND si.actual_status <> '' AND si.actual_status <> i.status ORDER BY i.id FOR UPDATE OF i",
      *id);
  if (!changes) {
    fail(c, 500, "确认盘点失败");
    return;
  }
  std::vector<std::int64_t> ids;
  std::vector<std::string> codes, from, to;
  for (int i = 0; i < changes->size(); ++i) {
    ids.push_back(changes->int64(i, 0));
    codes.push_back(changes->text(i, 1));
    from.push_back(changes->text(i, 2));
    to.push_back(changes->text(i, 3));
  }
  auto user = current(c);
  // A fixed number of statements whatever the number of changes.
  if (!ids.empty() &&
      (!tx->exec("UPDATE specimen_item i SET status = ch.to_status "
                 "FROM unnest($1::bigint[], $2::text[]) AS ch(id, to_status) WHERE i.id = ch.id",
                 db::arrayLiteral(ids), db::arrayLiteral(to)) ||
       !tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                 "ref_type, ref_id, operator_id, remark) "
                 "SELECT ch.id, 'stocktake', ch.from_status, ch.to_status, 'stocktake', $4, $5, "
                 "'盘点调整' FROM unnest($1::bigint[], $2::text[], $3::text[]) "
                 "WITH ORDINALITY AS ch(id, from_status, to_status, n) ORDER BY ch.n",
                 db::arrayLiteral(ids), db::arrayLiteral(from), db::arrayLiteral(to), *id,
                 user.id))) {
    fail(c, 500, "确认盘点失败");
    return;
  }
  if (!tx->exec("UPDATE stocktake SET status = 'confirmed', confirmed_at = now() WHERE id = $1",
                *id) ||
      !tx->commit()) {
    fail(c, 500, "确认盘点失败");
    return;
  }
  dropItemStatus(rdb_, codes);
  audit(db_, user.id, user.username, "确认盘点", "stocktake",
        fmt::format("{} 调整 {} 件", title, ids.size()));
  c.json(200, web::JSON{{"adjusted", ids.size()}});
}

}  // namespace httpserver
