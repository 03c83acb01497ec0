// Cron expressions: parsing and its error texts, the allowed values of fields,
// matching, and the next-run search against a test of every minute in turn.

#include "jobs/cron.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::cron {
namespace {

// Milliseconds in a minute; every time in these tests is in UTC milliseconds since 1970-01-01.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// Rounds the largest int64 down to a whole minute, which gives the start of the last minute an
// int64 can hold. Adding kMinute to it overflows, because kI64Max - kLastMinuteStart is below
// 60'000.
constexpr int64_t kLastMinuteStart = kI64Max / kMinute * kMinute;

// Day number times milliseconds per day, plus the hour and minute; for example at(1970, 1, 1, 0,
// 1) is 60'000. hour * 3'600'000 is int arithmetic, which holds for hours up to 23.
int64_t at(int64_t year, int month, int day, int hour = 0, int minute = 0) {
  return days_from_civil(year, month, day) * 86'400'000 + hour * 3'600'000 + minute * kMinute;
}

// A failed parse is recorded as a test failure without stopping the test, and a default expression
// is returned so the caller can go on.
CronExpression parsed(const std::string& text) {
  auto e = CronExpression::parse(text);
  EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error().message());
  return e.ok() ? *e : CronExpression{};
}

// The search as a test of one minute after another, with the same horizon and
// the same overflow rule: the reference for the skipping search.
CronResult<int64_t> next_minute_by_minute(const CronExpression& e, int64_t t) {
  // Floor division. C++ truncates toward zero, so a negative t that is not on a minute boundary
  // needs one subtracted. For t = -1, -1 / 60'000 is 0 and the remainder is nonzero, so minute is
  // -1 and the first candidate is 0. For t = 59'999, minute is 0 and the candidate is 60'000.
  const int64_t minute = t / kMinute - ((t % kMinute != 0 && t < 0) ? 1 : 0);
  int64_t candidate = 0;
  // The first candidate is the start of the minute after t's minute, so a t that matches is never
  // its own answer. For t = kI64Max this product is out of range, and the result is
  // TimestampOverflow.
  if (__builtin_mul_overflow(minute + 1, kMinute, &candidate)) {
    return err(CronError::of(CronError::Kind::TimestampOverflow));
  }
  // Overflow while stepping is reported as soon as it happens, so it wins over running out of the
  // horizon.
  for (int64_t i = 0; i < kSearchMinutes; ++i) {
    if (e.matches_utc_ms(candidate)) return candidate;
    if (__builtin_add_overflow(candidate, kMinute, &candidate)) {
      return err(CronError::of(CronError::Kind::TimestampOverflow));
    }
  }
  // After kSearchMinutes candidates, the no-match result is built as an InvalidField error with
  // kNoMatchText. The next-run test reads its message as "invalid cron field: no matching time
  // within search horizon".
  return err(CronError::with_text(CronError::Kind::InvalidField, std::string(kNoMatchText)));
}

// Folds a result into one string, so a value and an error message can be compared with one
// EXPECT_EQ.
std::string outcome(const CronResult<int64_t>& r) {
  return r.ok() ? std::to_string(*r) : r.error().message();
}

// ---- Parsing ------------------------------------------------------------------

