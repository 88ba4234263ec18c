// Query parameters that the database cannot take (a NUL byte, bytes that are not UTF-8) and
// id-valued parameters that are not ids are refused before any handler reads them.
#include <gtest/gtest.h>

#include "inventory_stack.h"

namespace invtest {
namespace {

constexpr std::string_view kRefused = "请求参数不正确";

TEST(QueryParamsTest, UnreadableTextAndBadIdsAreRefusedOnEveryList) {
  auto& s = Stack::get();
  const std::string lists[] = {"/labs",      "/locations", "/specimens", "/specimen-items",
                               "/movements", "/taxa",      "/species",   "/scan"};
  // Each query is refused on every route above, whether the route reads the key or not.
  const std::string refused[] = {
      "q=%00",               // NUL byte
      "q=a%00b",             // NUL byte inside a value
      "q=%ff",               // a byte that never starts a character
      "q=%e7%a7",            // a character cut short
      "q=%c0%80",            // NUL written with two bytes
      "q=%ed%a0%80",         // a UTF-16 surrogate
      "q=%f4%90%80%80",      // beyond U+10FFFF
      "code=%00",            // the scanner's parameter
      "status=in_stock%00",  // a filter that is compared exactly
      "%ff=1",               // the key itself
      "q=ok&category=%fe",   // a later pair
      "code=SP1&code=%00",   // a repeated key: every value counts
  };
  for (const auto& route : lists) {
    for (const auto& query : refused) {
      auto r = s.call(kAdmin, "GET", route + "?" + query);
      EXPECT_EQ(r.status, 400) << route << "?" << query << ": " << r.body;
      EXPECT_EQ(bodyOf(r), (web::JSON{{"error", kRefused}})) << route << "?" << query;
    }
  }
}

TEST(QueryParamsTest, WellFormedTextStillReachesTheHandlers) {
  auto& s = Stack::get();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/specimens?q=%E5%87%A4%E8%9D%B6", 200},         // 凤蝶
      {"/specimen-items?q=%F0%9F%A6%8B", 200},          // a four-byte character
      {"/movements?q=a+b&move_type=", 200},             // '+' is a blank; empty values are absent
      {"/species?q=&taxon_id=", 200},                   // an empty id is no filter
      {"/locations?%E9%94%AE=%E5%80%BC", 200},          // unknown keys are ignored
      {"/scan?code=%E6%97%A0%E6%AD%A4%E7%A0%81", 404},  // looked up, not refused
  };
  for (const auto& tc : cases) {
    auto r = s.call(kAdmin, "GET", tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target << ": " << r.body;
  }
}

TEST(QueryParamsTest, IdValuedParametersMustBePositive64BitIntegers) {
  auto& s = Stack::get();
  struct Case {
    std::string value;
    int status;
  };
  const Case cases[] = {
      {"abc", 400},
      {"0", 400},
      {"-1", 400},
      {"1.5", 400},
      {"12abc", 400},
      {"%201", 400},
      {"9223372036854775808", 400},
      {"1", 200},
      {"9223372036854775807", 200},
  };
  for (const auto& tc : cases) {
    auto r = s.call(kTeacher, "GET", "/species?taxon_id=" + tc.value);
    EXPECT_EQ(r.status, tc.status) << tc.value << ": " << r.body;
    if (tc.status == 400) {
      EXPECT_EQ(errorOf(r), kRefused) << tc.value;
    }
  }
}

}  // namespace
}  // namespace invtest
