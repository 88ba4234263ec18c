// The statistics view: stock per status, order counts, the top applicants and stocktake
// differences, narrowed by category, class and the server's local days.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "stats_fixture.h"

namespace statstest {
namespace {

using invtest::bodyOf;
using invtest::errorOf;
using invtest::makeItem;
using invtest::makeSpecimen;
using invtest::unique;

// Joins the stock rows as "status=count " in the answer's own order, without sorting, so a
// comparison also checks the order of the statuses. Each row leaves a trailing space, which the
// expected strings carry too.
std::string stockOf(const web::JSON& j) {
  std::string out;
  for (const auto& row : j["stock"]) {
    out += fmt::format("{}={} ", row["status"].get<std::string>(), row["count"].get<int>());
  }
  return out;
}

// "name/class=count" per usage row, in the answer's order or sorted (equal counts come in
// no fixed order).
std::string usageOf(const web::JSON& j, bool sorted = false) {
  std::vector<std::string> rows;
  for (const auto& row : j["usage"]) {
    rows.push_back(fmt::format("{}/{}={} ", row["name"].get<std::string>(),
                               row["class_name"].get<std::string>(), row["count"].get<int>()));
  }
  // Sorts by the bytes of the whole row text, so 李二 (E6...) comes before 王一 (E7...) in the
  // expected strings.
  if (sorted) std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& row : rows) out += row;
  return out;
}

// Builds one lab with two categories and two classes, plus a second lab whose rows must never
// show, and checks all five figures under each filter. The cases also fix which filter touches
// which figure: category narrows everything, class only the orders and usage, and dates the orders
// and stocktake differences but not the stock.
TEST(StatsTest, FiguresNarrowedByCategoryAndClass) {
  auto lab = newLab(), otherLab = newLab();
  auto insect = makeSpecimen(lab, unique("蝶"), "昆虫");
  auto plant = makeSpecimen(lab, unique("蕨"), "植物");
  auto i1 = makeItem(insect, unique("SI"), "in_stock");
  auto i2 = makeItem(insect, unique("SI"), "in_stock");
  auto i3 = makeItem(insect, unique("SI"), "lost");
  auto p1 = makeItem(plant, unique("SP"), "borrowed");
  makeItem(plant, unique("SP"), "in_stock");
  makeItem(plant, unique("SP"), "damaged");
  auto elsewhere = makeItem(makeSpecimen(otherLab, unique("蝶"), "昆虫"), unique("SO"), "lost");

  auto wang = makeApplicant("王一", "一班", lab), li = makeApplicant("李二", "二班", lab);
  makeOrder({.lab = lab, .applicant = wang, .status = "overdue", .items = {i1}});
  // Two insect items on one order: it must add one to the counts, not one per item. With the
  // overdue order above, 王一 has 2 orders under 昆虫.
  makeOrder({.lab = lab, .applicant = wang, .status = "returned", .items = {i2, i3}});
  // An order with items of both categories counts once for either.
  makeOrder({.lab = lab, .applicant = li, .status = "lent", .items = {p1, i1}});
  makeOrder({.lab = lab, .applicant = li, .status = "pending", .items = {p1}});
  // The same applicant also orders in the other lab. If that order leaked in, 李二 would show 3
  // instead of 2 and the overdue count would be 2.
  makeOrder({.lab = otherLab, .applicant = li, .status = "overdue", .items = {elsewhere}});
  // Only rows with a true diff count, so this stocktake gives 2 and the June one 1: 3 in all, or 2
  // for 昆虫 (i1 and i3) and 1 for 植物 (p1).
  makeStocktake(lab, "2024-05-07 10:00+08", {{i1, true}, {i2, false}, {p1, true}});
  makeStocktake(lab, "2024-06-07 10:00+08", {{i3, true}});
  makeStocktake(otherLab, "2024-05-07 10:00+08", {{elsewhere, true}});

  struct Case {
    std::string query, stock, usage;
    int borrow, overdue, diff;
  };
  const std::string all = "borrowed=1 damaged=1 in_stock=3 lost=1 ";
  const std::string insects = "in_stock=2 lost=1 ";
  // The borrow figure takes orders of every status: overdue, returned, lent and pending make 4.
  // All orders have the default borrow time of 7 May, so from=2024-06-01 leaves none of them and
  // only the June difference.
  const Case cases[] = {
      {"", all, "李二/二班=2 王一/一班=2 ", 4, 1, 3},
      {"?category=" + enc("昆虫"), insects, "李二/二班=1 王一/一班=2 ", 3, 1, 2},
      {"?category=" + enc("植物"), "borrowed=1 damaged=1 in_stock=1 ", "李二/二班=2 ", 2, 0, 1},
      {"?category=" + enc(" 昆虫\t"), insects, "李二/二班=1 王一/一班=2 ", 3, 1, 2},
      {"?category=" + enc("菌类"), "", "", 0, 0, 0},
      {"?class_name=" + enc("一班"), all, "王一/一班=2 ", 2, 1, 3},
      {"?class_name=" + enc("二班") + "&category=" + enc("昆虫"), insects, "李二/二班=1 ", 1, 0, 2},
      {"?class_name=" + enc("三班"), all, "", 0, 0, 3},
      {"?from=2024-06-01", all, "", 0, 0, 1},
      {"?to=2024-06-01", all, "李二/二班=2 王一/一班=2 ", 4, 1, 2},
      // Blank values are no condition.
      {"?category=%20&class_name=%20&from=%20&to=", all, "李二/二班=2 王一/一班=2 ", 4, 1, 3},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = asAdminOf(lab, "/stats" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = bodyOf(r);
    EXPECT_EQ(stockOf(j), tc.stock);
    EXPECT_EQ(j["borrow_count"], tc.borrow);
    EXPECT_EQ(j["overdue_count"], tc.overdue);
    // Both applicants have 2 orders in several cases, and ties have no fixed order, so the rows
    // are sorted before comparing.
    EXPECT_EQ(usageOf(j, true), tc.usage);
    EXPECT_EQ(j["stocktake_diff"], tc.diff);
  }
}

// Applicant k of 25 has k orders: the view lists the 20 largest, largest first.
TEST(StatsTest, UsageListsTheTopTwenty) {
  auto lab = newLab();
  for (int k = 1; k <= 25; ++k) {
    auto who = makeApplicant(fmt::format("人{:02d}", k), "班", lab);
    for (int n = 0; n < k; ++n) makeOrder({.lab = lab, .applicant = who});
  }
  auto r = asAdminOf(lab, "/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string want;
  // Runs from 25 down to 6, which is 20 rows. All counts differ, so the answer's order is fixed
  // and is compared unsorted.
  for (int k = 25; k > 5; --k) want += fmt::format("人{:02d}/班={} ", k, k);
  EXPECT_EQ(usageOf(bodyOf(r)), want);
  // 1 + 2 + ... + 25 = 325: the total covers all applicants, while the 20 listed ones add up to
  // 310.
  EXPECT_EQ(bodyOf(r)["borrow_count"], 325);
}

// The database runs in UTC and the server in Asia/Shanghai (UTC+8): a day is the server's
// local day. Each order belongs to its own applicant, so "usage" shows which ones counted.
TEST(StatsTest, DatesAreTheServersLocalDays) {
  auto lab = newLab();
  auto spec = makeSpecimen(lab, unique("日"));
  struct Placed {
    const char* name;
    const char* at;  // local time
  };
  // Each instant lies 30 minutes or less from a local midnight. Days cut in UTC would put c and d
  // on 7 May, where the local day holds b and c, so a wrong zone changes the names and not just a
  // number.
  const Placed placed[] = {
      {"a-0506-2359", "2024-05-06 23:59"},  // 15:59 UTC, 6 May
      {"b-0507-0030", "2024-05-07 00:30"},  // 16:30 UTC, 6 May
      {"c-0507-2330", "2024-05-07 23:30"},  // 15:30 UTC, 7 May
      {"d-0508-0030", "2024-05-08 00:30"},  // 16:30 UTC, 7 May
  };
  // Every instant gets one order by its own applicant and one stocktake with one difference, so
  // the number of expected names is also the expected value of both counts.
  for (const auto& p : placed) {
    auto item = makeItem(spec, unique("DAY"), "in_stock");
    makeOrder({.lab = lab,
               .applicant = makeApplicant(p.name, "", lab),
               .borrowTime = std::string(p.at) + "+08",
               .items = {item}});
    makeStocktake(lab, std::string(p.at) + "+08", {{item, true}});
  }
  struct Case {
    std::string query;
    std::vector<std::string> counted;
  };
  // Both ends of the range are whole days and belong to it. Months and days may have one digit,
  // blanks around a value (%20, %09) are dropped, and a range that ends before it starts answers
  // 200 with nothing counted.
  const Case cases[] = {
      {"?from=2024-05-07&to=2024-05-07", {"b-0507-0030", "c-0507-2330"}},
      {"?from=2024-5-7&to=2024-5-7", {"b-0507-0030", "c-0507-2330"}},
      {"?from=%202024-05-07%20&to=2024-05-07%09", {"b-0507-0030", "c-0507-2330"}},
      {"?to=2024-05-07", {"a-0506-2359", "b-0507-0030", "c-0507-2330"}},
      {"?from=2024-05-07", {"b-0507-0030", "c-0507-2330", "d-0508-0030"}},
      {"?from=2024-05-08", {"d-0508-0030"}},
      {"?to=2024-05-06", {"a-0506-2359"}},
      {"?from=2024-05-08&to=2024-05-07", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = asAdminOf(lab, "/stats" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = bodyOf(r);
    std::vector<std::string> counted;
    for (const auto& row : j["usage"]) counted.push_back(row["name"].get<std::string>());
    // The names begin with a to d in order of time, so sorting them gives the order in which the
    // cases list them.
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, tc.counted);
    EXPECT_EQ(j["borrow_count"], tc.counted.size());
    EXPECT_EQ(j["stocktake_diff"], tc.counted.size());
  }
}

TEST(StatsTest, DateThatIsNoCalendarDateIsRefused) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The year needs exactly four digits, the month and day one or two, with hyphens between and
  // nothing after. The day must also exist: 29 February passes for 2024 and fails for 2023.
  const Case cases[] = {
      {"abc", false},        {"2024-02-30", false}, {"2024-13-01", false},  {"24-1-1", false},
      {"2023-02-29", false}, {"2024-00-10", false}, {"2024-05-00", false},  {"2024-5-7x", false},
      {"2024/05/07", false}, {"20240507", false},   {"2024-05-007", false}, {"12024-05-07", false},
      {"2024-5-7", true},    {"2024-02-29", true},  {"2024-12-31", true},
  };
  for (const auto& tc : cases) {
    // Each value is sent alone under either key, so both ends of the range must refuse it by
    // themselves.
    for (const char* key : {"from", "to"}) {
      SCOPED_TRACE(fmt::format("{}={}", key, tc.value));
      auto r =
          Stack::get().call(invtest::kLabAdmin, "GET", fmt::format("/stats?{}={}", key, tc.value));
      if (tc.valid) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(errorOf(r), "日期格式不正确");
      }
    }
  }
}

TEST(StatsTest, FailedStatementAnswersFiveHundred) {
  auto& s = Stack::get();
  struct Case {
    const char* table;
    const char* column;
  };
  // Each column is one that a different part of the answer reads, so a failure in any single part
  // must turn the whole answer into an error.
  const Case cases[] = {
      {"specimen_item", "status"},       // stock
      {"borrow_order", "applicant_id"},  // counts and usage
      {"stocktake_item", "diff"},        // differences
  };
  (void)s.call(invtest::kLabAdmin, "GET", "/stats");  // signed in while every table is whole
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}.{} hidden", tc.table, tc.column));
    // Declared outside the block so that the response outlives the hidden column; the checks run
    // after the block has ended.
    Response r;
    {
      HiddenColumn hidden(tc.table, tc.column);
      r = s.call(invtest::kLabAdmin, "GET", "/stats");
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), "读取统计失败");
  }
}

}  // namespace
}  // namespace statstest
