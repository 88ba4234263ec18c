/*
 * Exercises the lending counter through the API: approved items are handed out by code, taken back
 * with a result, and the effects are read back from the database and the cache. The helpers either
 * send one request or flatten rows into one string, so a test can compare a whole journal or line
 * at once. An order normally runs through submit, approve, lend and giveBack in that order; where
 * a test needs a status out of turn it writes it with SQL. The tests share one Stack, so items get
 * unique codes and the checks are tied to the test's own orders and items.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "inventory_stack.h"

namespace invtest {
namespace {

// An order of new items of one specimen, made through the API.
struct Order {
  // Stays 0 when the submission was answered without an id. submit() marks the failure but does
  // not stop the test.
  std::int64_t id = 0;
  std::string no;
  // Runs parallel to codes: items[i] is the database id of the item whose code is codes[i]. The
  // tests index both with the same i, so an entry must be added to both or to neither.
  std::vector<std::int64_t> items;
  std::vector<std::string> codes;
};

// Submits an order of n new in-stock items of lab (the first lab when 0) as applicant.
Order submit(int n, std::string_view applicant = kTeacher, std::int64_t lab = 0) {
  auto& s = Stack::get();
  // The specimen is new for this call, so no other test's items hang on it. A lab of 0 cannot be
  // passed on as it is and is replaced by the first lab here.
  auto spec = makeSpecimen(lab == 0 ? s.lab1() : lab, unique("柜台"));
  Order o;
  for (int i = 0; i < n; ++i) {
    o.codes.push_back(unique("CTR"));
    o.items.push_back(makeItem(spec, o.codes.back(), "in_stock"));
  }
  auto r = s.call(applicant, "POST", "/borrows",
                  web::JSON{{"item_ids", o.items}, {"purpose", "课堂观察"}}.dump());
  // EXPECT rather than ASSERT, because the function returns a value and gtest's ASSERT macros need
  // a void function. The code below therefore also runs after a refusal.
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  // A refused submission has no id to read, and converting a missing one would throw. The check
  // leaves id and no at their defaults instead.
  if (j.is_object() && j.contains("id")) {
    o.id = j["id"].get<std::int64_t>();
    o.no = j["order_no"].get<std::string>();
  }
  return o;
}

// The default approver administers the first lab. An order of the second lab needs that lab's
// administrator, as the order called far in the first test does.
void approve(const Order& o, std::string_view approver = kLabAdmin) {
  auto r = Stack::get().call(approver, "POST", fmt::format("/borrows/{}/approve", o.id),
                             R"({"result":"approved"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Hands the answer back unchecked, since many tests expect a refusal. The code goes out exactly as
// given, including spaces and tabs, which lets a test check the trimming on the other side.
Response lend(std::int64_t order, const std::string& code, std::string_view user = kLabAdmin) {
  return Stack::get().call(user, "POST", fmt::format("/borrows/{}/lend", order),
                           web::JSON{{"code", code}}.dump());
}

// Sends all four fields each time, so a plain intact return carries amount 0 and an empty remark.
// The lab administrator is fixed as the operator, and returnRow() counts on that.
Response giveBack(std::int64_t order, const std::string& code, const std::string& result,
                  double amount = 0, const std::string& remark = "") {
  return Stack::get().call(
      kLabAdmin, "POST", fmt::format("/borrows/{}/return", order),
      web::JSON{{"code", code}, {"result", result}, {"amount", amount}, {"remark", remark}}.dump());
}

// An approved order of n items, every one of them handed out.
Order lentOrder(int n, std::string_view applicant = kTeacher) {
  // Takes no lab, so the items belong to the first lab and the default approver and operator fit.
  // The applicant must not be kLabAdmin, who may not approve an order of their own.
  auto o = submit(n, applicant);
  approve(o);
  for (const auto& code : o.codes) EXPECT_EQ(lend(o.id, code).status, 200) << code;
  return o;
}

std::string orderStatus(std::int64_t order) {
  return scalar(Stack::get().pool(), "SELECT status FROM borrow_order WHERE id = $1", order);
}

std::string itemStatus(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT status FROM specimen_item WHERE id = $1", item);
}

// The order's line for item: "<handed out>|<return result>|<returned>", e.g. "t||f".
std::string line(std::int64_t order, std::int64_t item) {
  // concat_ws leaves out NULL arguments together with their separator. The empty middle of "t||f"
  // therefore means that return_result is an empty string; a NULL there would give "t|f" and fail
  // the comparison.
  return scalar(Stack::get().pool(),
                "SELECT concat_ws('|', lend_confirmed_at IS NOT NULL, return_result, "
                "returned_at IS NOT NULL) FROM borrow_order_item "
                "WHERE order_id = $1 AND item_id = $2",
                order, item);
}

// The item's journal rows, oldest first, one "type|from|to|ref type|ref id|operator|remark"
// per row and ";" between them.
std::string journal(std::int64_t item) {
  // string_agg over no rows gives NULL, which COALESCE turns into an empty string, so "nothing was
  // journalled" can be compared with "". The order by id makes the string repeatable, and a
  // surplus row shows up as an extra part after ";".
  return scalar(Stack::get().pool(),
                "SELECT COALESCE(string_agg(concat_ws('|', move_type, from_status, to_status, "
                "ref_type, ref_id, operator_id, remark), ';' ORDER BY id), '') "
                "FROM stock_movement WHERE item_id = $1",
                item);
}

// The item's compensations, oldest first, "order|owner|amount|reason|status|remark" each.
std::string compensations(std::int64_t item) {
  // The amount appears as the column prints it, with two decimals, so 30.5 reads as "30.50" and 0
  // as "0.00". An empty result means that no compensation was opened.
  return scalar(Stack::get().pool(),
                "SELECT COALESCE(string_agg(concat_ws('|', order_id, user_id, amount, reason, "
                "status, remark), ';' ORDER BY id), '') FROM compensation WHERE item_id = $1",
                item);
}

// The details of the operation-log rows with action for order, oldest first.
std::string logged(const std::string& action, const Order& o) {
  // A detail has to start with the order number, then a space, then more text such as the item
  // code. Rows of other orders stay out, so the result can be compared with the full list of
  // actions on this one.
  return scalar(Stack::get().pool(),
                "SELECT COALESCE(string_agg(concat_ws('|', username, target, detail), ';' "
                "ORDER BY id), '') FROM sys_log WHERE action = $1 AND detail LIKE $2 || ' %'",
                action, o.no);
}

std::string cached(const std::string& code) {
  auto v = Stack::get().redis().get("itemstat:" + code);
  if (!v) return "<error>";
  return *v ? **v : "<none>";
}

// The journal row expected from lend() with its default user, since the operator is kLabAdmin.
// With order 12 and operator 3 it is "lend|reserved|borrowed|borrow_order|12|3|借出".
std::string lendRow(const Order& o) {
  return fmt::format("lend|reserved|borrowed|borrow_order|{}|{}|借出", o.id,
                     Stack::get().userID(kLabAdmin));
}

// The new item status and the return result are separate arguments because the words differ:
// intact leads to in_stock and missing to lost, while damaged is the same in both. For an intact
// return the row starts "return|borrowed|in_stock" and ends in "归还：intact".
std::string returnRow(const Order& o, const std::string& to, const std::string& result) {
  return fmt::format("return|borrowed|{}|borrow_order|{}|{}|归还：{}", to, o.id,
                     Stack::get().userID(kLabAdmin), result);
}

TEST(CounterTest, BodiesAndLookupsAreCheckedBeforeAnythingChanges) {
  auto& s = Stack::get();
  auto o = submit(1);
  approve(o);
  // Left pending on purpose. Its code is a real one, but it belongs to another order and must not
  // be found on o.
  auto other = submit(1);
  // Approved in the second lab by that lab's own administrator, so that the refusal for kLabAdmin
  // comes from the lab and not from the order's status. The same order is handed out at the end by
  // the super administrator.
  auto far = submit(1, kOtherTeacher, s.lab2());
  approve(far, kOtherAdmin);
  auto code = o.codes[0];
  auto lendAt = [](std::int64_t id) { return fmt::format("/borrows/{}/lend", id); };
  auto returnAt = [](std::int64_t id) { return fmt::format("/borrows/{}/return", id); };
  auto codeBody = [](const std::string& c) { return web::JSON{{"code", c}}.dump(); };
  struct Case {
    const char* name;
    std::string_view user;
    std::string target, body;
    int status;
    std::string error;
  };
  // 400 answers unreadable bodies, ids, results and codes that are not on the order, 403 the
  // caller's role or lab, and 404 an unknown order. Two cases pin the lookup to the exact code:
  // one puts "ctr" in place of the first three characters, the other drops the first character. A
  // lookup that ignores case or accepts part of a code would let them through.
  const Case cases[] = {
      {"no body", kLabAdmin, lendAt(o.id), "", 400, "请扫码或输入标本码"},
      {"blank code", kLabAdmin, lendAt(o.id), R"({"code":" \t "})", 400, "请扫码或输入标本码"},
      {"code not text", kLabAdmin, lendAt(o.id), R"({"code":17})", 400, "请扫码或输入标本码"},
      {"return, blank code", kLabAdmin, returnAt(o.id), R"({"code":"","result":"intact"})", 400,
       "请扫码或输入标本码"},
      {"return, unknown result", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", "lost"}}.dump(), 400, "请选择完好、损坏或缺失"},
      {"return, no result", kLabAdmin, returnAt(o.id), codeBody(code), 400,
       "请选择完好、损坏或缺失"},
      {"return, result of another case", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", "Intact"}}.dump(), 400, "请选择完好、损坏或缺失"},
      {"return, unknown result word", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", "broken"}, {"amount", 5}}.dump(), 400,
       "请选择完好、损坏或缺失"},
      // A known field of the wrong type makes the body unreadable, whatever the result says.
      {"return, amount as text", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", "damaged"}, {"amount", "5"}}.dump(), 400,
       "请扫码或输入标本码"},
      {"return, result as a number", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", 1}}.dump(), 400, "请扫码或输入标本码"},
      {"return, remark as a number", kLabAdmin, returnAt(o.id),
       web::JSON{{"code", code}, {"result", "missing"}, {"remark", 3}}.dump(), 400,
       "请扫码或输入标本码"},
      {"bad id", kLabAdmin, "/borrows/abc/lend", codeBody(code), 400, "编号不正确"},
      {"unknown order", kLabAdmin, lendAt(987654321), codeBody(code), 404, "借用单不存在"},
      {"unknown order, return", kLabAdmin, returnAt(987654321),
       web::JSON{{"code", code}, {"result", "intact"}}.dump(), 404, "借用单不存在"},
      {"order of another lab", kLabAdmin, lendAt(far.id), codeBody(far.codes[0]), 403,
       "不能查看其他实验室的借用单"},
      {"lab administrator without a lab", kLabless, lendAt(o.id), codeBody(code), 403,
       "不能查看其他实验室的借用单"},
      {"super administrator naming another lab", kAdmin, lendAt(o.id), codeBody(code), 403,
       "不能查看其他实验室的借用单"},
      {"code of another order", kLabAdmin, lendAt(o.id), codeBody(other.codes[0]), 400,
       "这张单里没有这个标本码"},
      {"unknown code", kLabAdmin, lendAt(o.id), codeBody("CTR-NO-SUCH"), 400,
       "这张单里没有这个标本码"},
      {"code in another case", kLabAdmin, lendAt(o.id), codeBody("ctr" + code.substr(3)), 400,
       "这张单里没有这个标本码"},
      {"code with a part missing", kLabAdmin, lendAt(o.id), codeBody(code.substr(1)), 400,
       "这张单里没有这个标本码"},
      {"teacher", kTeacher, lendAt(o.id), codeBody(code), 403, "没有权限"},
      {"student", kStudent, returnAt(o.id), web::JSON{{"code", code}, {"result", "intact"}}.dump(),
       403, "没有权限"},
  };
  for (const auto& tc : cases) {
    std::map<std::string, std::string> headers;
    // The header ties the super administrator to the second lab for this request. Without it the
    // caller works across labs, and the case would be accepted instead of answered with 403.
    if (tc.user == kAdmin) headers["X-Lab-Id"] = std::to_string(s.lab2());
    auto r = s.call(tc.user, "POST", tc.target, tc.body, headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
  }
  // The refusals must leave no trace on the three orders: items still reserved, lines neither out
  // nor back, no journal rows. The loop goes over addresses because an initializer list of Order
  // would copy them.
  for (const auto* order : {&o, &other, &far}) {
    EXPECT_EQ(itemStatus(order->items[0]), "reserved");
    EXPECT_EQ(line(order->id, order->items[0]), "f||f");
    EXPECT_EQ(journal(order->items[0]), "");
  }
  EXPECT_EQ(orderStatus(o.id), "approved");

  // The code is trimmed before the lookup; the log and the cache name it trimmed.
  ASSERT_EQ(s.call(kTeacher, "GET", "/scan?code=" + code).status, 200);
  ASSERT_EQ(cached(code), "reserved");
  auto r = lend(o.id, " \t" + code + "  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
  EXPECT_EQ(cached(code), "<none>");
  // The comparison covers the whole string, so it also proves a single row: the refused attempts
  // above left no hand-out in the log.
  EXPECT_EQ(logged("扫码借出", o), "labadmin|borrow_order|" + o.no + " " + code);
  // With one item on the order the first hand-out is also the last, so the status goes straight
  // from approved to lent.
  EXPECT_EQ(orderStatus(o.id), "lent");

  // The super administrator works across labs unless a lab is named.
  auto farLend = lend(far.id, far.codes[0], kAdmin);
  EXPECT_EQ(farLend.status, 200) << farLend.body;
  EXPECT_EQ(orderStatus(far.id), "lent");
}

// Whether an order takes a hand-out or a return depends on its status alone: every case has
// a line and an item that would otherwise pass.
TEST(CounterTest, OrderStatusDecidesWhetherItemsGoOutOrComeBack) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("状态"));
  struct Case {
    std::string orderStatus;
    // True for a hand-out, false for a return. It also picks the item's starting status and the
    // outcome expected below.
    bool lend;
    int status;
    std::string error;
  };
  // Approved is the one status here that accepts a hand-out, while lent, partial_return and
  // overdue accept a return. A hand-out on a lent order is not in the table because its message
  // speaks of the item and not of the order; the next test checks it as late.
  const Case cases[] = {
      {"pending", true, 400, "借用单还不能借出"},
      {"rejected", true, 400, "借用单还不能借出"},
      {"partial_return", true, 400, "借用单还不能借出"},
      {"overdue", true, 400, "借用单还不能借出"},
      {"returned", true, 400, "借用单还不能借出"},
      {"approved", true, 200, ""},
      {"pending", false, 400, "这张单当前不能归还"},
      {"approved", false, 400, "这张单当前不能归还"},
      {"rejected", false, 400, "这张单当前不能归还"},
      {"returned", false, 400, "这张单当前不能归还"},
      {"lent", false, 200, ""},
      {"partial_return", false, 200, ""},
      {"overdue", false, 200, ""},
  };
  for (const auto& tc : cases) {
    auto name = fmt::format("{} {}", tc.lend ? "hand-out on" : "return on", tc.orderStatus);
    auto code = unique("CTS");
    // A hand-out needs a reserved item and a return a borrowed one. With the item in the right
    // state, a refusal can only come from the order's status.
    auto item = makeItem(spec, code, tc.lend ? "reserved" : "borrowed");
    auto order = makeOrder(item, tc.orderStatus, !tc.lend, false);
    // The return reports a missing item with an amount of 20, so an accepted one changes the item
    // to lost and opens a compensation. A refusal that still wrote something would show in the
    // item, the journal or the compensations checked below.
    auto r = tc.lend ? lend(order, code) : giveBack(order, code, "missing", 20);
    EXPECT_EQ(r.status, tc.status) << name << ": " << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(errorOf(r), tc.error) << name;
      EXPECT_EQ(itemStatus(item), tc.lend ? "reserved" : "borrowed") << name;
      EXPECT_EQ(orderStatus(order), tc.orderStatus) << name;
      EXPECT_EQ(journal(item), "") << name;
      EXPECT_EQ(compensations(item), "") << name;
    } else {
      EXPECT_EQ(itemStatus(item), tc.lend ? "borrowed" : "lost") << name;
      // These orders have one item, so success takes them straight to lent or returned with no
      // partial state in between, even from overdue.
      EXPECT_EQ(orderStatus(order), tc.lend ? "lent" : "returned") << name;
    }
  }
}

// Follows three items through the counter. Hand-outs of items 0 and 1 leave the order approved and
// item 2 makes it lent; returns of items 1 and 0 make it partial_return and item 2 makes it
// returned. Requests that come too early, too late or twice are mixed in at the points where they
// could do harm.
TEST(CounterTest, AnOrderIsLentWithItsLastItemAndReturnedWithItsLastReturn) {
  auto& s = Stack::get();
  auto o = submit(3);
  approve(o);
  // Puts the three codes in the cache before the first hand-out. A hand-out must drop its own
  // entry and leave the rest, which is why codes[2] is still expected to read "reserved" after the
  // loop.
  for (const auto& code : o.codes)
    ASSERT_EQ(s.call(kTeacher, "GET", "/scan?code=" + code).status, 200);

  for (int i = 0; i < 2; ++i) {
    auto r = lend(o.id, o.codes[i]);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(orderStatus(o.id), "approved") << "after hand-out " << i;
    EXPECT_EQ(itemStatus(o.items[i]), "borrowed");
    EXPECT_EQ(cached(o.codes[i]), "<none>");
  }
  EXPECT_EQ(cached(o.codes[2]), "reserved");
  EXPECT_EQ(line(o.id, o.items[2]), "f||f");
  // Item 0 is already out, yet the order is still approved because item 2 has not left. Returns
  // open only once the order is lent, so the order's status refuses this one.
  auto early = giveBack(o.id, o.codes[0], "intact");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(errorOf(early), "这张单当前不能归还");
  // The order would still accept a hand-out here, so the refusal has to come from the item, which
  // is no longer reserved.
  auto twice = lend(o.id, o.codes[0]);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(errorOf(twice), "该标本不是待借出状态");

  ASSERT_EQ(lend(o.id, o.codes[2]).status, 200);
  EXPECT_EQ(orderStatus(o.id), "lent");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line(o.id, o.items[i]), "t||f");
    EXPECT_EQ(journal(o.items[i]), lendRow(o)) << i;
  }
  EXPECT_EQ(logged("扫码借出", o),
            fmt::format("labadmin|borrow_order|{0} {1};labadmin|borrow_order|{0} {2};"
                        "labadmin|borrow_order|{0} {3}",
                        o.no, o.codes[0], o.codes[1], o.codes[2]));
  // The order is lent by now, and the message still names the item's state and not 借用单还不能借出.
  auto late = lend(o.id, o.codes[0]);
  EXPECT_EQ(errorOf(late), "该标本不是待借出状态");

  // The hand-out removed the cached entry, so this scan stores the new state, "borrowed". That
  // gives the return below an entry to drop.
  ASSERT_EQ(s.call(kTeacher, "GET", "/scan?code=" + o.codes[1]).status, 200);
  ASSERT_EQ(cached(o.codes[1]), "borrowed");
  ASSERT_EQ(giveBack(o.id, o.codes[1], "intact").status, 200);
  EXPECT_EQ(cached(o.codes[1]), "<none>");
  EXPECT_EQ(itemStatus(o.items[1]), "in_stock");
  EXPECT_EQ(orderStatus(o.id), "partial_return");
  EXPECT_EQ(scalar(s.pool(), "SELECT actual_return_time FROM borrow_order WHERE id = $1", o.id),
            "<null>");
  auto again = giveBack(o.id, o.codes[1], "intact");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errorOf(again), "该标本不是借出状态");
  // Comes back out of line order and with damage, while item 2 is still out, so the order must
  // stay partial_return whatever the result was.
  ASSERT_EQ(giveBack(o.id, o.codes[0], "damaged", 8, "翅膀裂了").status, 200);
  EXPECT_EQ(orderStatus(o.id), "partial_return");
  ASSERT_EQ(giveBack(o.id, o.codes[2], "intact").status, 200);
  EXPECT_EQ(orderStatus(o.id), "returned");
  // The order is back when its last item is, at the time that return was taken.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT o.actual_return_time = max(oi.returned_at) FROM borrow_order o "
                   "JOIN borrow_order_item oi ON oi.order_id = o.id WHERE o.id = $1 "
                   "GROUP BY o.actual_return_time",
                   o.id),
            "t");

  EXPECT_EQ(line(o.id, o.items[0]), "t|damaged|t");
  EXPECT_EQ(line(o.id, o.items[1]), "t|intact|t");
  EXPECT_EQ(journal(o.items[0]), lendRow(o) + ";" + returnRow(o, "damaged", "damaged"));
  EXPECT_EQ(journal(o.items[1]), lendRow(o) + ";" + returnRow(o, "in_stock", "intact"));
  // The log follows the order in which the returns were taken (items 1, 0, 2) and not the order of
  // the lines.
  EXPECT_EQ(logged("归还验收", o),
            fmt::format("labadmin|borrow_order|{0} {1};labadmin|borrow_order|{0} {2};"
                        "labadmin|borrow_order|{0} {3}",
                        o.no, o.codes[1], o.codes[0], o.codes[2]));
  auto closed = giveBack(o.id, o.codes[0], "intact");
  EXPECT_EQ(errorOf(closed), "这张单当前不能归还");
}

TEST(CounterTest, AReturnOnAnOverdueOrderWithItemsOutIsAPartialReturn) {
  auto& s = Stack::get();
  auto o = lentOrder(2);
  // Sets the status by hand, since the order has not passed its due time. A return with an item
  // still out must replace overdue with partial_return.
  mustExec(s.pool(), "UPDATE borrow_order SET status = 'overdue' WHERE id = $1", o.id);
  ASSERT_EQ(giveBack(o.id, o.codes[0], "intact").status, 200);
  EXPECT_EQ(orderStatus(o.id), "partial_return");
  // Marked overdue a second time so that the last return also starts from that status. It must
  // close the order and set the return time just as it does from partial_return.
  mustExec(s.pool(), "UPDATE borrow_order SET status = 'overdue' WHERE id = $1", o.id);
  ASSERT_EQ(giveBack(o.id, o.codes[1], "intact").status, 200);
  EXPECT_EQ(orderStatus(o.id), "returned");
  EXPECT_NE(scalar(s.pool(), "SELECT actual_return_time FROM borrow_order WHERE id = $1", o.id),
            "<null>");
}

// What each result does to the item, and the compensation it opens: owed by the applicant,
// whoever stands at the counter. An intact return ignores the amount, whatever it is.
TEST(CounterTest, ReturnResultsSetTheItemAndOpenACompensation) {
  auto& s = Stack::get();
  struct Case {
    const char* name;
    std::string result;
    double amount;
    std::string remark;
    std::string itemStatus;
    std::string amountText;  // empty: no compensation
  };
  // 1e300 and -5 are refused for damaged or missing items in the next test's terms, so their 200
  // on an intact return shows that the amount is not even checked there. Damage with amount 0
  // still opens a compensation, of "0.00".
  const Case cases[] = {
      {"intact with an amount", "intact", 50, "无", "in_stock", ""},
      {"intact with a negative amount", "intact", -5, "", "in_stock", ""},
      {"intact with a huge amount", "intact", 1e300, "", "in_stock", ""},
      {"damaged", "damaged", 30.5, "触角断了", "damaged", "30.50"},
      {"damaged without an amount", "damaged", 0, "", "damaged", "0.00"},
      {"missing", "missing", 50, "找不到了", "lost", "50.00"},
  };
  for (const auto& tc : cases) {
    // The student applies and the lab administrator operates, so the two ids differ and the owner
    // column shows which of them is charged.
    auto o = lentOrder(1, kStudent);
    auto r = giveBack(o.id, o.codes[0], tc.result, tc.amount, tc.remark);
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.body;
    EXPECT_EQ(itemStatus(o.items[0]), tc.itemStatus) << tc.name;
    EXPECT_EQ(line(o.id, o.items[0]), "t|" + tc.result + "|t") << tc.name;
    EXPECT_EQ(journal(o.items[0]), lendRow(o) + ";" + returnRow(o, tc.itemStatus, tc.result))
        << tc.name;
    // For the damaged case with order 40 and student 7 this expects
    // "40|7|30.50|damaged|pending|触角断了". An empty remark leaves a trailing "|", so it must be
    // stored as an empty string and not as NULL.
    EXPECT_EQ(compensations(o.items[0]),
              tc.amountText.empty()
                  ? ""
                  : fmt::format("{}|{}|{}|{}|pending|{}", o.id, s.userID(kStudent), tc.amountText,
                                tc.result, tc.remark))
        << tc.name;
    EXPECT_EQ(orderStatus(o.id), "returned") << tc.name;
  }
}

// A compensation amount is kept to the cent; one the column cannot hold, or a negative one,
// is refused before anything is written.
TEST(CounterTest, CompensationAmountsAreRoundedToTheCentOrRefused) {
  auto& s = Stack::get();
  struct Case {
    const char* name;
    std::string result;
    double amount;
    std::string stored;  // empty: refused
  };
  // The limit applies to the rounded value: 9999999999.996 rounds to 10000000000.00 and is
  // refused, while 9999999999.99 is kept. 19.99 has no exact binary form, so cutting off digits
  // instead of rounding could store 19.98. 0.004 rounds to nothing but still opens a compensation,
  // and -0.0 is not below zero, so it passes and must read "0.00" without a sign.
  const Case cases[] = {
      {"negative", "damaged", -0.01, ""},
      {"ten digits before the point", "missing", 1e10, ""},
      {"rounds up to ten digits", "missing", 9999999999.996, ""},
      {"far too large", "damaged", 1e300, ""},
      {"largest the column holds", "missing", 9999999999.99, "9999999999.99"},
      {"below half a cent", "damaged", 12.344, "12.34"},
      {"above half a cent", "damaged", 12.346, "12.35"},
      {"half a cent", "missing", 12.345, "12.35"},
      {"not exact in binary", "damaged", 19.99, "19.99"},
      {"a cent", "damaged", 0.01, "0.01"},
      {"under half a cent", "damaged", 0.004, "0.00"},
      {"negative zero", "damaged", -0.0, "0.00"},
  };
  // One order with an item for each case, so cases[i] is tried on items[i]. A refused case leaves
  // its item out and does not disturb the next one.
  auto o = lentOrder(static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    auto r = giveBack(o.id, o.codes[i], tc.result, tc.amount, "称重");
    // The detail of a return is the order number, a space and the code. A refused amount must
    // leave no such row, an accepted one exactly one.
    EXPECT_EQ(
        number(s.pool(), "SELECT count(*) FROM sys_log WHERE action = '归还验收' AND detail = $1",
               o.no + " " + o.codes[i]),
        tc.stored.empty() ? 0 : 1)
        << tc.name;
    if (tc.stored.empty()) {
      EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
      EXPECT_EQ(errorOf(r), "赔偿金额不正确") << tc.name;
      EXPECT_EQ(itemStatus(o.items[i]), "borrowed") << tc.name;
      EXPECT_EQ(line(o.id, o.items[i]), "t||f") << tc.name;
      EXPECT_EQ(journal(o.items[i]), lendRow(o)) << tc.name;
      EXPECT_EQ(compensations(o.items[i]), "") << tc.name;
    } else {
      EXPECT_EQ(r.status, 200) << tc.name << ": " << r.body;
      EXPECT_EQ(scalar(s.pool(), "SELECT amount FROM compensation WHERE item_id = $1", o.items[i]),
                tc.stored)
          << tc.name;
    }
  }
  // Eight of the twelve cases are accepted, so four items are still out and the order cannot be
  // closed.
  EXPECT_EQ(orderStatus(o.id), "partial_return");
}

// An order's line that has gone out and come back is closed: the item it named may be out
// again on a later order, and the old order must not take it back or hand it out a second
// time.
TEST(CounterTest, AClosedLineNeverMovesTheItemOnItsNextOrder) {
  auto& s = Stack::get();
  // Order a keeps a second item out, so it stays open for returns.
  auto a = lentOrder(2);
  ASSERT_EQ(giveBack(a.id, a.codes[0], "intact").status, 200);
  ASSERT_EQ(orderStatus(a.id), "partial_return");
  auto next = s.call(kTeacher2, "POST", "/borrows",
                     web::JSON{{"item_ids", {a.items[0]}}, {"purpose", "再借"}}.dump());
  ASSERT_EQ(next.status, 200) << next.body;
  // Filled by hand because submit() would create a new item, and this order must name the one from
  // order a. The values follow the field order of Order: id, no, items, codes.
  Order b{bodyOf(next)["id"].get<std::int64_t>(),
          bodyOf(next)["order_no"].get<std::string>(),
          {a.items[0]},
          {a.codes[0]}};
  approve(b);
  ASSERT_EQ(lend(b.id, b.codes[0]).status, 200);

  // Order a accepts returns and the item is borrowed, so both statuses would let this through.
  // Only a's own line, already returned, can refuse it. If it went through, the item out on order
  // b would be marked lost and a compensation of 50 opened.
  auto r = giveBack(a.id, a.codes[0], "missing", 50, "重复归还");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(errorOf(r), "该标本不是借出状态");
  EXPECT_EQ(itemStatus(a.items[0]), "borrowed");
  EXPECT_EQ(line(a.id, a.items[0]), "t|intact|t");
  EXPECT_EQ(line(b.id, b.items[0]), "t||f");
  EXPECT_EQ(orderStatus(a.id), "partial_return");
  EXPECT_EQ(orderStatus(b.id), "lent");
  EXPECT_EQ(compensations(a.items[0]), "");
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM stock_movement WHERE item_id = $1 AND move_type = "
                   "'return'",
                   a.items[0]),
            1);
  // Through its own order the item comes back as usual.
  ASSERT_EQ(giveBack(b.id, b.codes[0], "intact").status, 200);
  EXPECT_EQ(orderStatus(b.id), "returned");

  // An order still open for hand-outs whose line went out already: the item, back in stock
  // by another way and now reserved for a new order, is not handed out on the old one.
  auto c = submit(2);
  approve(c);
  ASSERT_EQ(lend(c.id, c.codes[0]).status, 200);
  // Brings the item back without a return, so the line on order c still records a hand-out while
  // the item is free for a new order. The second item of c has not left, which keeps c approved.
  mustExec(s.pool(), "UPDATE specimen_item SET status = 'in_stock' WHERE id = $1", c.items[0]);
  auto d = s.call(kTeacher2, "POST", "/borrows",
                  web::JSON{{"item_ids", {c.items[0]}}, {"purpose", "再借"}}.dump());
  ASSERT_EQ(d.status, 200) << d.body;
  auto dID = bodyOf(d)["id"].get<std::int64_t>();
  ASSERT_EQ(itemStatus(c.items[0]), "reserved");
  // The order is approved and the item is reserved, though for another order. The hand-out already
  // recorded on c's line is what must stop a second one.
  auto old = lend(c.id, c.codes[0]);
  EXPECT_EQ(old.status, 400) << old.body;
  EXPECT_EQ(errorOf(old), "该标本不是待借出状态");
  EXPECT_EQ(itemStatus(c.items[0]), "reserved");
  EXPECT_EQ(line(dID, c.items[0]), "f||f");
  EXPECT_EQ(orderStatus(c.id), "approved");
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM stock_movement WHERE item_id = $1 AND move_type = "
                   "'lend'",
                   c.items[0]),
            1);
}

// Confirmations of one order run one after the other: each item goes out and comes back
// once however many requests name it, and the last confirmation sets the order's status.
TEST(CounterRaceTest, ConcurrentHandOutsAndReturnsCountEachItemOnce) {
  auto& s = Stack::get();
  s.call(kLabAdmin, "GET", "/labs");  // signed in before the threads start
  // Each round starts 24 threads per race, two for each item: thread i names item i % 12, so
  // threads 3 and 15 compete for item 3.
  constexpr int kItems = 12, kCopies = 2;
  // Item n is returned with results[n % 3], so both copies of a return agree on the result and
  // each word falls on four of the twelve items.
  const std::string results[] = {"intact", "damaged", "missing"};
  for (int round = 0; round < 3; ++round) {
    auto o = submit(kItems);
    approve(o);
    // Sends each request twice at once, then requires one success per item. True races the
    // hand-outs and false the returns; the hand-outs must have finished before the returns start,
    // since an approved order takes none.
    auto race = [&](bool out) {
      // Sized before the threads start, so that each writes to its own element. Growing the vector
      // from the threads would be a data race.
      std::vector<Response> answers(kItems * kCopies);
      std::vector<std::thread> threads;
      for (int i = 0; i < kItems * kCopies; ++i) {
        threads.emplace_back([&, i] {
          auto n = static_cast<std::size_t>(i % kItems);
          answers[static_cast<std::size_t>(i)] =
              out ? lend(o.id, o.codes[n]) : giveBack(o.id, o.codes[n], results[n % 3], 5);
        });
      }
      for (auto& t : threads) t.join();
      for (int n = 0; n < kItems; ++n) {
        int ok = 0;
        for (int copy = 0; copy < kCopies; ++copy) {
          // Undoes the numbering used by the threads: with 12 items, the copies for item 3 lie at
          // 3 and 15.
          const auto& a = answers[static_cast<std::size_t>(copy * kItems + n)];
          if (a.status == 200) {
            ++ok;
          } else if (out) {
            EXPECT_EQ(errorOf(a), "该标本不是待借出状态") << "round " << round << " item " << n;
          } else {
            // A late copy may find the whole order back already.
            auto error = errorOf(a);
            EXPECT_TRUE(error == "该标本不是借出状态" || error == "这张单当前不能归还")
                << error << ", round " << round << " item " << n;
          }
        }
        EXPECT_EQ(ok, 1) << "round " << round << " item " << n;
      }
    };
    // Gives the number of journal rows and of different items among them. "12|12" means one
    // movement for each item; "13|12" would mean that an item was moved twice.
    auto moves = [&](const char* type) {
      return scalar(s.pool(),
                    "SELECT concat_ws('|', count(*), count(DISTINCT item_id)) FROM stock_movement "
                    "WHERE ref_type = 'borrow_order' AND ref_id = $1 AND move_type = $2",
                    o.id, std::string(type));
    };
    race(true);
    EXPECT_EQ(moves("lend"), "12|12") << "round " << round;
    EXPECT_EQ(orderStatus(o.id), "lent") << "round " << round;
    race(false);
    EXPECT_EQ(moves("return"), "12|12") << "round " << round;
    EXPECT_EQ(orderStatus(o.id), "returned") << "round " << round;
    EXPECT_NE(scalar(s.pool(), "SELECT actual_return_time FROM borrow_order WHERE id = $1", o.id),
              "<null>")
        << "round " << round;
    // Four items came back intact and owe nothing. The four damaged and four missing ones open one
    // compensation each, so a duplicate from the second copy would push the count above 8.
    EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM compensation WHERE order_id = $1", o.id), 8)
        << "round " << round;
  }
}

}  // namespace
}  // namespace invtest
