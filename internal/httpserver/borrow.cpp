#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/random.h"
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

// Teachers and students see and follow only their own orders.
bool ownRecordsOnly(const SessionUser& u) {
  return u.roleCode == "teacher" || u.roleCode == "student";
}

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// An order number: "BR", the local date and time as fourteen digits, and three random digits
// from 100 to 999.
std::string orderNumber(const base::Time& at) {
  std::time_t t = at.seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("BR{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 100 + base::randomBelow(900));
}

// Times a number is drawn again when it clashes with an existing order's.
constexpr int kOrderNumberAttempts = 5;

// A compensation amount as the column stores it (two decimals, at most ten digits before the
// point); nullopt when it is negative, not finite or too large.
std::optional<std::string> amountText(double amount) {
  if (!std::isfinite(amount) || amount < 0) return std::nullopt;
  double cents = std::round(amount * 100);
  if (cents >= 1e12) return std::nullopt;
  return fmt::format("{:.2f}", cents / 100);
}

}  // namespace

void Server::createBorrow(web::Context& c) {
  auto body = readJSON(c);
  std::vector<std::int64_t> itemIDs;
  std::string purpose, borrowText, expectText;
  if (!body || !body->integers("item_ids", itemIDs) || !body->text("purpose", purpose) ||
      !body->text("borrow_time", borrowText) || !body->text("expect_return_time", expectText) ||
      itemIDs.empty() || base::trimSpace(purpose).empty()) {
    fail(c, 400, "请选择标本并填写用途");
    return;
  }
  if (std::set<std::int64_t>(itemIDs.begin(), itemIDs.end()).size() != itemIDs.size()) {
    fail(c, 400, "同一件标本不能重复选择");
    return;
  }
  auto user = current(c);
  if (user.roleCode == "student" && configValue(db_, "allow_student_borrow", "true") != "true") {
    fail(c, 403, "当前不允许学生提交借用");
    return;
  }

  auto borrowAt = base::Time::now();
  if (!base::trimSpace(borrowText).empty()) {
    auto t = base::parseTime(borrowText);
    if (!t) {
      fail(c, 400, "借用时间不正确");
      return;
    }
    borrowAt = *t;
  }
  base::Time expectAt = borrowAt;
  if (base::trimSpace(expectText).empty()) {
    expectAt.seconds += configCount(db_, "default_borrow_days", 7, 36500) * kSecondsPerDay;
  } else {
    auto t = base::parseTime(expectText);
    if (!t) {
      fail(c, 400, "预计归还时间不正确");
      return;
    }
    expectAt = *t;
  }
  // The columns keep microseconds: the times are compared as they will be stored, so a
  // difference of less than a microsecond does not store two equal times.
  if (std::pair(expectAt.seconds, expectAt.nanos / 1000) <=
      std::pair(borrowAt.seconds, borrowAt.nanos / 1000)) {
    fail(c, 400, "预计归还时间要晚于借用时间");
    return;
  }

  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "提交失败");
    return;
  }
  // Rows are locked in ascending id order, specimens first and then items, whatever order
  // the request names them in: two submissions that share items always queue on the same
  // first row and never wait for each other in a circle. A specimen's row is locked too, so
  // submissions for items of one specimen are taken one after the other.
  auto ids = db::arrayLiteral(itemIDs);
  auto specimens = tx->query(
      "SELECT s.id FROM specimen s WHERE s.id IN "
      "(SELECT i.specimen_id FROM specimen_item i WHERE i.id = ANY($1::bigint[])) "
      "ORDER BY s.id FOR UPDATE",
      ids);
  auto items = tx->query(
      "SELECT i.id, i.status, i.code, s.lab_id FROM specimen_item i "
      "JOIN specimen s ON s.id = i.specimen_id WHERE i.id = ANY($1::bigint[]) "
      "ORDER BY i.id FOR UPDATE OF i",
      ids);
  if (!specimens || !items) {
    fail(c, 500, "提交失败");
    return;
  }
  struct Found {
    std::string status, code;
    std::int64_t lab;
  };
  std::map<std::int64_t, Found> found;
  for (int i = 0; i < items->size(); ++i)
    found[items->int64(i, 0)] = {items->text(i, 1), items->text(i, 2), items->int64(i, 3)};

  // The checks go through the items in the order the request names them, so a message names
  // the first item that fails.
  std::int64_t lab = user.labID;
  std::vector<std::string> codes;
  for (auto id : itemIDs) {
    auto it = found.find(id);
    if (it == found.end()) {
      fail(c, 400, "有标本不存在");
      return;
    }
    if (lab == 0) lab = it->second.lab;
    if (it->second.lab != lab || it->second.status != "in_stock") {
      fail(c, 400, it->second.code + " 当前不可借用");
      return;
    }
    codes.push_back(it->second.code);
  }

  // A number that clashes with an existing order's is drawn again; the insert skips the clash
  // instead of failing, so the transaction stays usable.
  std::string orderNo;
  std::int64_t orderID = 0;
  for (int attempt = 0; attempt < kOrderNumberAttempts && orderID == 0; ++attempt) {
    orderNo = orderNumber(base::Time::now());
    auto row = tx->query(
        "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time, "
        "expect_return_time, status) VALUES ($1, $2, $3, $4, $5, $6, 'pending') "
        "ON CONFLICT (order_no) DO NOTHING RETURNING id",
        orderNo, user.id, lab, base::trimSpace(purpose), borrowAt.format(), expectAt.format());
    if (!row) {
      fail(c, 500, "提交失败");
      return;
    }
    if (!row->empty()) orderID = row->int64(0, 0);
  }
  if (orderID == 0) {
    fail(c, 500, "提交失败");
    return;
  }
  // The order's lines keep the request's order, so their ids do too.
  if (!tx->exec("INSERT INTO borrow_order_item (order_id, item_id) "
                "SELECT $1, t.id FROM unnest($2::bigint[]) WITH ORDINALITY AS t(id, n) "
                "ORDER BY t.n",
                orderID, ids) ||
      !tx->exec("UPDATE specimen_item SET status = 'reserved' WHERE id = ANY($1::bigint[])", ids) ||
      !tx->commit()) {
    fail(c, 500, "提交失败");
    return;
  }

  dropItemStatus(rdb_, codes);
  audit(db_, user.id, user.username, "提交借用", "borrow_order", orderNo);
  c.json(200, web::JSON{{"id", orderID}, {"order_no", orderNo}});
}

