/*
 * Tests the dictionary, settings and log endpoints over HTTP against one shared stack. Requests go
 * in through Stack::call() with a role, and the outcome is checked in the answer, in the database
 * tables and, for dictionaries, in the Redis cache. Since the tests share their data, they work on
 * names from unique(), and those that change settings restore them through SeededSettings. Several
 * tests write to the database directly to create states or differences that the endpoints alone
 * would not show.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory_stack.h"
#include "support/raw_redis.h"

namespace invtest {
namespace {

// Taken to match no row; the test of bad saves also checks that none was created under it.
constexpr std::int64_t kNoSuchID = 987654321;

// An id of 0 is left out of the body, which makes it a new entry; any other id asks for a change
// of that entry. Empty texts are sent as they are, for the tests of bad input.
std::string dictBody(std::int64_t id, const std::string& type, const std::string& label,
                     const std::string& value, int sort = 0) {
  web::JSON j{{"dict_type", type}, {"label", label}, {"value", value}, {"sort", sort}};
  if (id != 0) j["id"] = id;
  return j.dump();
}

// Saves a new entry as the administrator and returns its id, or 0 when the answer has none. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::int64_t saveDict(const std::string& type, const std::string& label, const std::string& value,
                      int sort = 0) {
  auto r = Stack::get().call(kAdmin, "POST", "/dicts", dictBody(0, type, label, value, sort));
  EXPECT_EQ(r.status, 200) << errorOf(r);
  return bodyOf(r).value("id", std::int64_t{0});
}

// The labels of a type's list, in the order answered.
std::vector<std::string> labels(const testsupport::Response& r) {
  std::vector<std::string> out;
  for (const auto& item : itemsOf(r)) out.push_back(item.value("label", ""));
  return out;
}

// Reads the cache past the server. A missing key is a plain nullopt, while a failed read also
// fails the test, so a broken Redis cannot pass for a dropped list.
std::optional<std::string> cached(const std::string& type) {
  auto v = Stack::get().redis().get("dict:" + type);
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? *v : std::nullopt;
}

std::int64_t logCount(const std::string& action, const std::string& detail) {
  return number(Stack::get().pool(),
                "SELECT count(*) FROM sys_log WHERE action = $1 AND detail = $2", action, detail);
}

TEST(DictTest, ATypesListIsCachedServedFromTheCacheAndDroppedByASave) {
  auto& s = Stack::get();
  auto type = unique("kind");
  // The entry with the higher sort is saved first and gets the lower id, so the order expected
  // below can only come from sort.
  auto second = saveDict(type, "乙", "b", 2);
  saveDict(type, "甲", "a", 1);
  saveDict(unique("other"), "别的", "x");

  auto first = s.call(kTeacher, "GET", "/dicts?type=" + type);  // every role reads dictionaries
  ASSERT_EQ(first.status, 200) << errorOf(first);
  EXPECT_EQ(labels(first), (std::vector<std::string>{"甲", "乙"}));  // by sort, then id
  auto item = itemsOf(first)[0];
  // The exact count together with the names shows that no further column gets out.
  EXPECT_EQ(item.size(), 5u);
  for (const char* key : {"id", "dict_type", "label", "value", "sort"})
    EXPECT_TRUE(item.contains(key));
  ASSERT_EQ(cached(type), first.body) << "the finished answer is what the cache holds";
  // The list lives 600 seconds; the lower bound leaves room for a slow run between the read and
  // this check.
  auto ttl = testsupport::RawRedis().ttl("dict:" + type);
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);

  // A change behind the server's back shows that the second read never reaches the database.
  mustExec(s.pool(), "UPDATE sys_dict SET label = '改过' WHERE id = $1", second);
  // Another role and a padded type still get the same bytes, so the cached list is shared by roles
  // and keyed by the trimmed type.
  auto again = s.call(kStudent, "GET", "/dicts?type=%20" + type + "%20");  // type is trimmed
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("Content-Type"), "application/json");

  // A save of the type drops its list: the next read comes from the database.
  saveDict(type, "丙", "c", 3);
  EXPECT_EQ(cached(type), std::nullopt);
  // The label changed directly in the table shows up only now, which proves that this read went to
  // the database.
  EXPECT_EQ(labels(s.call(kTeacher, "GET", "/dicts?type=" + type)),
            (std::vector<std::string>{"甲", "改过", "丙"}));

  // The whole list is never cached, and lists every type by type, sort, id.
  auto all = s.call(kTeacher, "GET", "/dicts");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(cached(""), std::nullopt);
  std::vector<std::string> order;
  for (const auto& i : itemsOf(all)) {
    // Zero padding makes text order agree with number order: 2 becomes 0000000002 and sorts before
    // 0000000010, where plain "2" would sort after "10".
    order.push_back(fmt::format("{}|{:010}|{:020}", i.value("dict_type", ""), i.value("sort", 0),
                                i.value("id", std::int64_t{0})));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // This test alone saved four entries, three of its type and one of another; other tests may have
  // added more.
  EXPECT_GE(order.size(), 4u);
}

TEST(DictTest, MovingAnEntryToAnotherTypeDropsBothTypesLists) {
  auto& s = Stack::get();
  auto from = unique("from"), to = unique("to");
  auto id = saveDict(from, "移动的", "m");
  saveDict(to, "原有的", "o");
  // These two reads fill both caches. Without them the checks for dropped lists below would hold
  // even if the move dropped nothing.
  ASSERT_EQ(labels(s.call(kAdmin, "GET", "/dicts?type=" + from)),
            std::vector<std::string>{"移动的"});
  ASSERT_EQ(labels(s.call(kAdmin, "GET", "/dicts?type=" + to)), std::vector<std::string>{"原有的"});

  auto r = s.call(kAdmin, "POST", "/dicts", dictBody(id, to, "移动的", "m"));
  ASSERT_EQ(r.status, 200) << errorOf(r);
  EXPECT_EQ(bodyOf(r)["id"], id);
  EXPECT_EQ(cached(from), std::nullopt);
  EXPECT_EQ(cached(to), std::nullopt);
  EXPECT_TRUE(labels(s.call(kAdmin, "GET", "/dicts?type=" + from)).empty());
  // The moved entry keeps its id, which is lower because it was saved first, so it comes before
  // the entry that was there already.
  EXPECT_EQ(labels(s.call(kAdmin, "GET", "/dicts?type=" + to)),
            (std::vector<std::string>{"移动的", "原有的"}));  // both sort 0: by id
  // The first saves were logged as from/m and to/o, so to/m can only stem from the move.
  EXPECT_EQ(logCount("维护字典", to + "/m"), 1);
}

TEST(DictTest, BadSavesAnswerTheirErrorAndChangeNothing) {
  auto& s = Stack::get();
  auto type = unique("bad");
  auto id = saveDict(type, "一", "1");
  auto other = saveDict(type, "二", "2");
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  };
  // A taken value gets a different message for a new entry than for a change: the new one reuses
  // "1" of the first entry, the change moves the second entry onto it.
  const Case cases[] = {
      {"no body", "", 400, "请填写字典类型、名称和值"},
      {"not JSON", "{", 400, "请填写字典类型、名称和值"},
      {"no type", dictBody(0, "", "x", "y"), 400, "请填写字典类型、名称和值"},
      {"no label", dictBody(0, type, "", "y"), 400, "请填写字典类型、名称和值"},
      {"no value", dictBody(0, type, "x", ""), 400, "请填写字典类型、名称和值"},
      {"label of the wrong type", R"({"dict_type":"t","label":5,"value":"v"})", 400,
       "请填写字典类型、名称和值"},
      {"sort of the wrong type", R"({"dict_type":"t","label":"l","value":"v","sort":"1"})", 400,
       "请填写字典类型、名称和值"},
      {"a new entry whose type and value exist", dictBody(0, type, "重复", "1"), 400,
       "字典值已存在"},
      {"a change onto another entry's value", dictBody(other, type, "二", "1"), 400,
       "保存字典失败"},
      {"a change of an entry that does not exist", dictBody(kNoSuchID, type, "无", "9"), 404,
       "字典不存在"},
  };
  // One string made of the ids, labels and values in id order, so that an added, lost or altered
  // entry of the type shows in a single comparison.
  auto before = scalar(s.pool(),
                       "SELECT string_agg(id || label || value, ',' ORDER BY id) "
                       "FROM sys_dict WHERE dict_type = $1",
                       type);
  // Counts across all types, because a refused save must not be logged under any detail.
  auto logged = number(s.pool(), "SELECT count(*) FROM sys_log WHERE action = '维护字典'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s.call(kAdmin, "POST", "/dicts", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorOf(r), c.message);
  }
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT string_agg(id || label || value, ',' ORDER BY id) "
                   "FROM sys_dict WHERE dict_type = $1",
                   type),
            before);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_log WHERE action = '维护字典'"), logged);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_dict WHERE id = $1", kNoSuchID), 0);
  (void)id;

  // Values are stored as sent, blanks included; "sort" left out is 0.
  auto r = s.call(kAdmin, "POST", "/dicts",
                  R"({"dict_type":")" + type + R"(","label":" 空 ","value":" v "})");
  ASSERT_EQ(r.status, 200) << errorOf(r);
  // The bars make the blanks at both ends visible in the comparison.
  EXPECT_EQ(
      scalar(s.pool(), "SELECT label || '|' || value || '|' || sort FROM sys_dict WHERE id = $1",
             bodyOf(r).value("id", std::int64_t{0})),
      " 空 | v |0");
}

TEST(DictTest, DeletingDropsTheTypesListAndAMissingEntryIsDeletedAlready) {
  auto& s = Stack::get();
  auto type = unique("del");
  auto id = saveDict(type, "将删", "d");
  saveDict(type, "留下", "k");
  ASSERT_EQ(labels(s.call(kAdmin, "GET", "/dicts?type=" + type)).size(), 2u);
  // The list must be cached at this point, or its absence after the delete would prove nothing.
  ASSERT_TRUE(cached(type));

  auto r = s.call(kAdmin, "DELETE", fmt::format("/dicts/{}", id));
  ASSERT_EQ(r.status, 200) << errorOf(r);
  EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
  EXPECT_EQ(cached(type), std::nullopt);
  EXPECT_EQ(labels(s.call(kAdmin, "GET", "/dicts?type=" + type)), std::vector<std::string>{"留下"});

  // Deleting the same id again still answers 200, so a repeated request does no harm; only an id
  // that is not a number is an error.
  auto again = s.call(kAdmin, "DELETE", fmt::format("/dicts/{}", id));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(errorOf(s.call(kAdmin, "DELETE", "/dicts/abc")), "编号不正确");
}

TEST(DictTest, OnlyHoldersOfTheDictionaryRightWriteThem) {
  auto& s = Stack::get();
  // The body is a valid one, so the 403 comes from the missing right and not from the content.
  auto body = dictBody(0, unique("perm"), "x", "y");
  EXPECT_EQ(s.call(kTeacher, "POST", "/dicts", body).status, 403);
  EXPECT_EQ(s.call(kLabAdmin, "DELETE", "/dicts/1").status, 403);
  EXPECT_EQ(s.call(kStudent, "GET", "/dicts").status, 200);
}

TEST(DictTest, AFailedReadAnswersItsErrorAndCachesNothing) {
  auto& s = Stack::get();
  auto type = unique("hidden");
  saveDict(type, "x", "y");
  {
    // The block ends the life of hidden before the cache is checked.
    HiddenColumn hidden("sys_dict", "label");
    auto r = s.call(kAdmin, "GET", "/dicts?type=" + type);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorOf(r), "读取字典失败");
  }
  // A cached failure would keep being served after the database had recovered.
  EXPECT_EQ(cached(type), std::nullopt);
}

// Builds the body of a settings save, {"items":[{"key":...,"value":...}]}; without pairs the list
// is empty.
web::JSON configItems(std::initializer_list<std::pair<std::string, std::string>> items) {
  web::JSON list = web::JSON::array();
  for (const auto& [k, v] : items) list.push_back({{"key", k}, {"value", v}});
  return web::JSON{{"items", list}};
}

// Reads the table itself, so a check does not depend on the endpoint under test. A missing key
// gives the helper's error text instead of a value.
std::string setting(const std::string& key) {
  return scalar(Stack::get().pool(), "SELECT value FROM sys_config WHERE key = $1", key);
}

// Puts the settings back as seeded when a test ends.
struct SeededSettings {
  // As a destructor it also runs when an ASSERT leaves the test early. The result is ignored,
  // since nothing can be done about it here.
  ~SeededSettings() {
    auto& s = Stack::get();
    for (auto [k, v] : {std::pair{"allow_student_borrow", "true"},
                        {"default_borrow_days", "7"},
                        {"overdue_check_minutes", "5"}}) {
      (void)s.pool().exec("UPDATE sys_config SET value = $2 WHERE key = $1", k, v);
    }
  }
};

TEST(ConfigTest, TheSeededSettingsAreListedByKeyWithTheirRemarks) {
  SeededSettings restore;
  auto r = Stack::get().call(kAdmin, "GET", "/configs");
  ASSERT_EQ(r.status, 200) << errorOf(r);
  std::vector<std::string> rows;
  for (const auto& i : itemsOf(r)) {
    EXPECT_EQ(i.size(), 3u);
    rows.push_back(i.value("key", "") + "=" + i.value("value", "") + " " + i.value("remark", ""));
  }
  // Compares the complete list, so an extra setting or another order fails too.
  EXPECT_EQ(rows, (std::vector<std::string>{"allow_student_borrow=true 是否允许学生提交借用",
                                            "default_borrow_days=7 默认借用天数",
                                            "overdue_check_minutes=5 逾期检查间隔（分钟）"}));
  EXPECT_EQ(Stack::get().call(kLabAdmin, "GET", "/configs").status, 403);
  // An administrator gets 400 for an empty list; the 403 here shows that the right is checked
  // before the body.
  EXPECT_EQ(Stack::get().call(kLabAdmin, "PUT", "/configs", configItems({}).dump()).status, 403);
}

TEST(ConfigTest, ItemsAreSavedOneByOneUnknownKeysIgnoredAndAFailureKeepsTheOnesBefore) {
  SeededSettings restore;
  auto& s = Stack::get();
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
    // What the table holds after the case. The cases build on each other: up to the failing third
    // item the seeded 7 and 5 must survive, and from there on the values saved before remain.
    std::string days, minutes;  // the two settings afterwards
  };
  // For the length of the table the database refuses the value "refused": the statement of
  // an item that carries it fails after the items before it were saved.
  mustExec(s.pool(),
           "ALTER TABLE sys_config ADD CONSTRAINT refused_value CHECK (value <> 'refused')");
  // The first item is stored, the unknown key is passed over and the last is refused, so days
  // become 11 although the answer is 400: the items do not share one transaction.
  web::JSON third = configItems(
      {{"default_borrow_days", "11"}, {"no_such_key", "x"}, {"overdue_check_minutes", "refused"}});
  // A NUL is not storable as text: the body is unreadable and not even the first item is saved.
  web::JSON nul = configItems({{"default_borrow_days", "11"}});
  // The explicit length 2 keeps the NUL, at which a plain literal would end.
  nul["items"].push_back({{"key", "overdue_check_minutes"}, {"value", std::string("9\0", 2)}});
  const Case cases[] = {
      {"no body", "", 400, "没有要保存的参数", "7", "5"},
      {"no items", R"({"items":[]})", 400, "没有要保存的参数", "7", "5"},
      {"items not a list", R"({"items":{"key":"a"}})", 400, "没有要保存的参数", "7", "5"},
      {"an item not an object", R"({"items":["a"]})", 400, "没有要保存的参数", "7", "5"},
      {"a value of the wrong type", R"({"items":[{"key":"default_borrow_days","value":3}]})", 400,
       "没有要保存的参数", "7", "5"},
      {"a NUL in the second", nul.dump(), 400, "没有要保存的参数", "7", "5"},
      {"the third fails", third.dump(), 400, "保存参数失败", "11", "5"},
      {"all saved, unknown ignored, not validated",
       configItems({{"default_borrow_days", "abc"}, {"nope", "1"}, {"overdue_check_minutes", "-3"}})
           .dump(),
       200, "", "abc", "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s.call(kAdmin, "PUT", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << errorOf(r);
    if (c.status != 200) {
      EXPECT_EQ(errorOf(r), c.message);
    }
    EXPECT_EQ(setting("default_borrow_days"), c.days);
    EXPECT_EQ(setting("overdue_check_minutes"), c.minutes);
  }
  mustExec(s.pool(), "ALTER TABLE sys_config DROP CONSTRAINT refused_value");
  EXPECT_EQ(setting("no_such_key"), "<error: no rows in result set>") << "never created";
  // The count covers the items sent, the unknown one included. The failing save also had three
  // items, so a total of 1 shows that it was not logged.
  EXPECT_EQ(logCount("修改参数", "3"), 1);
}

TEST(ConfigTest, BorrowingFollowsTheSettingsFromTheNextRequest) {
  SeededSettings restore;
  auto& s = Stack::get();
  auto put = [&](const std::string& key, const std::string& value) {
    // ASSERT leaves only this lambda: a failed save marks the test as failed, but the steps after
    // it still run.
    auto r = s.call(kAdmin, "PUT", "/configs", configItems({{key, value}}).dump());
    ASSERT_EQ(r.status, 200) << errorOf(r);
  };
  auto specimen = makeSpecimen(s.lab1(), unique("设置标本"));
  // The expected return of a new order without one, in whole days after its borrow time.
  auto days = [&](std::string_view user) -> std::string {
    // Each call borrows a new item, so an earlier order cannot get in the way of the next.
    auto item = makeItem(specimen, unique("SET"), "in_stock");
    auto r = s.call(user, "POST", "/borrows",
                    web::JSON{{"item_ids", {item}}, {"purpose", "教学"}}.dump());
    // A refusal is returned as its message, so that days and refusals can be compared in the same
    // way.
    if (r.status != 200) return errorOf(r);
    return scalar(s.pool(),
                  "SELECT round(extract(epoch FROM expect_return_time - borrow_time) / 86400) "
                  "FROM borrow_order WHERE id = $1",
                  bodyOf(r).value("id", std::int64_t{0}));
  };
  EXPECT_EQ(days(kStudent), "7");
  put("default_borrow_days", "3");
  EXPECT_EQ(days(kTeacher), "3");
  put("default_borrow_days", "abc");
  // Text that is not a number is stored without complaint, and borrowing then falls back to 7
  // days.
  EXPECT_EQ(days(kTeacher), "7");
  put("allow_student_borrow", "false");
  EXPECT_EQ(days(kStudent), "当前不允许学生提交借用");
  // The switch concerns students only; a teacher can still borrow.
  EXPECT_EQ(days(kTeacher), "7");
  put("allow_student_borrow", "TRUE");  // only exactly "true" lets students apply
  EXPECT_EQ(days(kStudent), "当前不允许学生提交借用");
  put("allow_student_borrow", "true");
  EXPECT_EQ(days(kStudent), "7");
}

TEST(LogTest, TheListFiltersByAnyTextShowsTheNewest200AndNeverTheUserID) {
  auto& s = Stack::get();
  auto mark = unique("MARK");
  // 250 rows: the list shows the newest 200; the older ones only through a narrower q.
  mustExec(s.pool(),
           "INSERT INTO sys_log (user_id, username, action, target, detail) "
           "SELECT 1, 'u' || g, '借出' || $1, 't', 'row ' || g FROM generate_series(1, 250) g",
           mark);
  auto r = s.call(kAdmin, "GET", "/logs?q=" + mark);
  ASSERT_EQ(r.status, 200) << errorOf(r);
  auto items = itemsOf(r);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0].value("detail", ""), "row 250");
  // Newest first: 200 rows down from 250 end at 250 - 199 = 51.
  EXPECT_EQ(items[199].value("detail", ""), "row 51");
  std::vector<std::string> keys;
  for (auto it = items[0].begin(); it != items[0].end(); ++it) keys.push_back(it.key());
  // The rows were inserted with a user_id, so its absence here comes from the answer and not from
  // the data.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "action", "target", "detail",
                                            "created_at"}));
  // Each text column matches, case-insensitively, and "%"/"_" keep their meaning.
  auto count = [&](const std::string& q) {
    // q goes into the address unchanged, so callers encode special characters themselves: "%25"
    // arrives as "%".
    return itemsOf(s.call(kAdmin, "GET", "/logs?q=" + q)).size();
  };
  // The added "x" keeps the 250 rows above out of these searches. Each of the four rows carries
  // the mark in a different column, so a count of 4 needs all four columns to be searched.
  mustExec(s.pool(),
           "INSERT INTO sys_log (username, action, target, detail) VALUES "
           "($1 || 'usr', 'a', 'b', 'c'), ('d', $1 || 'ACT', 'e', 'f'), "
           "('g', 'h', $1 || 'tgt', 'i'), ('j', 'k', 'l', $1 || 'Det')",
           mark + "x");
  EXPECT_EQ(count(mark + "x"), 4u);
  EXPECT_EQ(count(mark + "xdet"), 1u);
  // The underscore stands for the "u" of "xusr", and the capitals match regardless of case.
  EXPECT_EQ(count(mark + "X_SR"), 1u);
  EXPECT_EQ(count("%25"), 200u);  // "%" matches every row
  EXPECT_EQ(count("%20"), 200u) << "a blank q is no filter";
  EXPECT_EQ(s.call(kTeacher, "GET", "/logs").status, 403);
}

TEST(LogTest, WritesOfThisAreaLogWhoDidWhat) {
  auto& s = Stack::get();
  auto type = unique("logged");
  saveDict(type, "记", "v");
  auto r = s.call(kAdmin, "GET", "/logs?q=" + type);
  ASSERT_EQ(r.status, 200);
  auto items = itemsOf(r);
  // The type is unique and part of the detail, so exactly the row written by this save is found.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("username", ""), "admin");
  EXPECT_EQ(items[0].value("action", ""), "维护字典");
  EXPECT_EQ(items[0].value("target", ""), "sys_dict");
  EXPECT_EQ(items[0].value("detail", ""), type + "/v");
}

}  // namespace
}  // namespace invtest
