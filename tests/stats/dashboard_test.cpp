// The dashboard's five counters: lab readers count their whole lab, teachers and students
// their own orders and compensations, the super administrator every lab or the one named in
// the request; alerts without an order are seen by lab readers only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "stats_fixture.h"

namespace statstest {
namespace {

using invtest::errorOf;
using Counters = std::array<std::int64_t, 5>;

constexpr const char* kCounters[] = {"pending_approval", "pending_lend", "overdue",
                                     "pending_compensation", "alerts"};

// One reader of the dashboard: an account, and the lab it names in X-Lab-Id (0: none).
struct Reader {
  std::string_view user;
  std::int64_t labHeader = 0;
  std::string name() const { return fmt::format("{} X-Lab-Id={}", user, labHeader); }
};

Counters countersOf(const Reader& reader) {
  std::map<std::string, std::string> headers;
  if (reader.labHeader != 0) headers["X-Lab-Id"] = std::to_string(reader.labHeader);
  auto r = Stack::get().call(reader.user, "GET", "/dashboard", {}, headers);
  EXPECT_EQ(r.status, 200) << reader.name() << ": " << r.body;
  auto j = invtest::bodyOf(r);
  Counters out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(j.is_object() && j.contains(kCounters[i]) && j[kCounters[i]].is_number_integer())
        << reader.name() << ": " << r.body;
    out[i] = j.value(kCounters[i], std::int64_t{-1});
  }
  return out;
}

// The counters are read before and after the rows are made, so rows of other tests (which
// share the first lab and every lab of the super administrator) do not matter.
TEST(DashboardTest, CountsWhatEachReaderMaySee) {
  using namespace invtest;
  auto& s = Stack::get();
  auto lab1 = s.lab1(), lab2 = s.lab2();
  auto teacher = s.userID(kTeacher), teacher2 = s.userID(kTeacher2), student = s.userID(kStudent),
       other = s.userID(kOtherTeacher);

  const Reader readers[] = {
      {kTeacher},        {kTeacher2},     {kStudent},        {kOtherStudent}, {kLabAdmin},
      {kOtherAdmin},     {kOtherTeacher}, {kAdmin},          {kAdmin, lab2},  {kRootless},
      {kRootless, lab1}, {kLabless},      {kLablessTeacher},
  };
  std::vector<Counters> before;
  for (const auto& reader : readers) before.push_back(countersOf(reader));

  auto item = makeItem(makeSpecimen(lab1, unique("看板")), unique("DASH"), "borrowed");
  auto item2 = makeItem(makeSpecimen(lab2, unique("看板")), unique("DASH"), "borrowed");
  auto order = [&](std::int64_t lab, std::int64_t applicant, const char* status) {
    return statstest::makeOrder({.lab = lab, .applicant = applicant, .status = status});
  };
  auto pending1 = order(lab1, teacher, "pending");
  order(lab1, teacher, "approved");
  auto overdue1 = order(lab1, teacher, "overdue");
  auto returned1 = order(lab1, teacher, "returned");
  order(lab1, teacher2, "pending");
  order(lab1, student, "approved");
  auto overdueStudent = order(lab1, student, "overdue");
  order(lab2, other, "pending");
  auto overdue2 = order(lab2, other, "overdue");
  // Compensations count by the one who owes them, not by the order's applicant.
  makeCompensation(overdue1, item, teacher);
  makeCompensation(returned1, item, teacher, "paid");
  makeCompensation(overdueStudent, item, student);
  makeCompensation(overdue1, item, student);
  makeCompensation(overdue2, item2, other);
  auto alert = [&](const char* refType, std::optional<std::int64_t> ref) {
    mustExec(s.pool(),
             "INSERT INTO alert_record (alert_type, ref_type, ref_id, message) "
             "VALUES ('overdue', $1, $2, '逾期')",
             std::string(refType), ref);
  };
  alert("", std::nullopt);
  alert("borrow_order", overdue1);
  alert("borrow_order", overdueStudent);
  alert("borrow_order", overdue2);
  // An id of another kind of record is no order, even when an order has that id.
  alert("specimen_item", pending1);

  // pending_approval, pending_lend, overdue, pending_compensation, alerts
  const Counters added[] = {
      {1, 1, 1, 1, 1},  // teacher: own orders of lab 1, own compensation, alert of own order
      {1, 0, 0, 0, 0},  // teacher2
      {0, 1, 1, 2, 1},  // student: owes two compensations, one on the teacher's order
      {0, 0, 0, 0, 0},  // another student of lab 1
      {2, 2, 2, 3, 4},  // lab admin: lab 1, and the two alerts without an order
      {1, 0, 1, 1, 3},  // lab admin of lab 2
      {1, 0, 1, 1, 1},  // teacher of lab 2
      {3, 2, 3, 4, 5},  // super admin: every lab
      {1, 0, 1, 1, 3},  // super admin naming lab 2
      {3, 2, 3, 4, 5},  // super admin without a lab
      {2, 2, 2, 3, 4},  // the same naming lab 1
      {0, 0, 0, 0, 2},  // lab admin without a lab: alerts without an order only
      {0, 0, 0, 0, 0},  // teacher without a lab
  };
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    auto after = countersOf(readers[i]);
    Counters got{};
    for (std::size_t k = 0; k < got.size(); ++k) got[k] = after[k] - before[i][k];
    EXPECT_EQ(got, added[i]) << readers[i].name();
  }
}

// A counter whose statement fails is a failure of the whole answer, not a zero.
TEST(DashboardTest, FailedStatementAnswersFiveHundred) {
  using namespace invtest;
  auto& s = Stack::get();
  struct Case {
    const char* table;
    const char* column;
  };
  const Case cases[] = {
      {"borrow_order", "status"}, {"compensation", "user_id"}, {"alert_record", "ref_type"}};
  (void)s.call(kLabAdmin, "GET", "/dashboard");  // signed in while every table is whole
  (void)s.call(kTeacher, "GET", "/dashboard");
  for (const auto& tc : cases) {
    for (auto user : {kLabAdmin, kTeacher}) {
      SCOPED_TRACE(fmt::format("{} with {}.{} hidden", user, tc.table, tc.column));
      Response r;
      {
        HiddenColumn hidden(tc.table, tc.column);
        r = s.call(user, "GET", "/dashboard");
      }
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(errorOf(r), "读取统计失败");
    }
  }
  EXPECT_EQ(s.call(kLabAdmin, "GET", "/dashboard").status, 200);
}

}  // namespace
}  // namespace statstest
