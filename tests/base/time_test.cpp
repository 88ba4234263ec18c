// Time as users type it (parseTime), as answers write it, and as PostgreSQL sends it, as
// tables, in fixed time zones.
#include "base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "db/db.h"
#include "support/services.h"

namespace {

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTZ {
 public:
  // The old value is copied before setenv runs, since the pointer getenv returns may not survive a
  // change to the environment. TZ belongs to the whole process, so the zone holds for every thread
  // until this object goes out of scope.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is unset again and not set to "": the C library reads an empty TZ as UTC, but an
  // absent one as the system's default zone. The closing tzset makes the library take up the
  // restored value.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone a second time, possibly after another ScopedTZ had set its own.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> old_;
};

// Seconds since the epoch of a UTC wall-clock time.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Zeroed so that the fields not assigned below, tm_isdst among them, hold no garbage.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 is tm_year 124, tm_mon 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so expected values stay independent of the
  // zone a test sets; mktime would shift them by it.
  return ::timegm(&tm);
}

TEST(ParseTime, AcceptsTheDocumentedFormsAtTheRightInstant) {
  ScopedTZ tz("Asia/Shanghai");  // UTC+8 all year
  struct Case {
    const char* text;
    std::int64_t seconds;
    int nanos;
  };
  // Text without an offset is read in the local zone: midnight of 5 March at +08:00 is 16:00 UTC
  // on the 4th. A written offset wins over the zone: 08:30 at -05:30 is 14:00 UTC.
  const Case cases[] = {
      {"2024-03-05", utc(2024, 3, 4, 16, 0, 0), 0},
      {"2024-03-05 08:30", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-05 08:30:15", utc(2024, 3, 5, 0, 30, 15), 0},
      {"2024-03-05 08:30:15.5", utc(2024, 3, 5, 0, 30, 15), 500000000},
      {"2024-03-05T08:30", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-05T08:30:00", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-05T08:30:00.123456789", utc(2024, 3, 5, 0, 30, 0), 123456789},
      {"2024-03-05T08:30:00+08:00", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-05T08:30:00.250Z", utc(2024, 3, 5, 8, 30, 0), 250000000},
      {"2024-03-05T08:30:00Z", utc(2024, 3, 5, 8, 30, 0), 0},
      {"2024-03-05T08:30:00-05:30", utc(2024, 3, 5, 14, 0, 0), 0},
      {"2024-03-05T00:30:00.25+08:00", utc(2024, 3, 4, 16, 30, 0), 250000000},
      {"  2024-03-05 08:30  ", utc(2024, 3, 5, 0, 30, 0), 0},
      {"\t2024-03-05\n", utc(2024, 3, 4, 16, 0, 0), 0},
      {"2024-02-29", utc(2024, 2, 28, 16, 0, 0), 0},
      {"2024-12-31T23:59:59", utc(2024, 12, 31, 15, 59, 59), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto t = base::parseTime(tc.text);
    // ASSERT and not EXPECT, because the lines below dereference t; a failure ends the test,
    // leaving the remaining cases unrun.
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->seconds, tc.seconds) << "off by " << (t->seconds - tc.seconds) << " s";
    EXPECT_EQ(t->nanos, tc.nanos);
  }
}

TEST(ParseTime, RejectsOtherTextWithItsMessage) {
  ScopedTZ tz("Asia/Shanghai");
  struct Case {
    const char* text;
    const char* error;
  };
  // Blank text has its own message. Among the rest, an offset needs the T form with seconds and a
  // colon, a fraction needs seconds and at least one digit, and the day must exist: 29 February
  // passes for 2024 but not for 2023.
  const Case cases[] = {
      {"", "时间为空"},
      {"   ", "时间为空"},
      {"\t\r\n", "时间为空"},
      {"garbage", "时间格式不正确"},
      {"2024/03/05", "时间格式不正确"},
      {"05-03-2024", "时间格式不正确"},
      {"2024-02-30", "时间格式不正确"},
      {"2023-02-29", "时间格式不正确"},
      {"2024-13-01", "时间格式不正确"},
      {"2024-00-10", "时间格式不正确"},
      {"2024-3-5", "时间格式不正确"},
      {"2024-03-05T24:00:00", "时间格式不正确"},
      {"2024-03-05 08:60", "时间格式不正确"},
      {"2024-03-05T08:30:60", "时间格式不正确"},
      {"2024-03-05T08:30Z", "时间格式不正确"},
      {"2024-03-05 08:30:00+08:00", "时间格式不正确"},
      {"2024-03-05T08:30:00+0800", "时间格式不正确"},
      {"2024-03-05T08:30:00.", "时间格式不正确"},
      {"2024-03-05 08:30.5", "时间格式不正确"},
      {"2024-03-05T", "时间格式不正确"},
      {"2024-03-05  08:30", "时间格式不正确"},
      {"2024-03-05 08:30 extra", "时间格式不正确"},
  };
  for (const auto& tc : cases) {
    // The quotes keep empty and blank inputs visible in a failure message.
    SCOPED_TRACE(std::string("\"") + tc.text + "\"");
    auto t = base::parseTime(tc.text);
    ASSERT_FALSE(t.has_value()) << "parsed as " << t->seconds;
    EXPECT_EQ(t.error(), tc.error);
  }
}

TEST(Timestamp, FormatsLocalRFC3339WithTrimmedFraction) {
  struct Case {
    const char* tz;
    std::int64_t seconds;
    int micros;
    const char* want;
  };
  const auto t = utc(2024, 3, 5, 0, 30, 0);
  // Trailing zeros of the fraction go, leading ones stay: 250000 gives .25, 1 gives .000001, and 0
  // gives no fraction. A zero offset is written as Z.
  const Case cases[] = {
      {"Asia/Shanghai", t, 0, "2024-03-05T08:30:00+08:00"},
      {"Asia/Shanghai", t, 250000, "2024-03-05T08:30:00.25+08:00"},
      {"Asia/Shanghai", t, 100000, "2024-03-05T08:30:00.1+08:00"},
      {"Asia/Shanghai", t, 123456, "2024-03-05T08:30:00.123456+08:00"},
      {"Asia/Shanghai", t, 1, "2024-03-05T08:30:00.000001+08:00"},
      {"Asia/Shanghai", utc(2024, 3, 4, 16, 0, 0), 0, "2024-03-05T00:00:00+08:00"},
      {"UTC", t, 0, "2024-03-05T00:30:00Z"},
      {"UTC", t, 250000, "2024-03-05T00:30:00.25Z"},
      {"America/St_Johns", t, 0, "2024-03-04T21:00:00-03:30"},
      {"Asia/Kolkata", t, 500000, "2024-03-05T06:00:00.5+05:30"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.tz) + " " + tc.want);
    // Built anew for each case, so the previous zone is back before the next case sets its own.
    ScopedTZ tz(tc.tz);
    EXPECT_EQ(base::formatTimestamp(tc.seconds, tc.micros), tc.want);
  }
}

TEST(Timestamp, TimeFormatKeepsMicrosecondsOfTheFraction) {
  ScopedTZ tz("Asia/Shanghai");
  struct Case {
    int nanos;
    const char* want;
  };
  const auto t = utc(2024, 3, 5, 0, 30, 0);
  // Nanoseconds are cut, not rounded: 1500 gives .000001, 999 gives no fraction, and 999999999
  // stays .999999 without carrying into the next second.
  const Case cases[] = {
      {0, "2024-03-05T08:30:00+08:00"},
      {250000000, "2024-03-05T08:30:00.25+08:00"},
      {999, "2024-03-05T08:30:00+08:00"},
      {1500, "2024-03-05T08:30:00.000001+08:00"},
      {999999999, "2024-03-05T08:30:00.999999+08:00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.nanos);
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    EXPECT_EQ((base::Time{t, tc.nanos}.format()), tc.want);
  }
  // parseTime and format agree on the instant.
  auto parsed = base::parseTime("2024-03-05T00:30:00.25Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->format(), "2024-03-05T08:30:00.25+08:00");
}

TEST(Timestamp, ParsesPostgreSQLTimestamptzText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // nullopt: refused
    int micros;
  };
  // No zone is set here, as each accepted text carries its own offset. An offset may have seconds,
  // as local mean time does: 00:05:43 minus 08:05:43 is 16:00 on the day before.
  const Case cases[] = {
      {"2024-03-05 08:30:00+08", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-05 08:30:00.25+08", utc(2024, 3, 5, 0, 30, 0), 250000},
      {"2024-03-05 08:30:00.123456+08", utc(2024, 3, 5, 0, 30, 0), 123456},
      {"2024-03-05 00:30:00+00", utc(2024, 3, 5, 0, 30, 0), 0},
      {"2024-03-04 21:00:00-03:30", utc(2024, 3, 5, 0, 30, 0), 0},
      {"1900-01-01 00:05:43+08:05:43", utc(1899, 12, 31, 16, 0, 0), 0},
      {"2024-03-05T08:30:00Z", utc(2024, 3, 5, 8, 30, 0), 0},
      {"garbage", std::nullopt, 0},
      {"2024-03-05", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"infinity", std::nullopt, 0},
      {"2024-03-05 08:30:00+08 trailing", std::nullopt, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // No case expects -1, so a parse that reports success without filling its outputs fails the
    // comparisons.
    std::int64_t seconds = -1;
    int micros = -1;
    bool ok = base::parseTimestamptz(tc.text, &seconds, &micros);
    ASSERT_EQ(ok, tc.seconds.has_value());
    if (!ok) continue;
    EXPECT_EQ(seconds, *tc.seconds);
    EXPECT_EQ(micros, tc.micros);
  }
}

// The whole path an answer takes: a timestamptz read from PostgreSQL, whatever the session's
// time zone, comes out in the process's local time.
TEST(Timestamp, DatabaseValuesComeOutInLocalTime) {
  ScopedTZ tz("Asia/Shanghai");
  // Declared before the pool, so it is destroyed after it.
  testsupport::TestDatabase database("time");
  auto pool = db::Pool::open(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  struct Case {
    const char* sessionZone;
    const char* value;  // NULL when nullptr
    // A nullptr here becomes JSON null, the answer expected for an SQL NULL.
    nlohmann::json want;
  };
  const Case cases[] = {
      {"UTC", "2024-03-05T00:30:00.25Z", "2024-03-05T08:30:00.25+08:00"},
      {"Asia/Shanghai", "2024-03-05T08:30:00+08:00", "2024-03-05T08:30:00+08:00"},
      {"America/New_York", "2024-03-05T08:30:00.120+08:00", "2024-03-05T08:30:00.12+08:00"},
      {"UTC", "2024-03-05T08:30:00.000001+08:00", "2024-03-05T08:30:00.000001+08:00"},
      {"UTC", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.sessionZone) + " " + (tc.value ? tc.value : "NULL"));
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // The false makes the setting last for the session; with true it would end with this
    // statement's transaction, before the query below.
    ASSERT_TRUE(lease->exec("SELECT set_config('TimeZone', $1, false)", tc.sessionZone));
    db::Param value = tc.value ? db::Param(tc.value) : std::nullopt;
    // Each value names its offset, so the session's zone changes only how the server writes the
    // result: 08:30 at +08:00 comes back from New York as 19:30 at -05 on the day before.
    auto rows = lease->query("SELECT $1::timestamptz", value);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(rows->timestamp(0, 0).dump(), tc.want.dump());
    // Leave the connection in the server's own zone for the next case.
    ASSERT_TRUE(lease->exec("RESET TimeZone"));
  }
}

}  // namespace
