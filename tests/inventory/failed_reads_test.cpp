// A read that fails is a storage failure, not a missing row: the handler answers 500 with its
// read message, and a row that really is missing still answers 404. A write that fails in the
// database for another reason than its values is a 500 too, not a refusal of the input.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inventory_stack.h"

namespace invtest {
namespace {

// A request made while a column it names is hidden, and the answer it must give.
struct Case {
  // The column must be one that the statement under test names; hiding any other would let the
  // request through.
  const char* table;
  const char* column;
  std::string method, target, body;
  std::string error;  // with status 500
};

// Runs each case with its column hidden: each answers 500 with its message, and state() (a
// summary of the rows the cases could touch) stays as it was.
template <std::size_t N, typename State>
void expectFailures(const Case (&cases)[N], const State& state) {
  auto& s = Stack::get();
  // Taken once, before the first case, so a change made by one case also fails those after it.
  auto before = state();
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} with {}.{} hidden", tc.method, tc.target, tc.table, tc.column));
    // Declared outside the block so that the answer outlives the hidden column.
    Response r;
    {
      // The column is back when this block ends. That has to come before state(), whose query may
      // name the very column that was hidden.
      HiddenColumn hidden(tc.table, tc.column);
      // Sent as the administrator, so that the answer is not a refusal for lack of rights.
      r = s.call(kAdmin, tc.method, tc.target, tc.body);
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
    EXPECT_EQ(state(), before);
  }
}

// The rows set up here are ones the requests would find if every column were there, so the hidden
// column is what makes them fail.
TEST(FailedReadTest, AnswersTheReadMessageAndChangesNothing) {
  auto& s = Stack::get();
  auto cell = makeLocation(s.lab1(), unique("RD"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("读"));
  auto item = makeItem(spec, unique("READ"), "in_stock", cell);
  // The scan request looks an item up by its code, so the stored one is read back.
  auto code = scalar(s.pool(), "SELECT code FROM specimen_item WHERE id = $1", item);
  auto taxon =
      number(s.pool(), "INSERT INTO taxon (rank, name_latin) VALUES ('kingdom', $1) RETURNING id",
             unique("Lectio"));
  // A second item for the lent order; the first stays in stock for the edit, scrap and scan cases.
  auto lent = makeItem(spec, unique("READ"), "borrowed", cell);
  auto order = std::to_string(makeOrder(lent, "lent", true, false));
  // Gives the order an approval to go with its line.
  mustExec(
      s.pool(),
      "INSERT INTO borrow_approval (order_id, approver_id, result) VALUES ($1, $2, 'approved')",
      order, s.userID(kLabAdmin));
  mustExec(s.pool(),
           "INSERT INTO alert_record (alert_type, ref_type, ref_id, message) "
           "VALUES ('overdue', 'borrow_order', $1, '已逾期')",
           order);
  mustExec(s.pool(),
           "INSERT INTO compensation (order_id, item_id, user_id, amount, reason) "
           "VALUES ($1, $2, $3, 5, 'damaged')",
           order, lent, s.userID(kTeacher));
  auto sp = std::to_string(spec), it = std::to_string(item), lc = std::to_string(cell),
       tx = std::to_string(taxon);
  // The hidden column picks which read fails. Deleting a taxon appears twice: with taxon.parent_id
  // hidden it answers with the message for taxa, with species.taxon_id hidden with the one for
  // species.
  const Case cases[] = {
      {"specimen", "lab_id", "GET", "/specimens/" + sp, "", "读取标本失败"},
      {"specimen", "lab_id", "PUT", "/specimens/" + sp, R"({"name":"改"})", "读取标本失败"},
      {"specimen", "lab_id", "POST", "/specimens/" + sp + "/identifications", R"({"result":"鉴"})",
       "读取标本失败"},
      {"specimen_item", "status", "PUT", "/specimen-items/" + it, R"({"location_id":null})",
       "读取单件失败"},
      {"specimen_item", "status", "POST", "/specimen-items/" + it + "/scrap", "", "报废失败"},
      {"specimen_item", "status", "GET", "/scan?code=" + code, "", "查询失败"},
      {"storage_location", "lab_id", "PUT", "/locations/" + lc,
       R"({"cabinet":"Z","layer":"1","cell":"1"})", "读取格位失败"},
      {"storage_location", "lab_id", "DELETE", "/locations/" + lc, "", "读取格位失败"},
      {"taxon", "rank", "POST", "/taxa", fmt::format(R"({{"parent_id":{},"name_latin":"X"}})", tx),
       "读取分类失败"},
      {"taxon", "parent_id", "DELETE", "/taxa/" + tx, "", "读取分类失败"},
      {"species", "taxon_id", "DELETE", "/taxa/" + tx, "", "读取物种失败"},
      {"taxon", "rank", "POST", "/species",
       fmt::format(R"({{"taxon_id":{},"name_latin":"X","name_zh":"叉"}})", tx), "读取分类失败"},
      {"borrow_order", "purpose", "GET", "/borrows", "", "读取借用单失败"},
      {"borrow_order", "purpose", "GET", "/borrows/" + order, "", "读取借用单失败"},
      // The order reads, its lines or approvals do not: an order without them is no answer.
      {"borrow_order_item", "returned_at", "GET", "/borrows/" + order, "", "读取借用单失败"},
      {"borrow_approval", "comment", "GET", "/borrows/" + order, "", "读取借用单失败"},
      {"alert_record", "message", "GET", "/alerts", "", "读取提醒失败"},
      {"compensation", "remark", "GET", "/compensations", "", "读取赔偿记录失败"},
  };
  s.call(kAdmin, "GET", "/labs");  // signed in while every table is whole
  // Counts show rows added or deleted, and the last part shows edits to the one item. concat_ws
  // leaves out nulls, so an item whose location was cleared would read "name,in_stock" instead of
  // "name,location,in_stock" and be noticed.
  auto state = [&] {
    return scalar(s.pool(),
                  "SELECT concat_ws('|', (SELECT count(*) FROM specimen), (SELECT count(*) FROM "
                  "specimen_item), (SELECT count(*) FROM identification), (SELECT count(*) FROM "
                  "storage_location), (SELECT count(*) FROM taxon), (SELECT count(*) FROM "
                  "species), (SELECT concat_ws(',', name, location_id, status) FROM specimen s "
                  "JOIN specimen_item i ON i.specimen_id = s.id WHERE i.id = $1))",
                  item);
  };
  expectFailures(cases, state);

  // With every table whole, a missing row is still a 404.
  struct Missing {
    std::string method, target, body, error;
  };
  // The id is far above those a test database gives out. The bodies are well formed, so the 404
  // has to come from the record and not from a check of the input.
  const Missing missing[] = {
      {"PUT", "/specimens/987654321", R"({"name":"改"})", "标本不存在"},
      {"POST", "/specimens/987654321/identifications", R"({"result":"鉴"})", "标本不存在"},
      {"PUT", "/specimen-items/987654321", R"({"location_id":null})", "单件不存在"},
      {"POST", "/specimen-items/987654321/scrap", "", "单件不存在"},
      {"GET", "/borrows/987654321", "", "借用单不存在"},
      {"POST", "/borrows/987654321/approve", R"({"result":"approved"})", "借用单不存在"},
      {"POST", "/borrows/987654321/lend", R"({"code":"X"})", "借用单不存在"},
      {"POST", "/borrows/987654321/return", R"({"code":"X","result":"intact"})", "借用单不存在"},
  };
  for (const auto& tc : missing) {
    auto r = s.call(kAdmin, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 404) << tc.method << " " << tc.target << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.method << " " << tc.target;
  }
}

// Each write runs with a column it names renamed away: the database fails the statement for a
// reason of its own, which must not read as a duplicate, a bad date or a missing record.
TEST(FailedWriteTest, AnswersFiveHundredAndChangesNothing) {
  auto& s = Stack::get();
  auto cell = makeLocation(s.lab1(), unique("WR"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("写"));
  auto item = makeItem(spec, unique("WRITE"), "in_stock", cell);
  // A laboratory of its own, so the edit case has a row to change that the specimen and location
  // rows do not hang on.
  auto lab =
      number(s.pool(), "INSERT INTO lab (name, code) VALUES ('写', $1) RETURNING id", unique("WL"));
  auto taxon =
      number(s.pool(), "INSERT INTO taxon (rank, name_latin) VALUES ('kingdom', $1) RETURNING id",
             unique("Scriptum"));
  auto species =
      number(s.pool(), "INSERT INTO species (name_latin, name_zh) VALUES ($1, '写种') RETURNING id",
             unique("Scripta"));
  auto sp = std::to_string(spec), it = std::to_string(item), lc = std::to_string(cell);
  // POST /specimens comes three times, failing in turn at the specimen, the item and the
  // identification, which identify_result asks for. In the later two the specimen's own insert
  // does not name the hidden column, so an unchanged count shows that it was rolled back. Codes
  // come from unique() so that no duplicate can be the reason for a failure.
  const Case cases[] = {
      {"lab", "code", "POST", "/labs", fmt::format(R"({{"name":"写","code":"{}"}})", unique("N")),
       "保存实验室失败"},
      {"lab", "code", "PUT", fmt::format("/labs/{}", lab),
       fmt::format(R"({{"name":"写","code":"{}"}})", unique("N")), "保存实验室失败"},
      {"storage_location", "cell", "POST", "/locations",
       R"({"cabinet":"W","layer":"1","cell":"1"})", "保存格位失败"},
      {"storage_location", "cell", "PUT", "/locations/" + lc,
       R"({"cabinet":"W","layer":"1","cell":"2"})", "保存格位失败"},
      {"specimen", "remark", "POST", "/specimens", R"({"name":"写","category":"昆虫"})",
       "入库失败"},
      {"specimen_item", "location_id", "POST", "/specimens", R"({"name":"写","category":"昆虫"})",
       "入库失败"},
      {"identification", "remark", "POST", "/specimens",
       R"({"name":"写","category":"昆虫","identify_result":"鉴"})", "入库失败"},
      {"specimen", "remark", "PUT", "/specimens/" + sp, R"({"name":"改"})", "保存标本失败"},
      {"identification", "remark", "POST", "/specimens/" + sp + "/identifications",
       R"({"result":"鉴"})", "保存鉴定记录失败"},
      {"specimen_item", "location_id", "PUT", "/specimen-items/" + it, R"({"location_id":null})",
       "保存位置失败"},
      {"taxon", "name_zh", "POST", "/taxa", fmt::format(R"({{"name_latin":"{}"}})", unique("W")),
       "保存分类失败"},
      {"taxon", "name_zh", "PUT", fmt::format("/taxa/{}", taxon), R"({"name_latin":"Novum"})",
       "保存分类失败"},
      {"species", "morphology", "POST", "/species", R"({"name_latin":"W","name_zh":"写"})",
       "保存物种失败"},
      {"species", "morphology", "PUT", fmt::format("/species/{}", species),
       R"({"name_latin":"W","name_zh":"写"})", "保存物种失败"},
  };
  s.call(kAdmin, "GET", "/labs");  // signed in while every table is whole
  // Besides the counts it holds every laboratory's code in id order, the location's three parts
  // and the specimen's name: values the edit cases try to change, which a count would not show.
  auto state = [&] {
    return scalar(s.pool(),
                  "SELECT concat_ws('|', (SELECT count(*) FROM lab), (SELECT string_agg(code, ',' "
                  "ORDER BY id) FROM lab), (SELECT count(*) FROM specimen), (SELECT count(*) FROM "
                  "specimen_item), (SELECT count(*) FROM identification), (SELECT count(*) FROM "
                  "storage_location), (SELECT count(*) FROM taxon), (SELECT count(*) FROM "
                  "species), (SELECT concat_ws(',', cabinet, layer, cell) FROM storage_location "
                  "WHERE id = $1), (SELECT name FROM specimen WHERE id = $2))",
                  cell, spec);
  };
  expectFailures(cases, state);
}

// The borrowing writes with a column renamed away that a later step of the transaction names,
// or that the first read names: each answers its step's 500 (a failed read is not a missing
// order or line), and what the earlier steps wrote is rolled back.
TEST(FailedWriteTest, BorrowingAnswersFiveHundredAndChangesNothing) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("借"));
  // Each borrowing step gets an item and an order in the state it starts from: a free item to
  // request, a pending order to approve, an approved one to lend, a lent one to return, and a
  // returned one with a damaged item to settle.
  auto freeCode = unique("FREE"), heldCode = unique("HELD"), outCode = unique("OUT"),
       keptCode = unique("KEPT"), brokenCode = unique("BROKE");
  auto free = makeItem(spec, freeCode, "in_stock");
  auto held = makeItem(spec, heldCode, "reserved");
  auto kept = makeItem(spec, keptCode, "reserved");
  auto out = makeItem(spec, outCode, "borrowed");
  auto broken = makeItem(spec, brokenCode, "damaged");
  auto pending = makeOrder(held, "pending", false, false);
  auto approved = makeOrder(kept, "approved", false, false);
  auto lent = makeOrder(out, "lent", true, false);
  auto returned = makeOrder(broken, "returned", true, true);
  // An open compensation for the resolve case. The request would set its status and remark, both
  // of which are part of the state compared below.
  auto compensation =
      number(s.pool(),
             "INSERT INTO compensation (order_id, item_id, user_id, amount, reason) "
             "VALUES ($1, $2, $3, 30, 'damaged') RETURNING id",
             returned, broken, s.userID(kTeacher));
  // The three paths serve several cases each. That works only because each failure is rolled back:
  // had one approval gone through, the order would no longer be pending for the next.
  auto approve = fmt::format("/borrows/{}/approve", pending);
  auto lend = fmt::format("/borrows/{}/lend", approved);
  auto giveBack = fmt::format("/borrows/{}/return", lent);
  // Cases with the same path differ in how far the transaction gets: lending fails at the order,
  // at its line, or at the stock movement. A damaged return fails while its compensation is
  // written, which has a message of its own, and an intact one at the order's return time.
  const Case cases[] = {
      {"borrow_order_item", "item_id", "POST", "/borrows",
       fmt::format(R"({{"item_ids":[{}],"purpose":"教学"}})", free), "提交失败"},
      {"borrow_order", "status", "POST", approve, R"({"result":"approved"})", "审批失败"},
      {"borrow_approval", "comment", "POST", approve, R"({"result":"approved"})", "审批失败"},
      {"specimen_item", "code", "POST", approve, R"({"result":"rejected"})", "审批失败"},
      {"borrow_order", "status", "POST", lend, fmt::format(R"({{"code":"{}"}})", keptCode),
       "操作失败"},
      {"borrow_order_item", "lend_confirmed_at", "POST", lend,
       fmt::format(R"({{"code":"{}"}})", keptCode), "操作失败"},
      {"stock_movement", "remark", "POST", lend, fmt::format(R"({{"code":"{}"}})", keptCode),
       "操作失败"},
      {"compensation", "reason", "POST", giveBack,
       fmt::format(R"({{"code":"{}","result":"damaged","amount":20}})", outCode), "生成赔偿单失败"},
      {"borrow_order", "actual_return_time", "POST", giveBack,
       fmt::format(R"({{"code":"{}","result":"intact"}})", outCode), "操作失败"},
      {"compensation", "remark", "POST", fmt::format("/compensations/{}/resolve", compensation),
       R"({"status":"paid","amount":30,"remark":"已付"})", "保存赔偿结果失败"},
  };
  s.call(kAdmin, "GET", "/labs");  // signed in while every table is whole
  // The four order ids travel as one array parameter, which the query below uses twice, for the
  // orders and for their lines.
  auto orders = db::arrayLiteral(std::vector<std::int64_t>{pending, approved, lent, returned});
  // Covers what the steps write: each order's status and return time, each line's times and result
  // with its item's status, and the compensation. The free item belongs to no order yet, so its
  // status is read on its own. Rows are joined in id order, so that the same data gives the same
  // text each time.
  auto state = [&] {
    return scalar(
        s.pool(),
        "SELECT concat_ws('|', (SELECT count(*) FROM borrow_order), (SELECT count(*) FROM "
        "borrow_order_item), (SELECT count(*) FROM borrow_approval), (SELECT count(*) FROM "
        "stock_movement), (SELECT count(*) FROM compensation), (SELECT string_agg(concat_ws(',', "
        "o.status, o.actual_return_time), ';' ORDER BY o.id) FROM borrow_order o WHERE o.id = "
        "ANY($1::bigint[])), (SELECT string_agg(concat_ws(',', oi.lend_confirmed_at, "
        "oi.returned_at, oi.return_result, i.status), ';' ORDER BY oi.id) FROM borrow_order_item "
        "oi JOIN specimen_item i ON i.id = oi.item_id WHERE oi.order_id = ANY($1::bigint[])), "
        "(SELECT status FROM specimen_item WHERE id = $2), (SELECT concat_ws(',', status, "
        "amount, remark) FROM compensation WHERE id = $3))",
        orders, free, compensation);
  };
  // An unchanged state after each case shows that the earlier steps of the transaction, such as a
  // line marked as lent, did not outlive the later failure.
  expectFailures(cases, state);
}

}  // namespace
}  // namespace invtest