void Server::listBorrows(web::Context& c) {
  auto user = current(c);
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("o.lab_id = " + where.bind(db::toParam(lab)));
  if (ownRecordsOnly(user)) where.add("o.applicant_id = " + where.bind(db::toParam(user.id)));
  if (auto status = base::trimSpace(c.query("status")); !status.empty())
    where.add("o.status = " + where.bind(status));
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"order_no", Col::Text},
      {"purpose", Col::Text},
      {"borrow_time", Col::Timestamp},
      {"expect_return_time", Col::Timestamp},
      {"actual_return_time", Col::Timestamp},
      {"status", Col::Text},
      {"applicant", Col::Text},
      {"class_name", Col::Text},
      {"item_count", Col::Int},
  };
  auto rows = db_.run(
      "SELECT o.id, o.order_no, o.purpose, o.borrow_time, o.expect_return_time, "
      "o.actual_return_time, o.status, COALESCE(u.display_name, ''), COALESCE(u.class_name, ''), "
      "(SELECT count(*) FROM borrow_order_item oi WHERE oi.order_id = o.id) "
      "FROM borrow_order o LEFT JOIN sys_user u ON u.id = o.applicant_id" +
          where.text() + " ORDER BY o.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取借用单失败", kColumns);
}

void Server::getBorrow(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto order = db_.queryRow(
      "SELECT o.id, o.order_no, o.applicant_id, COALESCE(u.display_name, ''), o.lab_id, "
      "o.purpose, o.borrow_time, o.expect_return_time, o.actual_return_time, o.status "
      "FROM borrow_order o LEFT JOIN sys_user u ON u.id = o.applicant_id WHERE o.id = $1",
      *id);
  if (!order) {
    failRead(c, order.error(), "借用单不存在", "读取借用单失败");
    return;
  }
  auto user = current(c);
  if (ownRecordsOnly(user)) {
    if (order->int64(0, 2) != user.id) {
      fail(c, 403, "不能查看别人的借用单");
      return;
    }
  } else if (otherLab(c, order->int64(0, 4))) {
    fail(c, 403, "不能查看其他实验室的借用单");
    return;
  }

  constexpr Column kItemColumns[] = {
      {"id", Col::Int},
      {"item_id", Col::Int},
      {"code", Col::Text},
      {"item_status", Col::Text},
      {"name", Col::Text},
      {"lend_confirmed_at", Col::Timestamp},
      {"return_result", Col::Text},
      {"returned_at", Col::Timestamp},
  };
  auto items = db_.query(
      "SELECT oi.id, oi.item_id, i.code, i.status, s.name, oi.lend_confirmed_at, "
      "oi.return_result, oi.returned_at FROM borrow_order_item oi "
      "JOIN specimen_item i ON i.id = oi.item_id JOIN specimen s ON s.id = i.specimen_id "
      "WHERE oi.order_id = $1 ORDER BY oi.id",
      *id);
  constexpr Column kApprovalColumns[] = {
      {"result", Col::Text},
      {"comment", Col::Text},
      {"created_at", Col::Timestamp},
      {"approver", Col::Text},
  };
  auto approvals = db_.query(
      "SELECT a.result, a.comment, a.created_at, COALESCE(u.display_name, '') "
      "FROM borrow_approval a LEFT JOIN sys_user u ON u.id = a.approver_id "
      "WHERE a.order_id = $1 ORDER BY a.id",
      *id);
  // An order shown without its items would look like an empty order: a failed read is the
  // detail's failure.
  if (!items || !approvals) {
    fail(c, 500, "读取借用单失败");
    return;
  }
  c.json(200, web::JSON{{"id", order->int64(0, 0)},
                        {"order_no", order->text(0, 1)},
                        {"applicant_id", order->int64(0, 2)},
                        {"applicant", order->text(0, 3)},
                        {"lab_id", order->int64(0, 4)},
                        {"purpose", order->text(0, 5)},
                        {"borrow_time", order->timestamp(0, 6)},
                        {"expect_return_time", order->timestamp(0, 7)},
                        {"actual_return_time", order->timestamp(0, 8)},
                        {"status", order->text(0, 9)},
                        {"items", rowsJSON(*items, kItemColumns)},
                        {"approvals", rowsJSON(*approvals, kApprovalColumns)}});
}

