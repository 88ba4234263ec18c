// JSON text that the database cannot take: a string field holding U+0000 ("\u0000" in the
// body) makes the body unreadable on every route that reads the field, exactly like a field of
// the wrong type. Each route answers its own message for an unreadable body and writes nothing.
// (A stocktake without a readable title goes on with the default title; the stocktake suite
// covers that.) PUT /specimen-items/:id and PUT /roles/:id/menus read no text and are absent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory_stack.h"

namespace invtest {
namespace {

// One NUL byte; nlohmann writes it into a body as "\u0000".
const std::string kNul(1, '\0');

// The tables' rows as a count and a digest, to see whether a request changed any of them.
std::string contents(const std::vector<std::string_view>& tables) {
  std::string out;
  for (auto table : tables) {
    // A table name cannot be bound as a query parameter, so it is formatted into the SQL. The
    // alias t makes t::text the whole row as text, so a change in any column counts. Sorting
    // inside string_agg keeps the digest independent of the order in which rows are stored. Over
    // an empty table string_agg gives NULL, which would turn the whole concatenation into NULL;
    // with COALESCE the result is "0 " and the digest of an empty text.
    auto sql = fmt::format(
        "SELECT count(*) || ' ' || md5(COALESCE(string_agg(t::text, ',' ORDER BY t::text), '')) "
        "FROM {} t",
        table);
    // One line per table, so a failed comparison prints which table moved. An update in place
    // leaves the count alone and shows in the digest; an insert or a delete shows in both.
    out += fmt::format("{}: {}\n", table, scalar(Stack::get().pool(), sql));
  }
  return out;
}

// Prepares one set of rows, then sends a table of bodies with a NUL in one field, reading the
// tables before and after each call. Since no call may write, the cases can share the prepared
// rows and do not depend on their order.
TEST(JsonTextTest, ANulInAStringFieldIsAnUnreadableBodyOnEveryRoute) {
  auto& s = Stack::get();
  auto& pool = s.pool();
  // Signed in first: the sign-in's own log row must not count as a change below.
  (void)s.token(kAdmin);

  // A row for every route that changes one, each in a state the route would accept.
  auto location = makeLocation(s.lab1(), unique("NUL柜"), "1", "01");
  // Parent of the items made below, and the target of the specimen change and identification
  // cases.
  auto specimen = makeSpecimen(s.lab1(), unique("NUL标本"));
  // Named in item_ids by both borrow request cases and counted by the stocktake row further down.
  auto freeItem = makeItem(specimen, unique("NULF"), "in_stock");
  auto pending = makeOrder(makeItem(specimen, unique("NULP"), "reserved"), "pending", false, false);
  // Kept in a variable because the hand-out case sends this very code with a NUL behind it. A
  // handler that cut the text at the NUL would find the right item and lend it, which the expected
  // 400 and the table comparison would expose.
  auto reservedCode = unique("NULR");
  auto approved = makeOrder(makeItem(specimen, reservedCode, "reserved"), "approved", false, false);
  // Used by all three return cases: followed by a NUL in the first, and as it is in the other two,
  // where the NUL sits in the result or the remark.
  auto borrowedCode = unique("NULB");
  auto borrowedItem = makeItem(specimen, borrowedCode, "borrowed");
  auto lent = makeOrder(borrowedItem, "lent", true, false);
  // Inserted by SQL and not through the return route, so the order stays lent for the return
  // cases. Columns not named here take their defaults.
  auto compensation =
      number(pool,
             "INSERT INTO compensation (order_id, item_id, user_id, amount, reason) "
             "VALUES ($1, $2, $3, 5, 'damaged') RETURNING id",
             lent, borrowedItem, s.userID(kTeacher));
  auto taxon = number(pool,
                      "INSERT INTO taxon (rank, name_latin, name_zh) VALUES ('kingdom', $1, '界') "
                      "RETURNING id",
                      unique("Regnum"));
  auto species =
      number(pool, "INSERT INTO species (name_latin, name_zh) VALUES ($1, '物种') RETURNING id",
             unique("Species"));
  auto stocktake = number(pool,
                          "INSERT INTO stocktake (lab_id, title, created_by) VALUES ($1, '盘点', "
                          "$2) RETURNING id",
                          s.lab1(), s.userID(kAdmin));
  // The count case sends this id in its body and the stocktake's id in its path, so the row has to
  // belong to that stocktake.
  auto countRow = number(pool,
                         "INSERT INTO stocktake_item (stocktake_id, item_id, expected_status) "
                         "VALUES ($1, $2, 'in_stock') RETURNING id",
                         stocktake, freeItem);

  using J = web::JSON;
  // One request and the answer it must get. Entries are filled by position, so inserting a field
  // anywhere but at the end shifts the values of every entry below.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string error;
    // Views onto string literals, which live as long as the program. A name put together at run
    // time would dangle once its string was gone.
    std::vector<std::string_view> tables;  // what the route would write; sys_log always
  };
  const std::string borrowAt = fmt::format("/borrows/{}", lent);
  // The NUL stands alone, in front, in the middle or at the end of a text, as in kNul, kNul + "9",
  // "a" + kNul + "b" and "Z" + kNul. Because kNul is a std::string with a length of one, joining
  // keeps the byte, where a C string would end before it. The message goes with the route and not
  // with the field: a NUL in a return's remark is answered with the text that asks for a specimen
  // code.
  const Case cases[] = {
      {"sign-in, user name",
       "POST",
       "/auth/login",
       J{{"username", "teacher" + kNul}, {"password", "teacher010"}}.dump(),
       400,
       "请输入用户名和密码",
       {}},
      {"sign-in, password",
       "POST",
       "/auth/login",
       J{{"username", "teacher"}, {"password", "teacher010" + kNul}}.dump(),
       400,
       "请输入用户名和密码",
       {}},
      {"new lab",
       "POST",
       "/labs",
       J{{"name", "实验室" + kNul + "甲"}, {"code", unique("NUL")}}.dump(),
       400,
       "请填写实验室名称和编码",
       {"lab"}},
      {"lab change",
       "PUT",
       fmt::format("/labs/{}", s.lab2()),
       J{{"name", "第二实验室"}, {"code", "BIO-02" + kNul}}.dump(),
       400,
       "请填写实验室名称和编码",
       {"lab"}},
      {"new location",
       "POST",
       "/locations",
       J{{"cabinet", unique("NUL柜")}, {"layer", "1"}, {"cell", kNul + "9"}}.dump(),
       400,
       "请填写柜号、层号和格位",
       {"storage_location"}},
      {"location change",
       "PUT",
       fmt::format("/locations/{}", location),
       J{{"cabinet", "Z" + kNul}, {"layer", "1"}, {"cell", "01"}}.dump(),
       400,
       "请填写柜号、层号和格位",
       {"storage_location"}},
      {"intake, remark",
       "POST",
       "/specimens",
       J{{"name", "凤蝶"}, {"category", "昆虫"}, {"remark", "采集" + kNul}}.dump(),
       400,
       "请填写标本名称和分类",
       {"specimen", "specimen_item", "stock_movement"}},
      {"intake, identifier",
       "POST",
       "/specimens",
       J{{"name", "凤蝶"}, {"category", "昆虫"}, {"identify_result", "凤蝶"}, {"identifier", kNul}}
           .dump(),
       400,
       "请填写标本名称和分类",
       {"specimen", "specimen_item", "identification"}},
      {"specimen change, identifier",
       "PUT",
       fmt::format("/specimens/{}", specimen),
       J{{"name", "改名"}, {"identify_result", "新鉴定"}, {"identifier", "张" + kNul + "三"}}
           .dump(),
       400,
       "请填写标本名称",
       {"specimen", "identification"}},
      {"identification",
       "POST",
       fmt::format("/specimens/{}/identifications", specimen),
       J{{"result", "凤蝶"}, {"remark", kNul}}.dump(),
       400,
       "请填写鉴定结果",
       {"identification"}},
      {"new taxon, Chinese name",
       "POST",
       "/taxa",
       J{{"name_latin", unique("Regnum")}, {"name_zh", "界" + kNul}}.dump(),
       400,
       "请填写学名",
       {"taxon"}},
      {"new taxon, rank",
       "POST",
       "/taxa",
       J{{"name_latin", unique("Regnum")}, {"rank", "kingdom" + kNul}}.dump(),
       400,
       "请填写学名",
       {"taxon"}},
      {"taxon change",
       "PUT",
       fmt::format("/taxa/{}", taxon),
       J{{"name_latin", "Animalia"}, {"name_zh", kNul}}.dump(),
       400,
       "请填写学名",
       {"taxon"}},
      {"new species",
       "POST",
       "/species",
       J{{"name_latin", "Papilio"}, {"name_zh", "凤蝶"}, {"morphology", kNul}}.dump(),
       400,
       "请填写学名和中文名",
       {"species"}},
      {"species change",
       "PUT",
       fmt::format("/species/{}", species),
       J{{"name_zh", "凤蝶"}, {"distribution", "云南" + kNul}}.dump(),
       400,
       "请填写中文名",
       {"species"}},
      {"stocktake count",
       "PUT",
       fmt::format("/stocktakes/{}/items", stocktake),
       J{{"id", countRow}, {"actual_status", "in_stock" + kNul}}.dump(),
       400,
       "请选择盘点明细",
       {"stocktake_item"}},
      {"borrow request, purpose",
       "POST",
       "/borrows",
       J{{"item_ids", J::array({freeItem})}, {"purpose", "a" + kNul + "b"}}.dump(),
       400,
       "请选择标本并填写用途",
       {"borrow_order", "borrow_order_item", "specimen_item"}},
      {"borrow request, time",
       "POST",
       "/borrows",
       J{{"item_ids", J::array({freeItem})},
         {"purpose", "观察"},
         {"borrow_time", "2030-05-01" + kNul}}
           .dump(),
       400,
       "请选择标本并填写用途",
       {"borrow_order", "borrow_order_item", "specimen_item"}},
      {"approval",
       "POST",
       fmt::format("/borrows/{}/approve", pending),
       J{{"result", "approved"}, {"comment", kNul}}.dump(),
       400,
       "请选择通过或驳回",
       {"borrow_approval", "borrow_order", "specimen_item"}},
      {"hand-out",
       "POST",
       fmt::format("/borrows/{}/lend", approved),
       J{{"code", reservedCode + kNul}}.dump(),
       400,
       "请扫码或输入标本码",
       {"borrow_order", "borrow_order_item", "specimen_item", "stock_movement"}},
      {"return, code",
       "POST",
       borrowAt + "/return",
       J{{"code", borrowedCode + kNul}, {"result", "intact"}}.dump(),
       400,
       "请扫码或输入标本码",
       {"borrow_order", "borrow_order_item", "specimen_item", "stock_movement"}},
      {"return, result",
       "POST",
       borrowAt + "/return",
       J{{"code", borrowedCode}, {"result", "intact" + kNul}}.dump(),
       400,
       "请扫码或输入标本码",
       {"borrow_order", "borrow_order_item", "specimen_item", "stock_movement"}},
      {"return, remark",
       "POST",
       borrowAt + "/return",
       J{{"code", borrowedCode}, {"result", "damaged"}, {"amount", 5}, {"remark", "损坏" + kNul}}
           .dump(),
       400,
       "请扫码或输入标本码",
       {"borrow_order", "borrow_order_item", "specimen_item", "stock_movement", "compensation"}},
      {"compensation",
       "POST",
       fmt::format("/compensations/{}/resolve", compensation),
       J{{"status", "paid"}, {"amount", 5}, {"remark", kNul}}.dump(),
       400,
       "请选择处理结果",
       {"compensation"}},
      {"dictionary entry",
       "POST",
       "/dicts",
       J{{"dict_type", unique("nul_type")}, {"label", "标签"}, {"value", "v" + kNul}}.dump(),
       400,
       "请填写字典类型、名称和值",
       {"sys_dict"}},
      // The first entry is well formed; the second one's NUL keeps it from being saved too.
      {"settings, a later value",
       "PUT",
       "/configs",
       J{{"items", J::array({{{"key", "default_borrow_days"}, {"value", "9"}},
                             {{"key", "allow_student_borrow"}, {"value", "false" + kNul}}})}}
           .dump(),
       400,
       "没有要保存的参数",
       {"sys_config"}},
      {"settings, key",
       "PUT",
       "/configs",
       J{{"items", J::array({{{"key", "default_borrow_days" + kNul}, {"value", "9"}}})}}.dump(),
       400,
       "没有要保存的参数",
       {"sys_config"}},
      {"new account, class",
       "POST",
       "/users",
       J{{"username", unique("nul")},
         {"password", "pw123456"},
         {"display_name", "新人"},
         {"role_code", "teacher"},
         {"class_name", "一班" + kNul}}
           .dump(),
       400,
       "请填写用户名、密码、姓名和角色",
       {"sys_user"}},
      {"new account, password",
       "POST",
       "/users",
       J{{"username", unique("nul")},
         {"password", "pw" + kNul + "123456"},
         {"display_name", "新人"},
         {"role_code", "teacher"}}
           .dump(),
       400,
       "请填写用户名、密码、姓名和角色",
       {"sys_user"}},
      {"account change, password",
       "PUT",
       fmt::format("/users/{}", s.userID(kTeacher2)),
       J{{"display_name", "改名"}, {"role_code", "teacher"}, {"password", "new" + kNul + "pw"}}
           .dump(),
       400,
       "请填写姓名和角色",
       {"sys_user"}},
      {"restore",
       "POST",
       "/backups/none.dump/restore",
       J{{"confirm", "RESTORE" + kNul}}.dump(),
       400,
       "还原会覆盖当前数据，请确认",
       {}},
  };
  for (const auto& tc : cases) {
    // The case is const, so its list is copied before sys_log joins it. Where the list is empty,
    // as for sign-in and restore, sys_log is the one table compared.
    auto tables = tc.tables;
    tables.push_back("sys_log");
    // Read right before the call, so that the setup above is already counted in. Nothing else may
    // write to these tables until the second reading, or the case fails without the route being
    // the cause.
    auto before = contents(tables);
    auto r = s.call(kAdmin, tc.method, tc.target, tc.body);
    // EXPECT and not ASSERT, so that one failing case does not hide the ones after it; the case
    // name tells them apart.
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    // The settings case with two entries leans on this check: saving the first entry before
    // reading the second could leave the row count as it was and still change the digest of
    // sys_config.
    EXPECT_EQ(contents(tables), before) << tc.name;
  }
}

// Other text still reaches the handler as sent: control characters other than NUL, characters
// written as escaped surrogate pairs, and a NUL in a field the route does not read (unknown
// fields are ignored).
TEST(JsonTextTest, TextWithoutNulIsTakenAsSent) {
  auto& s = Stack::get();
  auto type = unique("nul_ok");
  // Written by hand as raw strings, so the escapes travel as escapes; nlohmann's dump() would by
  // default write the butterfly as plain UTF-8. The pair d83e dd8b stands for one character:
  // 0x10000 + 0x3e * 0x400 + 0x18b = 0x1f98b.
  auto r = s.call(kAdmin, "POST", "/dicts",
                  R"({"dict_type":")" + type +
                      R"(","label":"a\u0001\tb","value":"\ud83e\udd8b","note":"\u0000"})");
  // ASSERT here, because a refused request has no id for the next line to read.
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = bodyOf(r)["id"].get<std::int64_t>();
  // Reads the stored row and not the reply, so a change made on the way into the database shows
  // too. In the expected text \x01 is followed by another escape, which ends it; a hex digit such
  // as b right behind it would be taken as part of the number.
  EXPECT_EQ(scalar(s.pool(), "SELECT label || '|' || value FROM sys_dict WHERE id = $1", id),
            "a\x01\tb|🦋");
}

}  // namespace
}  // namespace invtest