TEST(CronParse, ErrorsCarryTheWholeFieldAsWritten) {
  struct Case {
    const char* name;
    std::string expression;
    std::string message;
  } cases[] = {
      {"four fields", "* * * *", "cron expression must contain exactly five fields"},
      {"six fields", "* * * * * *", "cron expression must contain exactly five fields"},
      {"nothing but white space", " \t\n", "cron expression must contain exactly five fields"},
      {"zero width space is no separator", "*\u200B* * * *", "cron expression must contain exactly five fields"},
      {"day of week 7", "* * * * 7", "invalid cron field: 7"},
      {"hour 24", "* 24 * * *", "invalid cron field: 24"},
      {"day of month 0", "* * 0 * *", "invalid cron field: 0"},
      {"month 13", "* * * 13 *", "invalid cron field: 13"},
      {"doubled comma", "1,,2 * * * *", "invalid cron field: 1,,2"},
      {"trailing comma", "1, * * * *", "invalid cron field: 1,"},
      {"leading comma", ",1 * * * *", "invalid cron field: ,1"},
      {"one bad item of a list", "1,70 * * * *", "invalid cron field: 1,70"},
      {"above a byte", "256 * * * *", "invalid cron field: 256"},
      {"above a byte after leading zeros", "000000000000000000000300 * * * *",
       "invalid cron field: 000000000000000000000300"},
      {"2^64 + 5 does not wrap to 5", "18446744073709551621 * * * *", "invalid cron field: 18446744073709551621"},
      {"negative value", "-1 * * * *", "invalid cron field: -1"},
      {"lone plus", "+ * * * *", "invalid cron field: +"},
      {"two plus signs", "++5 * * * *", "invalid cron field: ++5"},
      {"letters", "a * * * *", "invalid cron field: a"},
      {"step 0", "*/0 * * * *", "invalid cron field: */0"},
      {"step above a byte", "*/256 * * * *", "invalid cron field: */256"},
      {"empty step", "*/ * * * *", "invalid cron field: */"},
      {"two slashes", "*/2/3 * * * *", "invalid cron field: */2/3"},
      {"range of three", "1-2-3 * * * *", "invalid cron field: 1-2-3"},
      {"range without low", "-5 * * * *", "invalid cron field: -5"},
      {"range backwards", "5-3 * * * *", "invalid cron field: 5-3"},
      {"range end out of bounds", "* 20-24 * * *", "invalid cron field: 20-24"},
      {"star inside a range", "*-5 * * * *", "invalid cron field: *-5"},
      {"the first bad field wins", "60 24 * * 7", "invalid cron field: 60"},
  };
  // Each message quotes the whole field as written, not the one bad item: "1,70" rather than "70".
  // When several fields are bad, only the first in order is named.
  for (const auto& c : cases) {
    auto r = CronExpression::parse(c.expression);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// min and max are the bounds handed to Field::parse; any is what Field::any() must report.
TEST(CronParse, FieldsAllowTheirValues) {
  struct Case {
    const char* text;
    uint8_t min, max;
    std::set<int> allowed;
    bool any;
  } cases[] = {
      {"*", 0, 6, {0, 1, 2, 3, 4, 5, 6}, true},
      {"*/1", 0, 6, {0, 1, 2, 3, 4, 5, 6}, false},
      {"0-6", 0, 6, {0, 1, 2, 3, 4, 5, 6}, false},
      {"*,5", 0, 6, {0, 1, 2, 3, 4, 5, 6}, false},
      {"*/15", 0, 59, {0, 15, 30, 45}, false},
      {"10-50/20", 0, 59, {10, 30, 50}, false},
      {"5/15", 0, 59, {5}, false},
      {"*/200", 0, 59, {0}, false},
      {"50-59/210", 0, 59, {50}, false},  // 50 + 210 passes 255: the walk stops, no wrap to 4
      {"*/255", 0, 59, {0}, false},
      {"+5", 0, 59, {5}, false},
      {"005", 0, 59, {5}, false},
      {"*/+20", 0, 59, {0, 20, 40}, false},
      {"1,3-5,*/30", 0, 59, {0, 1, 3, 4, 5, 30}, false},
      {"31", 1, 31, {31}, false},
      {"1-12/5", 1, 12, {1, 6, 11}, false},
  };
  for (const auto& c : cases) {
    auto f = Field::parse(c.text, c.min, c.max);
    ASSERT_TRUE(f.ok()) << c.text;
    std::set<int> allowed;
    // Probes from -1 to 256 so that values below the bounds, above them and beyond a byte are all
    // checked as refused.
    for (int v = -1; v <= 256; ++v) {
      if (f->allows(v)) allowed.insert(v);
    }
    EXPECT_EQ(allowed, c.allowed) << c.text;
    EXPECT_EQ(f->any(), c.any) << c.text;
  }
}

TEST(CronParse, SplitsAtRunsOfUnicodeWhiteSpace) {
  const CronExpression plain = parsed("1 2 3 4 5");
  // The separators cover ASCII space, tab, newline, vertical tab, form feed and carriage return,
  // and Unicode spaces such as U+00A0, U+3000, U+2000 to U+200A, U+0085, U+1680, U+2028, U+202F
  // and U+205F. A run of them is one separator, and leading and trailing runs are ignored.
  for (const std::string text : {"  1 \t 2\t3  4 5  ", "\n1\v2\f3\r4 5\n", "1\u00A02\u30003\u20034\u00855",
                                 "1\u16802\u20283\u202F4\u205F5", "1\u2000\u200A2 3 4 5"}) {
    auto e = CronExpression::parse(text);
    ASSERT_TRUE(e.ok()) << text;
    // Each spelling must parse to an expression equal to the plain one.
    EXPECT_EQ(*e, plain) << text;
  }
}

// ---- Matching and the next run ---------------------------------------------------

TEST(CronMatch, CalendarFieldsAndTheDayRule) {
  // -1 is the last millisecond of 1969-12-31 23:59. The next line shows that even the expression
  // naming that exact minute does not match it.
  EXPECT_FALSE(parsed("* * * * *").matches_utc_ms(-1)) << "1969 never matches";
  EXPECT_FALSE(parsed("59 23 31 12 *").matches_utc_ms(-1));
  EXPECT_TRUE(parsed("* * * * *").matches_utc_ms(0));
  // 59'999 still lies in 1970-01-01 00:00, and day of week 4 matches that Thursday, so Sunday is
  // 0.
  EXPECT_TRUE(parsed("0 0 1 1 4").matches_utc_ms(59'999)) << "1970-01-01 was a Thursday";
  // The last millisecond of the matched minute still matches; the minute after it does not.
  EXPECT_TRUE(parsed("30 12 29 2 *").matches_utc_ms(at(2024, 2, 29, 12, 30) + 59'999));
  EXPECT_FALSE(parsed("30 12 29 2 *").matches_utc_ms(at(2024, 2, 29, 12, 31)));

  // 2024-01-01 is a Monday: Friday the 5th, Saturday the 13th.
  struct Case {
    const char* expression;
    int64_t from;
    int64_t next;
  } cases[] = {
      {"0 0 13 * 5", at(2024, 1, 1), at(2024, 1, 5)},
      {"0 0 13 * 5", at(2024, 1, 5), at(2024, 1, 12)},
      {"0 0 13 * 5", at(2024, 1, 12), at(2024, 1, 13)},
      {"0 0 13 * *", at(2024, 1, 1), at(2024, 1, 13)},
      {"0 0 * * 5", at(2024, 1, 6), at(2024, 1, 12)},
      {"0 0 */1 * 5", at(2024, 1, 1), at(2024, 1, 2)},
      {"0 0 13 * 0-6", at(2024, 1, 1), at(2024, 1, 2)},
      {"59 * 31 2 5", at(2024, 6, 11), at(2025, 2, 7, 0, 59)},
      {"0 0 * * 0,6", at(2024, 1, 1), at(2024, 1, 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parsed(c.expression).next_after_utc_ms(c.from)), std::to_string(c.next))
        << c.expression << " from " << c.from;
  }
}

TEST(CronNext, KnownAnswersHorizonAndOverflow) {
  // The exact message texts of the two failures, compared as strings through outcome().
  const std::string horizon = "invalid cron field: no matching time within search horizon";
  const std::string overflow = "cron timestamp overflow";
  struct Case {
    const char* name;
    const char* expression;
    int64_t t;
    std::string expected;
  } cases[] = {
      {"t = -1", "* * * * *", -1, "0"},
      {"t = 0", "* * * * *", 0, "60000"},
      {"t = 59999", "* * * * *", 59'999, "60000"},
      {"every five minutes", "*/5 * * * *", 0, "300000"},
      {"from 1969 to the first match", "30 12 * * *", at(1969, 12, 31, 18), std::to_string(at(1970, 1, 1, 12, 30))},
      {"leap day eight years on", "0 0 29 2 *", at(2096, 3, 1), std::to_string(at(2104, 2, 29))},
      {"30 February", "0 0 30 2 *", at(2024, 1, 1), horizon},
      {"31 April", "0 0 31 4 *", 0, horizon},
      {"all of the horizon before 1970", "* * * * *", kI64Min, horizon},
      {"the first candidate overflows", "* * * * *", kI64Max, overflow},
      {"the last representable minute", "* * * * *", kLastMinuteStart - 1, std::to_string(kLastMinuteStart)},
      {"overflow comes before the horizon", "0 0 30 2 *", kLastMinuteStart - 10 * kMinute, overflow},
      {"no 1 January left below the top", "0 0 1 1 *", kLastMinuteStart - 200LL * 86'400'000, overflow},
  };
  // Examples traced: from kLastMinuteStart - 1 the next minute start is kLastMinuteStart itself,
  // which fits. From kI64Max the first candidate does not fit. From kI64Min every candidate in the
  // horizon is negative, and negative times never match. A never-matching expression 10 minutes
  // below the top overflows on the tenth step, long before the horizon ends.
  for (const auto& c : cases) {
    const CronExpression e = parsed(c.expression);
    EXPECT_EQ(outcome(e.next_after_utc_ms(c.t)), c.expected) << c.name;
  }
  // The leap-day case lies within the horizon only just.
  EXPECT_EQ((at(2104, 2, 29) - at(2096, 3, 1)) / kMinute, 4'204'800);
}

// Random expressions from pieces that make sparse and dense fields.
std::string random_field(std::mt19937_64& rng, int min, int max) {
  // Draws a value uniformly within the field's own bounds.
  const auto value = [&] { return std::uniform_int_distribution<int>(min, max)(rng); };
  // Cases 0 and 1 both give "*", so a bare star comes up twice as often as each other piece and
  // keeps many fields dense.
  switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0:
    case 1:
      return "*";
    case 2:
      return std::to_string(value());
    case 3: {
      int a = value(), b = value();
      if (a > b) std::swap(a, b);
      return std::to_string(a) + "-" + std::to_string(b);
    }
    case 4:
      // The step runs from 1 to one past the number of values in the field, so some steps allow
      // only the start of the field.
      return "*/" + std::to_string(std::uniform_int_distribution<int>(1, max - min + 2)(rng));
    case 5:
      return std::to_string(value()) + "," + std::to_string(value());
    default: {
      int a = value(), b = value();
      if (a > b) std::swap(a, b);
      // A step from 1 to 7 on a random range.
      return std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(value() % 7 + 1);
    }
  }
}

TEST(CronNext, SkippingSearchAnswersAsEveryMinuteWould) {
  // The fixed seed makes every run draw the same expressions and times.
  std::mt19937_64 rng(20240611);
  // These expressions are chosen by hand: two that never match, and sparse ones such as a single
  // minute of the year and a leap day that must also be a Monday.
  std::vector<std::string> expressions = {
      "0 0 30 2 *",    // never
      "0 0 31 4,6 *",  // never
      "59 23 31 12 *", "0 0 29 2 1", "*/7 3 * * 6", "5/15 * 1 * *",
  };
  for (int i = 0; i < 300; ++i) {
    expressions.push_back(random_field(rng, 0, 59) + " " + random_field(rng, 0, 23) + " " +
                          random_field(rng, 1, 31) + " " + random_field(rng, 1, 12) + " " +
                          random_field(rng, 0, 6));
  }
  // era covers ordinary dates, starting just before 1970. top lies within three days of the
  // largest int64, so the overflow paths are reached. -1 is also tried from every expression.
  std::uniform_int_distribution<int64_t> era(at(1969, 6, 1), at(2200, 1, 1));
  std::uniform_int_distribution<int64_t> top(kLastMinuteStart - 3 * 86'400'000LL, kI64Max);
  for (const std::string& text : expressions) {
    const CronExpression e = parsed(text);
    for (int64_t t : {era(rng), era(rng), top(rng), int64_t{-1}}) {
      // The skipping search must give exactly the result of next_minute_by_minute, whether a time,
      // overflow or the horizon message. ASSERT stops at the first difference.
      ASSERT_EQ(outcome(e.next_after_utc_ms(t)), outcome(next_minute_by_minute(e, t))) << text << " from " << t;
    }
  }
}

TEST(CronCalendar, DayNumbersAndDatesAgree) {
  // Day 0 is 1970-01-01, and earlier dates get negative numbers.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  // -146'097 is the length of one 400-year Gregorian cycle, taken backwards. The other starting
  // points sit before, at and after 1970 and near 2000-03-01, so runs cross leap years and century
  // rules.
  for (int64_t d : {int64_t{-1'000'000}, int64_t{-146'097}, int64_t{0}, int64_t{59}, int64_t{11'016},
                    int64_t{106'751'991'167}}) {
    // Each run of 800 days must round-trip from day number to date and back, which crosses at
    // least two year ends.
    for (int64_t day = d; day < d + 800; ++day) {
      const CivilDate date = civil_from_days(day);
      ASSERT_EQ(days_from_civil(date.year, date.month, date.day_of_month), day);
    }
  }
}

}  // namespace
}  // namespace orvane::cron