void Server::approveBorrow(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string result, comment;
  if (!body || !body->text("result", result) || !body->text("comment", comment) ||
      (result != "approved" && result != "rejected")) {
    fail(c, 400, "请选择通过或驳回");
    return;
  }
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "审批失败");
    return;
  }
  // The order row stays locked until the commit: of two decisions the second finds the order
  // decided.
  auto order = tx->queryRow(
      "SELECT applicant_id, status, order_no, lab_id FROM borrow_order WHERE id = $1 FOR UPDATE",
      *id);
  if (!order) {
    failRead(c, order.error(), "借用单不存在", "审批失败");
    return;
  }
  auto user = current(c);
  auto orderNo = order->text(0, 2);
  if (otherLab(c, order->int64(0, 3))) {
    fail(c, 403, "不能查看其他实验室的借用单");
    return;
  }
  if (order->text(0, 1) != "pending") {
    fail(c, 400, "这张单已经审批过");
    return;
  }
  if (order->int64(0, 0) == user.id && user.roleCode != "super_admin") {
    fail(c, 403, "不能审批自己的借用单");
    return;
  }
  if (!tx->exec("INSERT INTO borrow_approval (order_id, approver_id, result, comment) "
                "VALUES ($1, $2, $3, $4)",
                *id, user.id, result, comment)) {
    fail(c, 500, "审批失败");
    return;
  }
  // A rejection gives back the items that are still reserved, locked in ascending id order
  // like a submission locks them.
  std::vector<std::string> codes;
  if (result == "rejected") {
    auto items = tx->query(
        "SELECT i.id, i.code FROM borrow_order_item oi JOIN specimen_item i ON i.id = oi.item_id "
        "WHERE oi.order_id = $1 ORDER BY i.id FOR UPDATE OF i",
        *id);
    if (!items ||
        !tx->exec("UPDATE specimen_item i SET status = 'in_stock' FROM borrow_order_item oi "
                  "WHERE oi.order_id = $1 AND i.id = oi.item_id AND i.status = 'reserved'",
                  *id)) {
      fail(c, 500, "审批失败");
      return;
    }
    for (int i = 0; i < items->size(); ++i) codes.push_back(items->text(i, 1));
  }
  if (!tx->exec("UPDATE borrow_order SET status = $1 WHERE id = $2", result, *id) ||
      !tx->commit()) {
    fail(c, 500, "审批失败");
    return;
  }
  dropItemStatus(rdb_, codes);
  audit(db_, user.id, user.username, "审批借用", "borrow_order", orderNo + " " + result);
  c.json(200, web::JSON{{"ok", true}});
}

