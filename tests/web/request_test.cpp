// The request helpers every handler shares (idParam, queryInt, queryID, checkQuery), as
// tables.
#include "httpserver/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "web/context.h"

namespace {

// A bad id yields two signals that must agree: an empty optional for the caller, and an aborted
// context already holding the 400 answer. A handler can therefore return at once on an empty
// result without writing anything itself.
TEST(IdParam, AcceptsPositive64BitIntegersOnly) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;  // nullopt: 400 "编号不正确"
  };
  // The whole text must be a number from 1 to 2^63-1, so trailing text and spaces on either side
  // are refused. 9223372036854775808 is one past the maximum and must be refused, not wrapped to a
  // negative or clamped.
  const Case cases[] = {
      {"1", 1},
      {"42", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& tc : cases) {
    // The quotes make the empty string and the rows with a leading or trailing space readable in a
    // failure message.
    SCOPED_TRACE(std::string("id=\"") + tc.value + "\"");
    // Each row needs a fresh context, because an abort, status or body left by one row would spoil
    // the checks of the next.
    web::Context c("GET", "/api/v1/things/x", {}, nullptr);
    c.setParams({{"id", tc.value}});
    auto got = httpserver::idParam(c);
    if (tc.want) {
      // ASSERT rather than EXPECT, since the next line dereferences the optional, which is
      // undefined when it is empty.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *tc.want);
      EXPECT_FALSE(c.aborted());
      EXPECT_EQ(c.responseBody(), "");
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(c.aborted()) << "the chain stops after the error answer";
      EXPECT_EQ(c.status(), 400);
      EXPECT_EQ(c.responseHeader("Content-Type"), "application/json; charset=utf-8");
      // Comparing parsed JSON keeps the check independent of spacing and of how the non-ASCII text
      // is escaped.
      EXPECT_EQ(nlohmann::json::parse(c.responseBody()), nlohmann::json({{"error", "编号不正确"}}));
    }
  }
  // No "id" parameter at all.
  web::Context c("GET", "/x", {}, nullptr);
  EXPECT_FALSE(httpserver::idParam(c).has_value());
  EXPECT_EQ(c.status(), 400);
}

