/*
 * Answers requests about single stock items: two filtered lists, a change of location, scrapping,
 * and the lookup of a scanned code. The lists and the scan put a scoped caller's lab into their
 * SQL, while the two changes first read the item's lab and refuse a foreign one. A handler sends
 * its own failure answer and returns at once. An audit entry is written only after the change
 * itself has succeeded, and scrapping also drops the status that a scan may have cached.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/item_status.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {

void Server::listItems(web::Context& c) {
  db::Where where;
  // A caller without a lab scope gets no lab condition and so sees the items of all labs.
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  if (auto status = base::trimSpace(c.query("status")); !status.empty()) {
    where.add("i.status = " + where.bind(status));
  }
  if (auto q = base::trimSpace(c.query("q")); !q.empty()) {
    // The pattern is bound once and its placeholder used in both comparisons, so q = "ab" adds the
    // single parameter "%ab%".
    auto p = where.bind(containsPattern(q));
    where.add(fmt::format("(i.code ILIKE {0} OR s.name ILIKE {0})", p));
  }
  // The order follows the SELECT list. The label at the end takes the last three values, cabinet,
  // layer and cell, so eight selected values fill six fields.
  constexpr Column kColumns[] = {
      {"id", Col::Int},          {"code", Col::Text},          {"status", Col::Text},
      {"specimen_id", Col::Int}, {"specimen_name", Col::Text}, {"location", Col::Label},
  };
  // The LEFT JOIN keeps items that have no location; their three label parts come out as empty
  // strings. Only the 200 highest ids that match are given.
  auto rows = db_.run(
      "SELECT i.id, i.code, i.status, s.id, s.name, COALESCE(l.cabinet, ''), "
      "COALESCE(l.layer, ''), COALESCE(l.cell, '') FROM specimen_item i "
      "JOIN specimen s ON s.id = i.specimen_id "
      "LEFT JOIN storage_location l ON l.id = i.location_id" +
          where.text() + " ORDER BY i.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取单件失败", kColumns);
}

namespace {

// Both updateItem and scrapItem read the result by position: status 0, code 1, lab 2. The text
// ends with its WHERE clause so that scrapItem can append a lock clause.
constexpr std::string_view kItemWithLab =
    "SELECT i.status, i.code, s.lab_id FROM specimen_item i "
    "JOIN specimen s ON s.id = i.specimen_id WHERE i.id = $1";

}  // namespace

void Server::updateItem(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::optional<std::int64_t> locationID;  // absent or null: the item gets no location
  // A location_id of the wrong type, such as the string "5", is refused here; it must not pass for
  // an absent one, which would clear the item's location.
  if (!body || !body->integer("location_id", locationID)) {
    fail(c, 400, "参数不正确");
    return;
  }
  auto item = db_.queryRow(kItemWithLab, *id);
  if (!item) {
    failRead(c, item.error(), "单件不存在", "读取单件失败");
    return;
  }
  if (otherLab(c, item->int64(0, 2))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  if (item->text(0, 0) != "in_stock") {
    fail(c, 400, "只有在库单件可以调整位置");
    return;
  }
  // The update tests the status again, so an item reserved meanwhile is not moved, and takes
  // only a location of the item's own lab.
  auto n = db_.exec(
      "UPDATE specimen_item i SET location_id = $1::bigint FROM specimen s "
      "WHERE i.id = $2 AND i.status = 'in_stock' AND s.id = i.specimen_id "
      "AND ($1::bigint IS NULL OR EXISTS (SELECT 1 FROM storage_location l "
      "WHERE l.id = $1::bigint AND l.lab_id = s.lab_id))",
      locationID, *id);
  if (!n) {
    failWrite(c, n.error(), "保存位置失败", "保存位置失败");
    return;
  }
  // No row matched: for instance, the item left in_stock after the read above, or the location
  // does not exist or belongs to another lab. The answer does not tell these apart.
  if (*n == 0) {
    fail(c, 400, "保存位置失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "调整存放位置", "specimen_item", item->text(0, 1));
  c.json(200, web::JSON{{"ok", true}});
}

void Server::scrapItem(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "报废失败");
    return;
  }
  // The item row stays locked until the commit, so of two concurrent scraps (or a scrap and
  // a borrow) the second sees the first one's status.
  auto item = tx->queryRow(std::string(kItemWithLab) + " FOR UPDATE OF i", *id);
  if (!item) {
    // The read is part of the scrap's transaction, so its failure is the scrap's.
    failRead(c, item.error(), "单件不存在", "报废失败");
    return;
  }
  // The status is kept as it was before the update, because the movement row records it as
  // from_status.
  auto status = item->text(0, 0), code = item->text(0, 1);
  if (otherLab(c, item->int64(0, 2))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  // This also refuses an item that is already scrapped, so a repeated scrap adds no second
  // movement.
  if (status != "in_stock" && status != "damaged") {
    fail(c, 400, "当前状态不能报废");
    return;
  }
  auto user = current(c);
  // The chain stops at the first failure, so the commit is tried only when both the new status and
  // its movement row went through. Neither is stored without the other.
  if (!tx->exec("UPDATE specimen_item SET status = 'scrapped' WHERE id = $1", *id) ||
      !tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                "operator_id, remark) VALUES ($1, 'scrap', $2, 'scrapped', $3, '报废')",
                *id, status, user.id) ||
      !tx->commit()) {
    fail(c, 500, "报废失败");
    return;
  }
  // The drop comes after the commit: done earlier, a scan could still read the old status and put
  // it back into the cache.
  dropItemStatus(rdb_, code);
  audit(db_, user.id, user.username, "标本报废", "specimen_item", code);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::scan(web::Context& c) {
  auto code = base::trimSpace(c.query("code"));
  if (code.empty()) {
    fail(c, 400, "请输入标本码");
    return;
  }
  // A caller scoped to a lab finds only that lab's codes; another lab's code is unknown to it.
  auto [lab, scoped] = labScope(c);
  // For an unscoped caller $2 is null, which makes the lab condition true for every specimen.
  auto item = db_.queryRow(
      "SELECT i.id, i.status, s.id, s.name FROM specimen_item i "
      "JOIN specimen s ON s.id = i.specimen_id "
      "WHERE i.code = $1 AND ($2::bigint IS NULL OR s.lab_id = $2::bigint)",
      code, scoped ? std::optional<std::int64_t>(lab) : std::nullopt);
  if (!item) {
    failRead(c, item.error(), "没有这个标本码", "查询失败");
    return;
  }
  auto itemID = item->int64(0, 0);
  auto status = item->text(0, 1);
  // The cache is only written here; the answer below uses the status just read from the database.
  cacheItemStatus(rdb_, code, status);

  // What the desk does next with the piece in hand, and the order it belongs to.
  std::string action = "detail";
  // Starting as an error makes order_id null for a status that looks up no order. A lookup that
  // fails or finds nothing ends the same way, and the scan still succeeds.
  db::Result<db::Rows> order = std::unexpected(db::Error{});
  if (status == "borrowed") {
    action = "return";
    // Orders that are partly returned or overdue can still have pieces out, so the open line of
    // this piece decides, and the highest order id wins.
    order = db_.queryRow(
        "SELECT o.id FROM borrow_order o JOIN borrow_order_item oi ON oi.order_id = o.id "
        "WHERE oi.item_id = $1 AND oi.returned_at IS NULL "
        "AND o.status IN ('lent', 'partial_return', 'overdue') ORDER BY o.id DESC LIMIT 1",
        itemID);
  } else if (status == "reserved") {
    action = "lend";
    // Only an approved order whose line for this piece has no lending confirmation yet is waiting
    // to be handed out.
    order = db_.queryRow(
        "SELECT o.id FROM borrow_order o JOIN borrow_order_item oi ON oi.order_id = o.id "
        "WHERE oi.item_id = $1 AND oi.lend_confirmed_at IS NULL AND o.status = 'approved' "
        "ORDER BY o.id DESC LIMIT 1",
        itemID);
  }
  c.json(200, web::JSON{{"code", code},
                        {"item_id", itemID},
                        {"specimen_id", item->int64(0, 2)},
                        {"name", item->text(0, 3)},
                        {"status", status},
                        {"action", action},
                        {"order_id", order ? web::JSON(order->int64(0, 0)) : web::JSON(nullptr)}});
}

void Server::listMovements(web::Context& c) {
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  if (auto type = base::trimSpace(c.query("move_type")); !type.empty()) {
    where.add("m.move_type = " + where.bind(type));
  }
  // Unlike the search in listItems, this one matches the item code only, not the specimen name.
  if (auto q = base::trimSpace(c.query("q")); !q.empty())
    where.add("i.code ILIKE " + where.bind(containsPattern(q)));
  // These nine columns match the SELECT list one to one, so a column added to either must be added
  // to the other at the same place.
  constexpr Column kColumns[] = {
      {"id", Col::Int},         {"move_type", Col::Text},     {"from_status", Col::Text},
      {"to_status", Col::Text}, {"remark", Col::Text},        {"created_at", Col::Timestamp},
      {"code", Col::Text},      {"specimen_name", Col::Text}, {"operator", Col::Text},
  };
  // A movement without a matching user row stays in the list with an empty operator. The highest
  // ids come first, at most 200.
  auto rows = db_.run(
      "SELECT m.id, m.move_type, m.from_status, m.to_status, m.remark, m.created_at, i.code, "
      "s.name, COALESCE(u.display_name, '') FROM stock_movement m "
      "JOIN specimen_item i ON i.id = m.item_id JOIN specimen s ON s.id = i.specimen_id "
      "LEFT JOIN sys_user u ON u.id = m.operator_id" +
          where.text() + " ORDER BY m.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取流水失败", kColumns);
}

}  // namespace httpserver