namespace {

// The answer to a counter body that is unreadable or names no code.
constexpr std::string_view kNoCode = "请扫码或输入标本码";

// The trimmed "code" of a counter body; nullopt (after answering 400) when the body is
// unreadable or the code blank.
std::optional<std::string> readCode(web::Context& c, const std::optional<JSONBody>& body) {
  std::string code;
  if (!body || !body->text("code", code) || base::trimSpace(code).empty()) {
    fail(c, 400, kNoCode);
    return std::nullopt;
  }
  return base::trimSpace(code);
}

}  // namespace

void Server::lendBorrow(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto code = readCode(c, readJSON(c));
  if (!code) return;
  Move move;
  move.lend = true;
  confirmMove(c, *id, *code, move);
}

void Server::returnBorrow(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  Move move;
  double amount = 0;
  // A return's other fields are part of the body: one of the wrong type makes the body
  // unreadable, answered like a missing code; only a well-typed result is judged as a word.
  if (body && (!body->text("result", move.result) || !body->number("amount", amount) ||
               !body->text("remark", move.remark))) {
    fail(c, 400, kNoCode);
    return;
  }
  auto code = readCode(c, body);
  if (!code) return;
  if (move.result != "intact" && move.result != "damaged" && move.result != "missing") {
    fail(c, 400, "请选择完好、损坏或缺失");
    return;
  }
  // An intact return opens no compensation, so its amount is never looked at.
  if (move.result != "intact") {
    auto text = amountText(amount);
    if (!text) {
      fail(c, 400, "赔偿金额不正确");
      return;
    }
    move.amount = *text;
  }
  confirmMove(c, *id, *code, move);
}