TEST(QueryInt, ParsesNonNegativeIntegersElseTheDefault) {
  struct Case {
    const char* target;
    std::int64_t want;
  };
  // No row expects 20 as a parsed value, so a result of 20 can only mean the fallback was used.
  constexpr std::int64_t kDefault = 20;
  // Values are read after percent-decoding, so %37 is the digit 7. With a repeated key the first
  // value wins: n=5&n=6 gives 5.
  const Case cases[] = {
      {"/x?n=007", 7},
      {"/x?n=0", 0},
      {"/x?n=5", 5},
      {"/x?n=1000000", 1000000},
      {"/x?n=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"/x?n=%37", 7},
      {"/x?n=5&n=6", 5},
      {"/x?m=3&n=4", 4},
      {"/x?n=-1", kDefault},
      {"/x?n=1.5", kDefault},
      {"/x?n=", kDefault},
      {"/x?n", kDefault},
      {"/x", kDefault},
      {"/x?m=3", kDefault},
      {"/x?n=abc", kDefault},
      {"/x?n=3abc", kDefault},
      {"/x?n=9223372036854775808", kDefault},
      {"/x?n=+", kDefault},
      {"/x?n=%20", kDefault},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    web::Context c("GET", tc.target, {}, nullptr);
    EXPECT_EQ(httpserver::queryInt(c, "n", kDefault), tc.want);
    // Unlike queryID, bad input is not an error here: the default is returned and the chain goes
    // on.
    EXPECT_FALSE(c.aborted());
  }
}

// The layer sees each key and value as the handlers will, after percent-decoding.
TEST(CheckQuery, RefusesNulBytesAndTextThatIsNotUTF8) {
  struct Case {
    const char* target;
    bool refused;
  };
  // The overlong and surrogate rows have well-formed lead and continuation bytes, so only the
  // decoded value shows they are wrong. For example, ED A0 80 carries the bits D, 20 and 00,
  // giving 0xD800, and C0 80 spends two bytes on the value 0.
  const Case cases[] = {
      {"/x", false},
      {"/x?", false},
      {"/x?q=plain&n=5", false},
      {"/x?q=%E5%87%A4%E8%9D%B6", false},  // three-byte characters
      {"/x?q=%F0%9F%A6%8B", false},        // a four-byte character
      {"/x?q=%F4%8F%BF%BF", false},        // U+10FFFF, the last one
      {"/x?q=%EF%BF%BF", false},           // U+FFFF is a character too
      {"/x?q=%7F", false},                 // DEL is text
      {"/x?q=%zz&&=", false},              // malformed escapes stay as typed
      {"/x?%E9%94%AE", false},             // a key without a value
      {"/x?q=%00", true},
      {"/x?q=abc%00", true},
      {"/x?%00=1", true},
      {"/x?q=%FF", true},
      {"/x?q=%80", true},   // a continuation byte alone
      {"/x?q=%C3", true},   // cut short at the end
      {"/x?q=%C3x", true},  // cut short before ASCII
      {"/x?q=%E5%87", true},
      {"/x?q=%C0%80", true},           // overlong NUL
      {"/x?q=%C1%BF", true},           // overlong
      {"/x?q=%E0%80%AF", true},        // overlong
      {"/x?q=%F0%80%80%AF", true},     // overlong
      {"/x?q=%ED%A0%80", true},        // surrogate U+D800
      {"/x?q=%ED%BF%BF", true},        // surrogate U+DFFF
      {"/x?q=%F4%90%80%80", true},     // U+110000
      {"/x?q=%F8%88%80%80%80", true},  // five-byte form
      {"/x?a=1&b=2&c=%FE", true},      // a later pair
      {"/x?q=ok&q=%00", true},         // a repeated key
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    web::Context c("GET", tc.target, {}, nullptr);
    httpserver::checkQuery(c);
    EXPECT_EQ(c.aborted(), tc.refused);
    if (tc.refused) {
      EXPECT_EQ(c.status(), 400);
      EXPECT_EQ(nlohmann::json::parse(c.responseBody()),
                nlohmann::json({{"error", "请求参数不正确"}}));
    } else {
      // An accepted query leaves the body empty, so the handler that follows can write its own
      // answer.
      EXPECT_EQ(c.responseBody(), "");
    }
  }
}

TEST(QueryID, AbsentIsZeroAPositiveIdIsTakenAnythingElseIsRefused) {
  struct Case {
    const char* target;
    std::optional<std::int64_t> want;  // nullopt: 400 "请求参数不正确"
  };
  // Zero is reserved for "no id given", which covers a missing key and an empty value. A typed
  // id=0 is refused, so a caller that gets 0 knows the client sent no id. The row %205 decodes to
  // a space followed by 5.
  const Case cases[] = {
      {"/x", 0},
      {"/x?id=", 0},
      {"/x?other=5", 0},
      {"/x?id=1", 1},
      {"/x?id=007", 7},
      {"/x?id=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"/x?id=0", std::nullopt},
      {"/x?id=-4", std::nullopt},
      {"/x?id=abc", std::nullopt},
      {"/x?id=1.5", std::nullopt},
      {"/x?id=5x", std::nullopt},
      {"/x?id=%205", std::nullopt},
      {"/x?id=9223372036854775808", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    web::Context c("GET", tc.target, {}, nullptr);
    auto got = httpserver::queryID(c, "id");
    // This compares whole optionals, so a returned 0 and a refusal cannot pass for each other.
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(c.aborted(), !tc.want.has_value());
    if (!tc.want) {
      EXPECT_EQ(c.status(), 400);
      EXPECT_EQ(nlohmann::json::parse(c.responseBody()),
                nlohmann::json({{"error", "请求参数不正确"}}));
    }
  }
}
}  // namespace
