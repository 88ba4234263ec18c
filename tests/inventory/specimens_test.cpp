/*
 * Drives specimen intake, listing, detail, update and the separation of labs through calls to the
 * HTTP API, then compares each answer with rows read straight from the database. A test takes the
 * stack from Stack::get(), calls it as a chosen user and, where a refusal matters, compares
 * whole-table counts taken before and after. The tables are not assumed to be empty, so records
 * get names from unique() and the newest log row is found by descending id. Codes are checked by
 * their date and by their sequence number, which the helpers at the top produce and take apart.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "inventory_stack.h"

namespace invtest {
namespace {

// Formats the local date as eight digits. tm_year counts from 1900 and tm_mon from 0, so 124, 1
// and 9 give "20240209". The comparisons below hold only while the codes are stamped with the date
// of the same time zone.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The rows an intake leaves behind, so a refused one can be shown to leave none.
struct Totals {
  // Counts over whole tables, whichever lab or test made the rows, so one value means little alone
  // and only a pair taken around a call tells something.
  std::int64_t specimens, items, movements, identifications;
  bool operator==(const Totals&) const = default;
};
// Runs four separate queries and fills the fields by position. Since all four have the same type,
// swapping two lines would still compile and only mislabel the printed counts.
Totals totals() {
  auto& p = Stack::get().pool();
  return {number(p, "SELECT count(*) FROM specimen"),
          number(p, "SELECT count(*) FROM specimen_item"),
          number(p, "SELECT count(*) FROM stock_movement"),
          number(p, "SELECT count(*) FROM identification")};
}
// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as, say,
// "5/12/12/3" (specimens, items, movements, identifications) rather than as raw bytes.
void PrintTo(const Totals& t, std::ostream* os) {
  *os << t.specimens << "/" << t.items << "/" << t.movements << "/" << t.identifications;
}

// Skips "SP" and the eight date digits, ten characters in all: "SP202402090012" gives 12.
// Comparing numbers rather than texts matters once the sequence outgrows four digits, as "10000"
// sorts before "9999" as text. A code with nothing after the date makes stoll throw.
std::int64_t sequencePart(const std::string& code) { return std::stoll(code.substr(10)); }

// Follows one intake through each place it writes to: the answer, the items, their movements, the
// specimen and the log.
TEST(IntakeTest, QuantityGivesThatManyCodedItemsWithTheirMovements) {
  auto& s = Stack::get();
  // The sequence is padded to at least four digits but may grow longer, hence the open upper
  // bound.
  const std::regex codeForm("SP" + today() + "[0-9]{4,}");
  struct Case {
    const char* name;
    // Without a value the key is left out of the body altogether, which is a different input from
    // sending 0.
    std::optional<int> quantity;
    int items;
  };
  // An absent, zero or negative quantity counts as one item. The last case is the largest quantity
  // accepted; 101 is tried after the loop.
  const Case cases[] = {{"absent", std::nullopt, 1},
                        {"zero", 0, 1},
                        {"negative", -1, 1},
                        {"two", 2, 2},
                        {"hundred", 100, 100}};
  for (const auto& tc : cases) {
    auto name = unique("凤蝶");
    // The blanks around the name are deliberate: the stored name must lose them, while the log
    // entry checked below keeps them.
    web::JSON body{{"name", " " + name + " "}, {"category", "昆虫"}};
    if (tc.quantity) body["quantity"] = *tc.quantity;
    auto r = s.call(kLabAdmin, "POST", "/specimens", body.dump());
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.body;
    auto j = bodyOf(r);
    auto id = j["id"].get<std::int64_t>();
    auto codes = j["codes"].get<std::vector<std::string>>();
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(tc.items)) << tc.name;
    // Codes of one intake must rise strictly, but the gap between neighbours is left open, so a
    // sequence that skips numbers still passes.
    for (std::size_t i = 0; i < codes.size(); ++i) {
      EXPECT_TRUE(std::regex_match(codes[i], codeForm)) << tc.name << ": " << codes[i];
      if (i > 0) {
        EXPECT_LT(sequencePart(codes[i - 1]), sequencePart(codes[i])) << tc.name;
      }
    }
    // The items carry the codes in id order, each with one inbound movement row.
    auto rows = s.pool().query(
        "SELECT i.code, i.status, m.move_type, m.from_status, m.to_status, m.ref_type, m.ref_id, "
        "m.operator_id, m.remark FROM specimen_item i JOIN stock_movement m ON m.item_id = i.id "
        "WHERE i.specimen_id = $1 ORDER BY i.id",
        id);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(rows);
    // The join gives a row for each pair of item and movement. An item without a movement would
    // shorten the result and one with two would lengthen it; the comparison of codes below then
    // ties each row to its own item.
    ASSERT_EQ(rows->size(), tc.items) << tc.name;
    for (int i = 0; i < rows->size(); ++i) {
      EXPECT_EQ(rows->text(i, 0), codes[static_cast<std::size_t>(i)]) << tc.name;
      // Joins the eight remaining columns into one text, so a failure shows the whole row. For
      // specimen 7 and user 3 it reads "in_stock|inbound||in_stock|specimen|7|3|入库"; the empty
      // third part is from_status, as a new item has no earlier state.
      EXPECT_EQ(
          fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", rows->text(i, 1), rows->text(i, 2),
                      rows->text(i, 3), rows->text(i, 4), rows->text(i, 5), rows->int64(i, 6),
                      rows->int64(i, 7), rows->text(i, 8)),
          fmt::format("in_stock|inbound||in_stock|specimen|{}|{}|入库", id, s.userID(kLabAdmin)))
          << tc.name;
    }
    // The name is stored without its blanks, and the lab is the caller's own although the body
    // names none.
    EXPECT_EQ(scalar(s.pool(), "SELECT name || '|' || lab_id FROM specimen WHERE id = $1", id),
              fmt::format("{}|{}", name, s.lab1()));
    // Rebuilds the log text from the name as it was sent. Its trailing blank and the separator
    // make the two blanks before the bracket, so two items give " name  [code1 code2]".
    std::string detail = " " + name + "  [";
    for (std::size_t i = 0; i < codes.size(); ++i) detail += (i ? " " : "") + codes[i];
    EXPECT_EQ(
        scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '标本入库' ORDER BY id DESC"),
        detail + "]")
        << tc.name;
  }

  // One more than the limit is refused as a whole; it is not cut down to 100, and no count moves.
  auto before = totals();
  auto refused =
      s.call(kLabAdmin, "POST", "/specimens", R"({"name":"多","category":"昆虫","quantity":101})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "单次入库最多 100 件");
  EXPECT_EQ(totals(), before);
}

// Guards against a statement per item: taking in 100 items must cost the database as many
// statements as taking in one.
TEST(IntakeTest, StatementCountDoesNotGrowWithQuantity) {
  auto& s = Stack::get();
  auto cost = [&](int quantity) {
    auto body =
        web::JSON{{"name", unique("量")}, {"category", "昆虫"}, {"quantity", quantity}}.dump();
    // The counter belongs to the pool and not to the call, so nothing else may query between the
    // two readings. The body is therefore built beforehand.
    auto before = s.pool().statements();
    auto r = s.call(kLabAdmin, "POST", "/specimens", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return s.pool().statements() - before;
  };
  cost(1);  // signs in first, so both measured calls cost the same outside the handler
  EXPECT_EQ(cost(1), cost(100));
}

// Checks the sequence across requests, where the first test checks it only within one.
TEST(IntakeTest, TwoIntakesOfADayShareTheDateAndRaiseTheSequence) {
  auto& s = Stack::get();
  auto intake = [&] {
    auto r =
        s.call(kLabAdmin, "POST", "/specimens",
               web::JSON{{"name", unique("日")}, {"category", "昆虫"}, {"quantity", 2}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r)["codes"].get<std::vector<std::string>>();
  };
  // Declarators in one declaration are initialised from left to right, so the first intake is
  // finished before the second begins. The comparison of sequences below depends on that.
  auto first = intake(), second = intake();
  // Both sizes are asserted because the checks below index the second code of one list and the
  // first of the other.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].substr(0, 10), second[0].substr(0, 10));
  EXPECT_EQ(first[0].substr(0, 10), "SP" + today());
  // The last code of the earlier intake lies below the first code of the later one, so the two
  // ranges cannot interleave.
  EXPECT_LT(sequencePart(first[1]), sequencePart(second[0]));
}

// Each refusal must leave the four counts as they were, whichever part of the intake it concerns:
// the fields, the role, the lab, the location, the species or the identification.
TEST(IntakeTest, RefusalsLeaveNoSpecimenItemOrMovement) {
  auto& s = Stack::get();
  // Needs at least one species in the table already; the accepted intake at the end links to it.
  auto species = number(s.pool(), "SELECT id FROM species ORDER BY id LIMIT 1");
  auto location = makeLocation(s.lab1(), unique("I"), "1", "1");
  struct Case {
    const char* name;
    std::string_view user;
    web::JSON body;
    int status;
    std::string error;
  };
  // The id 987654321 stands for a record that does not exist. A quantity sent as text gets the
  // same answer as a missing name, so a wrong type is refused and not replaced by the default of
  // one. 30 February is well formed but no date, whereas 29 February 2024 is accepted further down
  // because 2024 is a leap year.
  const Case cases[] = {
      {"blank name", kLabAdmin, {{"name", " "}, {"category", "昆虫"}}, 400, "请填写标本名称和分类"},
      {"no category", kLabAdmin, {{"name", "x"}}, 400, "请填写标本名称和分类"},
      {"quantity as text",
       kLabAdmin,
       {{"name", "x"}, {"category", "昆虫"}, {"quantity", "3"}},
       400,
       "请填写标本名称和分类"},
      {"teacher", kTeacher, {{"name", "x"}, {"category", "昆虫"}}, 403, "没有权限"},
      {"super admin without any lab",
       kRootless,
       {{"name", "x"}, {"category", "昆虫"}},
       400,
       "请先选择实验室"},
      {"lab administrator without a lab",
       kLabless,
       {{"name", "x"}, {"category", "昆虫"}},
       400,
       "请先选择实验室"},
      {"unknown location",
       kLabAdmin,
       {{"name", "x"}, {"category", "昆虫"}, {"quantity", 3}, {"location_id", 987654321}},
       400,
       "生成单件失败，请检查存放位置"},
      {"30 February",
       kLabAdmin,
       {{"name", "x"}, {"category", "昆虫"}, {"collect_time", "2024-02-30"}},
       400,
       "入库失败，请检查物种和日期"},
      {"unknown species",
       kLabAdmin,
       {{"name", "x"}, {"category", "昆虫"}, {"species_id", 987654321}},
       400,
       "入库失败，请检查物种和日期"},
      {"unreadable identification date",
       kLabAdmin,
       {{"name", "x"},
        {"category", "昆虫"},
        {"location_id", location},
        {"identify_result", "凤蝶"},
        {"identified_at", "soon"}},
       400,
       "鉴定记录保存失败"},
  };
  for (const auto& tc : cases) {
    // Taken anew for each case, so rows left by one case are reported for that case alone.
    auto before = totals();
    auto r = s.call(tc.user, "POST", "/specimens", tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    EXPECT_EQ(totals(), before) << tc.name;
  }

  // A sequence that cannot be drawn rolls back the specimen already inserted.
  mustExec(s.pool(), "ALTER SEQUENCE specimen_code_seq RENAME TO specimen_code_seq_away");
  auto before = totals();
  auto r = s.call(kLabAdmin, "POST", "/specimens", R"({"name":"x","category":"昆虫"})");
  // The sequence gets its name back before anything is checked. A check that ended the test
  // earlier would leave the intakes of later tests without it.
  mustExec(s.pool(), "ALTER SEQUENCE specimen_code_seq_away RENAME TO specimen_code_seq");
  // The request itself is valid, so this failure is answered as a server error and not as 400 like
  // the cases above.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "生成标本码失败");
  EXPECT_EQ(totals(), before);

  // The same body with a species, a date and a location is taken.
  auto ok = s.call(kLabAdmin, "POST", "/specimens",
                   web::JSON{{"name", "全"},
                             {"category", "昆虫"},
                             {"species_id", species},
                             {"collect_time", "2024-02-29"},
                             {"location_id", location},
                             {"identify_result", "柑橘凤蝶"},
                             {"identifier", "张"},
                             {"identified_at", "2024-03-01"}}
                       .dump());
  // The id is read from this body on the next lines, so a refusal has to stop the test.
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto detail = bodyOf(s.call(
      kLabAdmin, "GET", "/specimens/" + std::to_string(bodyOf(ok)["id"].get<std::int64_t>())));
  EXPECT_EQ(detail["collect_time"], "2024-02-29");
  EXPECT_EQ(detail["species_id"], species);
  // The names in the answer are those of the linked species row; the request carried only its id.
  EXPECT_EQ(
      detail["species_zh"].get<std::string>() + "|" + detail["species_latin"].get<std::string>(),
      scalar(s.pool(), "SELECT name_zh || '|' || name_latin FROM species WHERE id = $1", species));
  ASSERT_EQ(detail["identifications"].size(), 1u);
  EXPECT_EQ(detail["identifications"][0]["identified_at"], "2024-03-01");
}

// A result of blanks counts as no result, even with an identifier beside it. The intake still
// succeeds and only the identification is left out.
TEST(IntakeTest, EmptyResultRecordsNoIdentification) {
  auto& s = Stack::get();
  auto r =
      s.call(kLabAdmin, "POST", "/specimens",
             R"({"name":"无鉴定","category":"昆虫","identify_result":"  ","identifier":"张"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM identification WHERE specimen_id = $1",
                   bodyOf(r)["id"].get<std::int64_t>()),
            0);
}

TEST(IntakeTest, SuperAdministratorTakesInIntoTheNamedLabOrOwnLab) {
  auto& s = Stack::get();
  // Returns the lab stored with the new specimen rather than one echoed in the answer, so it shows
  // where the record really went.
  auto labOf = [&](std::string_view user, std::map<std::string, std::string> headers) {
    auto r = s.call(user, "POST", "/specimens", R"({"name":"归属","category":"昆虫"})",
                    std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    return number(s.pool(), "SELECT lab_id FROM specimen WHERE id = $1",
                  bodyOf(r)["id"].get<std::int64_t>());
  };
  // For a super administrator the header decides when present: it supplies a lab to a caller who
  // has none and overrides the lab of one who has. Without it the caller's own lab is used.
  EXPECT_EQ(labOf(kRootless, {{"X-Lab-Id", std::to_string(s.lab2())}}), s.lab2());
  EXPECT_EQ(labOf(kAdmin, {}), s.lab1());
  EXPECT_EQ(labOf(kAdmin, {{"X-Lab-Id", std::to_string(s.lab2())}}), s.lab2());
  // A lab administrator's own lab wins over any header.
  EXPECT_EQ(labOf(kLabAdmin, {{"X-Lab-Id", std::to_string(s.lab2())}}), s.lab1());
}

// Ids of the listed specimens for a query, as the given caller.
std::vector<std::int64_t> listed(std::string_view user, const std::string& query,
                                 std::map<std::string, std::string> headers = {}) {
  // The query is appended as it stands, so callers have to percent-encode blanks and Chinese text
  // themselves.
  auto r = Stack::get().call(user, "GET", "/specimens?" + query, "", std::move(headers));
  EXPECT_EQ(r.status, 200) << query << ": " << r.body;
  std::vector<std::int64_t> ids;
  // Keeps the order of the answer, which lets callers check sorting as well as membership.
  for (const auto& it : itemsOf(r)) ids.push_back(it["id"].get<std::int64_t>());
  return ids;
}

TEST(SpecimenListTest, PagingDefaultsAndBounds) {
  auto& s = Stack::get();
  // The category is used by this test alone among those here, so the filter below should see
  // exactly these 60 records whatever others have made.
  for (int i = 0; i < 60; ++i) makeSpecimen(s.lab1(), unique("页"), "页测");
  auto first50 = listed(kLabAdmin, "category=%E9%A1%B5%E6%B5%8B");
  // Without a limit a page holds 50 records, ten fewer than exist.
  ASSERT_EQ(first50.size(), 50u);
  // Newest first: ids must fall strictly, which also rules out duplicates within the page.
  for (std::size_t i = 1; i < first50.size(); ++i) EXPECT_GT(first50[i - 1], first50[i]);
  // A limit that is not a number from 1 to 200 falls back to 50 and is not clamped: 201 gives 50
  // records, not 200.
  const char* fifty[] = {"limit=0", "limit=500", "limit=-3", "limit=abc", "limit=201"};
  for (const auto* q : fifty) {
    EXPECT_EQ(listed(kLabAdmin, std::string("category=%E9%A1%B5%E6%B5%8B&") + q), first50) << q;
  }
  // The upper bound itself is accepted, so all 60 records fit on one page.
  EXPECT_EQ(listed(kLabAdmin, "category=%E9%A1%B5%E6%B5%8B&limit=200").size(), 60u);
  // A negative offset counts as 0, so this page equals the first five of the default one.
  auto page = listed(kLabAdmin, "category=%E9%A1%B5%E6%B5%8B&limit=5&offset=-5");
  EXPECT_EQ(page, std::vector<std::int64_t>(first50.begin(), first50.begin() + 5));
  page = listed(kLabAdmin, "category=%E9%A1%B5%E6%B5%8B&limit=5&offset=58");
  // Of 60 records, 58 are skipped and two remain, fewer than the limit of five.
  EXPECT_EQ(page.size(), 2u);
}

TEST(SpecimenListTest, FiltersByCodeNameStatusAndLab) {
  auto& s = Stack::get();
  auto name = unique("Swallowtail");
  // This specimen gets three items in three different states; the one in the other lab shares the
  // start of its name and also has a borrowed item. Filters by status and by lab can thus be told
  // apart.
  auto lent = makeSpecimen(s.lab1(), name);
  auto code = unique("ZQCODE");
  makeItem(lent, code, "borrowed");
  makeItem(lent, unique("ZQOTHER"), "in_stock");
  makeItem(lent, unique("ZQOTHER"), "scrapped");
  auto other = makeSpecimen(s.lab2(), name + "-外");
  makeItem(other, unique("ZQFAR"), "borrowed");

  // Dropping the first character leaves a text from inside the code, so a match on prefixes alone
  // would miss it.
  EXPECT_EQ(listed(kLabAdmin, "q=" + code.substr(1)),
            (std::vector<std::int64_t>{lent}));  // part of a code
  // The encoded blanks around the search text have to be trimmed. The other lab's specimen would
  // match both filters too, and only the caller's lab keeps it out.
  EXPECT_EQ(listed(kLabAdmin, "q=%20" + name.substr(0, 5) + "%20&status=borrowed"),
            (std::vector<std::int64_t>{lent}));
  // Without a header this caller sees both labs, and the specimen made later comes first. Naming a
  // lab in the header narrows the list to it.
  EXPECT_EQ(listed(kAdmin, "q=" + name), (std::vector<std::int64_t>{other, lent}));
  EXPECT_EQ(listed(kAdmin, "q=" + name, {{"X-Lab-Id", std::to_string(s.lab2())}}),
            (std::vector<std::int64_t>{other}));
  EXPECT_EQ(listed(kOtherAdmin, "q=" + code), std::vector<std::int64_t>{});
  EXPECT_EQ(listed(kLabless, "q=" + name), std::vector<std::int64_t>{});  // scoped to lab 0
  // The name matches, but none of the three items is lost, so the status filter has to empty the
  // list.
  EXPECT_EQ(listed(kLabAdmin, "q=" + name + "&status=lost"), std::vector<std::int64_t>{});
  EXPECT_EQ(listed(kLabAdmin, "q=" + name + "&category=%E6%98%86"),
            std::vector<std::int64_t>{});  // exact only

  auto r = s.call(kTeacher, "GET", "/specimens?status=borrowed&q=" + name);
  auto row = bodyOf(r)["items"][0];
  // The status filter chooses specimens, not the items that are counted: quantity is still 3, with
  // the lent and scrapped ones included, although only one item is borrowed. Comparing the whole
  // object also catches a key too many.
  EXPECT_EQ(row, (web::JSON{{"id", lent},
                            {"name", name},
                            {"category", "昆虫"},
                            {"collect_place", ""},
                            {"collect_time", ""},
                            {"remark", ""},
                            {"species_zh", ""},
                            {"species_latin", ""},
                            {"quantity", 3},
                            {"in_stock", 1}}));
}

TEST(SpecimenDetailTest, DetailCarriesItemsWithLabelsAndIdentificationsInOrder) {
  auto& s = Stack::get();
  auto cab = unique("D");
  auto loc = makeLocation(s.lab1(), cab, "2", "07");
  auto spec = makeSpecimen(s.lab1(), unique("详"));
  // The placed item is made first and the loose one second; the answer is expected in that order.
  auto placed = makeItem(spec, unique("DPLACED"), "in_stock", loc);
  auto loose = makeItem(spec, unique("DLOOSE"), "lost");
  auto path = "/specimens/" + std::to_string(spec);
  // The text fields are sent with blanks around them and are expected back trimmed. The second
  // identification sends only a result, to show what the omitted fields become.
  auto a = s.call(
      kLabAdmin, "POST", path + "/identifications",
      R"({"result":" 柑橘凤蝶 ","identifier":" 张 ","identified_at":"2024-05-17","remark":" 初鉴 "})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = s.call(kLabAdmin, "POST", path + "/identifications", R"({"result":"玉带凤蝶"})");
  ASSERT_EQ(b.status, 200) << b.body;

  auto detail = bodyOf(s.call(kTeacher, "GET", path));
  // The label is put together from the cell's own texts, so "2" and "07" give "2层 07格" with the
  // leading zero kept. An item without a cell has a null id but an empty label.
  EXPECT_EQ(detail["items"],
            (web::JSON{
                {{"id", placed},
                 {"code", scalar(s.pool(), "SELECT code FROM specimen_item WHERE id = $1", placed)},
                 {"status", "in_stock"},
                 {"location_id", loc},
                 {"location", cab + "柜 2层 07格"}},
                {{"id", loose},
                 {"code", scalar(s.pool(), "SELECT code FROM specimen_item WHERE id = $1", loose)},
                 {"status", "lost"},
                 {"location_id", nullptr},
                 {"location", ""}}}));
  // Identifications come oldest first, unlike the specimen list, and omitted fields are returned
  // as empty texts.
  EXPECT_EQ(detail["identifications"], (web::JSON{{{"id", bodyOf(a)["id"]},
                                                   {"result", "柑橘凤蝶"},
                                                   {"identifier", "张"},
                                                   {"identified_at", "2024-05-17"},
                                                   {"remark", "初鉴"}},
                                                  {{"id", bodyOf(b)["id"]},
                                                   {"result", "玉带凤蝶"},
                                                   {"identifier", ""},
                                                   {"identified_at", ""},
                                                   {"remark", ""}}}));
  EXPECT_TRUE(detail["species_id"].is_null());
  EXPECT_EQ(detail["lab_id"], s.lab1());
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '补录鉴定' ORDER BY id DESC"),
      "玉带凤蝶");

  auto none = bodyOf(
      s.call(kAdmin, "GET", "/specimens/" + std::to_string(makeSpecimen(s.lab1(), unique("空")))));
  // A specimen without items or identifications still carries both keys, as empty arrays.
  EXPECT_EQ(none["items"], web::JSON::array());
  EXPECT_EQ(none["identifications"], web::JSON::array());
  // No date and no species read as empty texts, not null.
  EXPECT_EQ(none["collect_time"], "");
  EXPECT_EQ(none["species_zh"], "");

  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An unknown specimen is answered with 404 for reading and identifying alike. The last case has
  // a date with month 13, which refuses the identification.
  const Case cases[] = {
      {"unknown specimen", "GET", "/specimens/987654321", "", 404, "标本不存在"},
      {"blank result", "POST", path + "/identifications", R"({"result":"  "})", 400,
       "请填写鉴定结果"},
      {"unknown specimen to identify", "POST", "/specimens/987654321/identifications",
       R"({"result":"x"})", 404, "标本不存在"},
      {"unreadable date", "POST", path + "/identifications",
       R"({"result":"x","identified_at":"2024-13-01"})", 400, "保存鉴定记录失败"},
  };
  for (const auto& tc : cases) {
    auto r = s.call(kLabAdmin, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
  }
}

TEST(SpecimenUpdateTest, ReplacesFieldsAndAddsAnIdentificationEachTime) {
  auto& s = Stack::get();
  auto species = number(s.pool(), "SELECT id FROM species ORDER BY id LIMIT 1");
  auto spec = makeSpecimen(s.lab1(), unique("改"));
  // Fills the species, date and remark directly, so that the update below has something to clear.
  mustExec(s.pool(),
           "UPDATE specimen SET species_id = $1, collect_time = '2024-01-01', remark = 'old' WHERE "
           "id = $2",
           species, spec);
  auto path = "/specimens/" + std::to_string(spec);
  // Leaves out species, date and remark on purpose: an update replaces the record, so omitted
  // fields are emptied and do not keep their old values.
  auto body = R"({"name":" 新名 ","category":"","identify_result":"凤蝶","identifier":"李"})";
  // Sending the same body twice must leave one specimen but two identifications, as each update
  // appends its own.
  for (int i = 0; i < 2; ++i) {
    auto r = s.call(kLabAdmin, "PUT", path, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // concat_ws skips nulls but keeps empty texts. Category and remark are empty and still add their
  // bars, while species and date are null and vanish, so for lab 1 the result is "新名|||1".
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', name, category, species_id, collect_time, remark, "
                   "lab_id) FROM specimen WHERE id = $1",
                   spec),
            fmt::format("新名|||{}", s.lab1()));
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM identification WHERE specimen_id = $1 AND result = '凤蝶'",
                   spec),
            2);
  // The log keeps the name as it was sent, blanks included, while the table holds it trimmed.
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '修改标本' ORDER BY id DESC"),
      " 新名 ");

  // An unreadable date loses only the identification, not the update.
  auto r = s.call(kLabAdmin, "PUT", path,
                  R"({"name":"再改","identify_result":"x","identified_at":"2024-02-30"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar(s.pool(), "SELECT name FROM specimen WHERE id = $1", spec), "再改");

  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string error;
  };
  // A bad collect_time belongs to the specimen itself and refuses the whole update, whereas the
  // bad identified_at above cost only the identification.
  const Case cases[] = {
      {"blank name", path, R"({"name":" "})", 400, "请填写标本名称"},
      {"unknown", "/specimens/987654321", R"({"name":"x"})", 404, "标本不存在"},
      {"unknown species", path, R"({"name":"x","species_id":987654321})", 400, "保存标本失败"},
      {"bad date", path, R"({"name":"x","collect_time":"2024-02-30"})", 400, "保存标本失败"},
  };
  for (const auto& tc : cases) {
    auto res = s.call(kLabAdmin, "PUT", tc.target, tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), tc.error) << tc.name;
  }
}

// Every operation on one record of a lab refuses a lab administrator of another lab, and
// changes nothing.
TEST(LabBoundTest, AnotherLabsAdministratorIsRefusedEverywhere) {
  auto& s = Stack::get();
  auto loc = makeLocation(s.lab1(), unique("B"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("界"));
  auto item = makeItem(spec, unique("BOUND"), "in_stock", loc);
  auto sp = std::to_string(spec), it = std::to_string(item), lc = std::to_string(loc);
  // Has no status field, since each case expects 403; the messages differ by kind of record and by
  // reading or changing.
  struct Case {
    std::string method, target, body, error;
  };
  const Case cases[] = {
      {"PUT", "/locations/" + lc, R"({"cabinet":"Z","layer":"1","cell":"1"})",
       "不能修改其他实验室的格位"},
      {"DELETE", "/locations/" + lc, "", "不能修改其他实验室的格位"},
      {"GET", "/specimens/" + sp, "", "不能查看其他实验室的标本"},
      {"PUT", "/specimens/" + sp, R"({"name":"夺"})", "不能修改其他实验室的标本"},
      {"POST", "/specimens/" + sp + "/identifications", R"({"result":"夺"})",
       "不能修改其他实验室的标本"},
      {"PUT", "/specimen-items/" + it, R"({"location_id":null})", "不能修改其他实验室的标本"},
      {"POST", "/specimen-items/" + it + "/scrap", "", "不能修改其他实验室的标本"},
  };
  auto before = totals();
  for (const auto& tc : cases) {
    auto r = s.call(kOtherAdmin, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 403) << tc.method << " " << tc.target << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.method << " " << tc.target;
  }
  EXPECT_EQ(totals(), before);
  // A scrap that got through would change the status, and a cleared cell would drop out of the
  // text, because concat_ws skips nulls.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', i.status, i.location_id, s.name) FROM specimen_item i "
                   "JOIN specimen s ON s.id = i.specimen_id WHERE i.id = $1",
                   item),
            fmt::format("in_stock|{}|{}", loc,
                        scalar(s.pool(), "SELECT name FROM specimen WHERE id = $1", spec)));
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM storage_location WHERE id = $1", loc), 1);

  // A super administrator naming the other lab is scoped to it in the same way.
  auto r = s.call(kAdmin, "GET", "/specimens/" + sp, "", {{"X-Lab-Id", std::to_string(s.lab2())}});
  // The same user and specimen give 200 without the header, so the refusal comes from the named
  // lab and not from the role.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(s.call(kAdmin, "GET", "/specimens/" + sp).status, 200);
}

// A storage cell belongs to one lab: no intake and no move puts an item of one lab into a
// cell of another, whoever asks, and the owner can still delete its empty cell afterwards.
TEST(LabBoundTest, ItemsNeverGoIntoAnotherLabsCell) {
  auto& s = Stack::get();
  auto cell1 = makeLocation(s.lab1(), unique("OWN"), "1", "1");
  auto cell2 = makeLocation(s.lab2(), unique("FAR"), "1", "1");
  auto item = makeItem(makeSpecimen(s.lab1(), unique("守")), unique("KEEP"), "in_stock", cell1);
  // Used both to try a foreign cell and, at the end, for an intake that has to succeed.
  auto lab2 = std::map<std::string, std::string>{{"X-Lab-Id", std::to_string(s.lab2())}};
  struct Case {
    const char* name;
    std::string_view user;
    std::map<std::string, std::string> headers;
    std::string method, target, body, error;
  };
  // Asks for two items, so that an intake stopped halfway would show in the item and movement
  // counts.
  auto intoCell = [](std::int64_t cell) {
    return web::JSON{{"name", "越界"}, {"category", "昆虫"}, {"quantity", 2}, {"location_id", cell}}
        .dump();
  };
  auto move = "/specimen-items/" + std::to_string(item);
  // The cell is foreign in a different way each time: to the caller's own lab, to the lab named in
  // the header, or, for a caller without a lab, to the lab of the item being moved. The intake
  // message is the one also given for a cell that does not exist.
  const Case cases[] = {
      {"lab administrator takes in",
       kLabAdmin,
       {},
       "POST",
       "/specimens",
       intoCell(cell2),
       "生成单件失败，请检查存放位置"},
      {"super administrator takes in for its own lab",
       kAdmin,
       {},
       "POST",
       "/specimens",
       intoCell(cell2),
       "生成单件失败，请检查存放位置"},
      {"super administrator takes in for the named lab", kAdmin, lab2, "POST", "/specimens",
       intoCell(cell1), "生成单件失败，请检查存放位置"},
      {"lab administrator moves",
       kLabAdmin,
       {},
       "PUT",
       move,
       fmt::format(R"({{"location_id":{}}})", cell2),
       "保存位置失败"},
      {"unscoped super administrator moves",
       kRootless,
       {},
       "PUT",
       move,
       fmt::format(R"({{"location_id":{}}})", cell2),
       "保存位置失败"},
  };
  for (const auto& tc : cases) {
    auto before = totals();
    auto r = s.call(tc.user, tc.method, tc.target, tc.body, tc.headers);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    EXPECT_EQ(totals(), before) << tc.name;
  }
  // The item is still in its own cell after both refused moves, and the foreign cell holds
  // nothing.
  EXPECT_EQ(number(s.pool(), "SELECT location_id FROM specimen_item WHERE id = $1", item), cell1);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM specimen_item WHERE location_id = $1", cell2),
            0);
  // Deleting works here because no refused attempt left an item behind in the cell.
  auto del = s.call(kOtherAdmin, "DELETE", "/locations/" + std::to_string(cell2));
  EXPECT_EQ(del.status, 200) << del.body;

  // The lab's own cells still take items, from the named lab's administrator too.
  auto cell2b = makeLocation(s.lab2(), unique("FAR"), "1", "2");
  // Needs a new cell, as the first one of that lab has just been deleted.
  auto own = s.call(kAdmin, "POST", "/specimens", intoCell(cell2b), lab2);
  EXPECT_EQ(own.status, 200) << own.body;
  // An explicit null takes the item out of its cell, so the next move really puts it back and does
  // not repeat its present place.
  auto moved = s.call(kLabAdmin, "PUT", move, R"({"location_id":null})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // Doubled braces are how fmt writes a literal one: for cell 7 the body becomes
  // {"location_id":7}.
  moved = s.call(kAdmin, "PUT", move, fmt::format(R"({{"location_id":{}}})", cell1));
  EXPECT_EQ(moved.status, 200) << moved.body;
}

}  // namespace
}  // namespace invtest