void Server::confirmMove(web::Context& c, std::int64_t orderID, const std::string& code,
                         const Move& move) {
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "操作失败");
    return;
  }
  // The order row is locked first: confirmations of one order run one after the other, and
  // the last of them counts the lines with every other one's change in view.
  auto order = tx->queryRow(
      "SELECT status, order_no, applicant_id, lab_id FROM borrow_order WHERE id = $1 FOR UPDATE",
      orderID);
  if (!order) {
    failRead(c, order.error(), "借用单不存在", "操作失败");
    return;
  }
  auto status = order->text(0, 0), orderNo = order->text(0, 1);
  auto applicant = order->int64(0, 2);
  if (otherLab(c, order->int64(0, 3))) {
    fail(c, 403, "不能查看其他实验室的借用单");
    return;
  }
  // Only the order's own lines are searched, so a code of another order is not found.
  auto line = tx->queryRow(
      "SELECT oi.id, i.id, i.status, oi.lend_confirmed_at IS NOT NULL, "
      "oi.returned_at IS NOT NULL FROM borrow_order_item oi "
      "JOIN specimen_item i ON i.id = oi.item_id WHERE oi.order_id = $1 AND i.code = $2 "
      "FOR UPDATE",
      orderID, code);
  if (!line) {
    if (db::notFound(line.error())) {
      fail(c, 400, "这张单里没有这个标本码");
      return;
    }
    fail(c, 500, "操作失败");
    return;
  }
  auto lineID = line->int64(0, 0), itemID = line->int64(0, 1);
  auto itemStatus = line->text(0, 2);
  bool lent = line->boolean(0, 3), returned = line->boolean(0, 4);
  auto user = current(c);
  auto now = base::Time::now().format();

  if (move.lend) {
    if (status != "approved" && status != "lent") {
      fail(c, 400, "借用单还不能借出");
      return;
    }
    // The item's status alone could belong to another order it was reserved for since; the
    // line must not have been handed out yet either.
    if (itemStatus != "reserved" || lent) {
      fail(c, 400, "该标本不是待借出状态");
      return;
    }
    if (!tx->exec("UPDATE borrow_order_item SET lend_confirmed_at = $2 WHERE id = $1", lineID,
                  now) ||
        !tx->exec("UPDATE specimen_item SET status = 'borrowed' WHERE id = $1", itemID) ||
        !tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                  "ref_type, ref_id, operator_id, remark) "
                  "VALUES ($1, 'lend', 'reserved', 'borrowed', 'borrow_order', $2, $3, '借出')",
                  itemID, orderID, user.id) ||
        !tx->exec("UPDATE borrow_order SET status = CASE WHEN EXISTS (SELECT 1 FROM "
                  "borrow_order_item WHERE order_id = $1 AND lend_confirmed_at IS NULL) "
                  "THEN 'approved' ELSE 'lent' END WHERE id = $1",
                  orderID)) {
      fail(c, 500, "操作失败");
      return;
    }
  } else {
    if (status != "lent" && status != "partial_return" && status != "overdue") {
      fail(c, 400, "这张单当前不能归还");
      return;
    }
    // A line already returned is closed even when the item is out again on a later order.
    if (itemStatus != "borrowed" || !lent || returned) {
      fail(c, 400, "该标本不是借出状态");
      return;
    }
    std::string to = move.result == "intact"    ? "in_stock"
                     : move.result == "damaged" ? "damaged"
                                                : "lost";
    if (!tx->exec("UPDATE borrow_order_item SET return_result = $2, returned_at = $3 "
                  "WHERE id = $1",
                  lineID, move.result, now) ||
        !tx->exec("UPDATE specimen_item SET status = $2 WHERE id = $1", itemID, to) ||
        !tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                  "ref_type, ref_id, operator_id, remark) "
                  "VALUES ($1, 'return', 'borrowed', $2, 'borrow_order', $3, $4, $5)",
                  itemID, to, orderID, user.id, "归还：" + move.result)) {
      fail(c, 500, "操作失败");
      return;
    }
    // The applicant owes the compensation, not whoever stands at the counter.
    if (move.result != "intact" &&
        !tx->exec("INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status, "
                  "remark) VALUES ($1, $2, $3, $4, $5, 'pending', $6)",
                  orderID, itemID, applicant, move.amount, move.result, move.remark)) {
      fail(c, 500, "生成赔偿单失败");
      return;
    }
    if (!tx->exec("UPDATE borrow_order SET "
                  "status = CASE WHEN EXISTS (SELECT 1 FROM borrow_order_item "
                  "WHERE order_id = $1 AND returned_at IS NULL) "
                  "THEN 'partial_return' ELSE 'returned' END, "
                  "actual_return_time = CASE WHEN EXISTS (SELECT 1 FROM borrow_order_item "
                  "WHERE order_id = $1 AND returned_at IS NULL) "
                  "THEN actual_return_time ELSE $2::timestamptz END WHERE id = $1",
                  orderID, now)) {
      fail(c, 500, "操作失败");
      return;
    }
  }
  if (!tx->commit()) {
    fail(c, 500, "操作失败");
    return;
  }
  dropItemStatus(rdb_, code);
  audit(db_, user.id, user.username, move.lend ? "扫码借出" : "归还验收", "borrow_order",
        orderNo + " " + code);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listAlerts(web::Context& c) {
  auto user = current(c);
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("(o.id IS NULL OR o.lab_id = " + where.bind(db::toParam(lab)) + ")");
  if (ownRecordsOnly(user)) where.add("o.applicant_id = " + where.bind(db::toParam(user.id)));
  constexpr Column kColumns[] = {
      {"id", Col::Int},        {"alert_type", Col::Text}, {"ref_type", Col::Text},
      {"ref_id", Col::OptInt}, {"message", Col::Text},    {"created_at", Col::Timestamp},
  };
  auto rows = db_.run(
      "SELECT a.id, a.alert_type, a.ref_type, a.ref_id, a.message, a.created_at "
      "FROM alert_record a LEFT JOIN borrow_order o "
      "ON a.ref_type = 'borrow_order' AND o.id = a.ref_id" +
          where.text() + " ORDER BY a.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取提醒失败", kColumns);
}

