#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week)
// evaluated in UTC against signed 64-bit milliseconds since the Unix epoch.
// Pure: no state, no storage, no clock.
//
// A field is a comma-separated list of items; an item is "*", a value, or a
// range "low-high", optionally followed by "/step". A value is an optional "+"
// and decimal digits. The day of month and day of week combine as cron has
// always done: when both are restricted (written as anything but a lone "*"),
// a day matches when either matches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/base/errors.h"

namespace orvane::cron {

enum class CronErrorKind : uint8_t {
  FieldCount = 0,
  InvalidField = 1,  // the text is the offending field as written, or kNoMatchText
  TimestampOverflow = 2,
};
std::string_view error_text(CronErrorKind kind);
using CronError = storage::DomainError<CronErrorKind>;

// The InvalidField text of a search that found no matching minute in its horizon.
inline constexpr std::string_view kNoMatchText = "no matching time within search horizon";

template <class T>
using CronResult = Result<T, CronError>;

// One parsed field: which of the values min..max it allows, and whether its
// text was exactly "*".
class Field {
 public:
  // Parses `text` for the bounds [min, max]; InvalidField carrying the whole
  // text when any item fails.
  static CronResult<Field> parse(std::string_view text, uint8_t min, uint8_t max);

  bool any() const { return any_; }
  uint8_t min() const { return min_; }
  uint8_t max() const { return max_; }
  // Whether `value` is allowed; false outside [min, max].
  bool allows(int value) const { return value >= min_ && value <= max_ && ((allowed_ >> (value - min_)) & 1) != 0; }
  // The smallest allowed value that is at least `from`, or nothing.
  std::optional<int> next_allowed(int from) const;

  bool operator==(const Field&) const = default;

 private:
  uint64_t allowed_ = 0;  // bit value - min; no field spans more than 60 values
  uint8_t min_ = 0;
  uint8_t max_ = 0;
  bool any_ = false;
};

// Reads one value: an optional single leading "+", then one or more ASCII
// digits (leading zeros allowed), at most 255, and within [min, max].
// InvalidField carrying `field` (the whole field text) otherwise.
CronResult<uint8_t> parse_value(std::string_view text, uint8_t min, uint8_t max, std::string_view field);

class CronExpression {
 public:
  // Splits `text` at runs of Unicode White_Space and parses the five fields in
  // order; FieldCount unless there are exactly five, else the first field's
  // InvalidField.
  static CronResult<CronExpression> parse(std::string_view text);

  // Whether the minute holding `t_ms` matches. Times before 1970 never match.
  bool matches_utc_ms(int64_t t_ms) const;

  // The first matching whole minute strictly after `t_ms`, searching at most
  // kSearchMinutes minutes from the first one. TimestampOverflow when the first
  // candidate, or the one after a candidate that does not match, leaves the
  // i64 range before a match is found and before the horizon is used up;
  // InvalidField(kNoMatchText) when no minute of the horizon matches. The
  // answer is the one a test of each minute in turn would give; the search
  // skips months, days and hours that cannot match.
  CronResult<int64_t> next_after_utc_ms(int64_t t_ms) const;

  const Field& minute() const { return minute_; }
  const Field& hour() const { return hour_; }
  const Field& day_of_month() const { return day_of_month_; }
  const Field& month() const { return month_; }
  const Field& day_of_week() const { return day_of_week_; }

  bool operator==(const CronExpression&) const = default;

 private:
  // Whether a day with these calendar values passes the month and day fields.
  bool day_matches(int month, int day_of_month, int day_of_week) const;
  // The first matching minute (minutes since the epoch) in [from, to], or nothing.
  std::optional<int64_t> first_match(int64_t from, int64_t to) const;

  Field minute_, hour_, day_of_month_, month_, day_of_week_;
};

// The number of minutes a next-run search examines: 2,928 days.
inline constexpr int64_t kSearchMinutes = 4'216'320;

// The proleptic Gregorian date of a day number (day 0 is 1970-01-01).
struct CivilDate {
  int64_t year = 1970;
  int month = 1;         // 1..12
  int day_of_month = 1;  // 1..31
};
CivilDate civil_from_days(int64_t days);
// The day number of a date (the inverse of civil_from_days).
int64_t days_from_civil(int64_t year, int month, int day_of_month);

}  // namespace orvane::cron
