// The column table that list answers are written from, over rows that a real database returns:
// each kind with a value and with NULL, keys in table order, and a label that takes three
// columns without shifting the columns after it.
#include <gtest/gtest.h>

#include "httpserver/answers.h"
#include "inventory_stack.h"

namespace invtest {
namespace {

using httpserver::Col;
using httpserver::Column;

constexpr Column kEveryKind[] = {
    {"text", Col::Text},   {"int", Col::Int},       {"opt_int", Col::OptInt},
    {"bool", Col::Bool},   {"number", Col::Number}, {"at", Col::Timestamp},
    {"label", Col::Label}, {"date", Col::OptText},  {"after_label", Col::Text},
};

// The same columns as literals, once with values and once all NULL.
constexpr std::string_view kEveryKindSQL =
    "SELECT * FROM (VALUES "
    "('名称'::text, 42::bigint, 7::bigint, true, 2.5::float8, "
    "'2024-03-05 00:30:00.25+00'::timestamptz, 'A'::text, '1'::text, '01'::text, "
    "'2024-03-05'::date, 'last'::text, 1), "
    "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, '1', '01', NULL, NULL, 2)"
    ") AS t(text, int, opt_int, bool, number, at, cabinet, layer, cell, date, after, n) "
    "ORDER BY n";

TEST(ListColumnsTest, EachKindWithAValueAndWithNull) {
  auto rows = Stack::get().pool().query(kEveryKindSQL);
  ASSERT_TRUE(rows) << rows.error().message;
  auto got = httpserver::rowsJSON(*rows, kEveryKind);
  // Compared as text, so key order and number types (42, not 42.0) count.
  EXPECT_EQ(got.dump(),
            R"([{"text":"名称","int":42,"opt_int":7,"bool":true,"number":2.5,)"
            R"("at":"2024-03-05T08:30:00.25+08:00","label":"A柜 1层 01格","date":"2024-03-05",)"
            R"("after_label":"last"},)"
            R"({"text":"","int":0,"opt_int":null,"bool":false,"number":0.0,"at":null,)"
            R"("label":"","date":null,"after_label":""}])");
}

TEST(ListColumnsTest, NoRowsIsAnEmptyArray) {
  auto rows = Stack::get().pool().query("SELECT 1::bigint WHERE false");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(httpserver::rowsJSON(*rows, kEveryKind).dump(), "[]");
}

}  // namespace
}  // namespace invtest