void Server::listCompensations(web::Context& c) {
  auto user = current(c);
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("o.lab_id = " + where.bind(db::toParam(lab)));
  if (ownRecordsOnly(user)) where.add("m.user_id = " + where.bind(db::toParam(user.id)));
  if (auto status = base::trimSpace(c.query("status")); !status.empty())
    where.add("m.status = " + where.bind(status));
  constexpr Column kColumns[] = {
      {"id", Col::Int},        {"order_id", Col::Int},         {"order_no", Col::Text},
      {"code", Col::Text},     {"specimen_name", Col::Text},   {"person", Col::Text},
      {"amount", Col::Number}, {"reason", Col::Text},          {"status", Col::Text},
      {"remark", Col::Text},   {"created_at", Col::Timestamp},
  };
  auto rows = db_.run(
      "SELECT m.id, m.order_id, o.order_no, i.code, s.name, COALESCE(u.display_name, ''), "
      "m.amount, m.reason, m.status, m.remark, m.created_at FROM compensation m "
      "JOIN borrow_order o ON o.id = m.order_id JOIN specimen_item i ON i.id = m.item_id "
      "JOIN specimen s ON s.id = i.specimen_id LEFT JOIN sys_user u ON u.id = m.user_id" +
          where.text() + " ORDER BY m.id DESC",
      where.params());
  answerList(c, rows, "读取赔偿记录失败", kColumns);
}

void Server::resolveCompensation(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string status, remark;
  double amount = 0;
  if (!body || !body->text("status", status) || !body->number("amount", amount) ||
      !body->text("remark", remark) ||
      (status != "paid" && status != "waived" && status != "pending")) {
    fail(c, 400, "请选择处理结果");
    return;
  }
  auto amountValue = amountText(amount);
  if (!amountValue) {
    fail(c, 400, "赔偿金额不正确");
    return;
  }
  // One statement: the lab condition sits in the update, so another lab's record is as
  // absent as a missing one.
  auto [lab, scoped] = labScope(c);
  auto n = db_.exec(
      "UPDATE compensation m SET status = $1, amount = $2, remark = $3 WHERE m.id = $4 "
      "AND ($5::bigint IS NULL OR EXISTS (SELECT 1 FROM borrow_order o "
      "WHERE o.id = m.order_id AND o.lab_id = $5::bigint))",
      status, *amountValue, remark, *id, scoped ? std::optional<std::int64_t>(lab) : std::nullopt);
  if (!n) {
    failWrite(c, n.error(), "保存赔偿结果失败", "保存赔偿结果失败");
    return;
  }
  if (*n == 0) {
    fail(c, 400, "保存赔偿结果失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "处理赔偿", "compensation", fmt::format("{} {}", *id, status));
  c.json(200, web::JSON{{"ok", true}});
}

}  // namespace httpserver
