/*
 * Parses five-field cron text into one bitmask per field and searches forward, in whole minutes
 * since the epoch, for the next matching time. CronExpression::parse splits on Unicode White_Space
 * and hands each piece to Field::parse with that field's bounds. next_after_utc_ms turns
 * milliseconds into a minute range, and first_match walks it by skipping months, days and hours,
 * using civil_from_days and days_from_civil for dates and weekdays.
 */
#include "jobs/cron.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

namespace orvane::cron {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kMinutesPerDay = 1440;
// The last minute whose start is representable in i64 milliseconds.
constexpr int64_t kLastMinute = std::numeric_limits<int64_t>::max() / kMinuteMs;

// Rounds toward negative infinity: floor_div(-1, 60000) is -1 where plain division gives 0, so a
// time just before the epoch lands in minute -1.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The byte length of the Unicode White_Space character at the start of `s`,
// or 0. `s` is UTF-8; the multi-byte sequences below all begin with a lead
// byte, so a match is always a whole character.
size_t space_length(std::string_view s) {
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                     // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                       // U+1680
  // Reads past the end give 0, which would pass the <= 0x8A test; the >= 0x80 test keeps it from
  // matching.
  if (c0 == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) &&
      b(2) >= 0x80) {
    return 3;                                                                     // U+2000-200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                       // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                       // U+3000
  return 0;
}

// The value syntax without bounds: an optional "+", then one or more digits,
// at most 255 however many digits (the accumulator saturates, never wraps).
std::optional<uint8_t> parse_u8(std::string_view text) {
  size_t pos = text.empty() || text.front() != '+' ? 0 : 1;
  if (pos == text.size()) return std::nullopt;
  unsigned value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at 256 keeps a value above 255 however many digits follow: "99999" is refused,
    // "0255" gives 255.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

std::string_view error_text(CronErrorKind kind) {
  using Kind = CronErrorKind;
  switch (kind) {
    case Kind::FieldCount:
      return "cron expression must contain exactly five fields";
    case Kind::InvalidField:
      return "invalid cron field: {}";
    case Kind::TimestampOverflow:
      return "cron timestamp overflow";
  }
  return "cron error";
}

CronResult<uint8_t> parse_value(std::string_view text, uint8_t min, uint8_t max, std::string_view field) {
  const std::optional<uint8_t> value = parse_u8(text);
  // The error names `field`, the whole field text, not the piece: "1-99" in the minute field
  // reports "1-99".
  if (!value || *value < min || *value > max) {
    return err(CronError::with_text(CronErrorKind::InvalidField, std::string(field)));
  }
  return *value;
}

CronResult<Field> Field::parse(std::string_view text, uint8_t min, uint8_t max) {
  Field f;
  f.min_ = min;
  f.max_ = max;
  f.any_ = text == "*";
  const auto invalid = [&] { return err(CronError::with_text(CronErrorKind::InvalidField, std::string(text))); };
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // An empty item, from "1,,2" or a trailing comma, reaches parse_value as empty text and fails.
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::string_view base = item;
    unsigned step = 1;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::optional<uint8_t> s = parse_u8(item.substr(slash + 1));
      if (!s || *s == 0) return invalid();
      step = *s;
    }
    unsigned low = min;
    unsigned high = max;
    if (base != "*") {
      // The range splits at the first dash: "5-" and "-5" fail on an empty piece, and in "1-2-3"
      // the high piece "2-3" fails.
      if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
        ORVANE_ASSIGN(low, parse_value(base.substr(0, dash), min, max, text));
        ORVANE_ASSIGN(high, parse_value(base.substr(dash + 1), min, max, text));
        if (low > high) return invalid();
      } else {
        ORVANE_ASSIGN(low, parse_value(base, min, max, text));
        high = low;  // a step after a single value changes nothing
      }
    }
    for (unsigned v = low; v <= high; v += step) {
      f.allowed_ |= uint64_t{1} << (v - min);
      if (v + step > 255) break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

std::optional<int> Field::next_allowed(int from) const {
  const int start = std::max<int>(from, min_);
  if (start > max_) return std::nullopt;
  // Shifting puts `start` at bit 0, so the trailing zero count is the distance to the next allowed
  // value: for "15,45" from 20 it is 25, giving 45.
  const uint64_t later = allowed_ >> (start - min_);
  if (later == 0) return std::nullopt;
  return start + std::countr_zero(later);
}

CronResult<CronExpression> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of whitespace, leading and trailing ones included, never make empty pieces; multi-byte
    // spaces such as U+00A0 separate too.
    if (const size_t n = space_length(text.substr(pos)); n > 0) {
      pos += n;
      continue;
    }
    const size_t begin = pos;
    while (pos < text.size() && space_length(text.substr(pos)) == 0) ++pos;
    pieces.push_back(text.substr(begin, pos - begin));
  }
  if (pieces.size() != 5) return err(CronError::of(CronError::Kind::FieldCount));
  CronExpression e;
  ORVANE_ASSIGN(e.minute_, Field::parse(pieces[0], 0, 59));
  ORVANE_ASSIGN(e.hour_, Field::parse(pieces[1], 0, 23));
  ORVANE_ASSIGN(e.day_of_month_, Field::parse(pieces[2], 1, 31));
  ORVANE_ASSIGN(e.month_, Field::parse(pieces[3], 1, 12));
  ORVANE_ASSIGN(e.day_of_week_, Field::parse(pieces[4], 0, 6));
  return e;
}

bool CronExpression::day_matches(int month, int day_of_month, int day_of_week) const {
  if (!month_.allows(month)) return false;
  const bool dom = day_of_month_.allows(day_of_month);
  const bool dow = day_of_week_.allows(day_of_week);
  // A "*" day of month leaves the day of week to decide, a "*" day of week leaves the day of
  // month; with both restricted, as in "0 0 13 * 5", the 13th or any Friday matches.
  if (day_of_month_.any()) return day_of_week_.any() || dow;
  return day_of_week_.any() ? dom : (dom || dow);
}

bool CronExpression::matches_utc_ms(int64_t t_ms) const {
  const int64_t minutes = floor_div(t_ms, kMinuteMs);
  const int64_t days = floor_div(minutes, kMinutesPerDay);
  if (days < 0) return false;  // before 1970
  const int64_t of_day = minutes - days * kMinutesPerDay;
  const CivilDate date = civil_from_days(days);
  // Day 0 was a Thursday, so (days + 4) % 7 counts Sunday as 0; days is never negative here.
  return minute_.allows(static_cast<int>(of_day % 60)) && hour_.allows(static_cast<int>(of_day / 60)) &&
         day_matches(date.month, date.day_of_month, static_cast<int>((days + 4) % 7));
}

std::optional<int64_t> CronExpression::first_match(int64_t from, int64_t to) const {
  int64_t m = std::max<int64_t>(from, 0);  // no minute before 1970 matches
  // Every item of a parsed field sets at least its low value, so a parsed minute field allows some
  // minute and the dereference holds.
  const int first_minute = *minute_.next_allowed(0);
  while (m <= to) {
    const int64_t day = m / kMinutesPerDay;
    const CivilDate date = civil_from_days(day);
    if (!month_.allows(date.month)) {
      // On to the first day of the next allowed month.
      const std::optional<int> later = month_.next_allowed(date.month + 1);
      // From a month that is not allowed, the search jumps to the first day of the next allowed
      // month this year, or of the first allowed month next year: from May with "* * * 3 *" it
      // lands on March 1 of the next year.
      const int64_t next_day = later ? days_from_civil(date.year, *later, 1)
                                     : days_from_civil(date.year + 1, *month_.next_allowed(1), 1);
      m = next_day * kMinutesPerDay;
      continue;
    }
    if (day_matches(date.month, date.day_of_month, static_cast<int>((day + 4) % 7))) {
      const int64_t of_day = m - day * kMinutesPerDay;
      const int hour = static_cast<int>(of_day / 60);
      std::optional<int64_t> found;
      if (hour_.allows(hour)) {
        if (const std::optional<int> minute = minute_.next_allowed(static_cast<int>(of_day % 60))) {
          found = day * kMinutesPerDay + hour * 60 + *minute;
        }
      }
      if (!found) {
        // Otherwise the first allowed minute of the next allowed hour today; with no hour left the
        // search moves on to the next midnight.
        if (const std::optional<int> later = hour_.next_allowed(hour + 1)) {
          found = day * kMinutesPerDay + *later * 60 + first_minute;
        }
      }
      // A hit on a matching day is the earliest minute at or after m, so it only has to be checked
      // against `to`.
      if (found) return *found <= to ? found : std::nullopt;
    }
    m = (day + 1) * kMinutesPerDay;
  }
  return std::nullopt;
}

CronResult<int64_t> CronExpression::next_after_utc_ms(int64_t t_ms) const {
  // The first whole minute strictly after t_ms: t_ms 0 and 59999 both give minute 1, and -1 gives
  // minute 0.
  const int64_t first = floor_div(t_ms, kMinuteMs) + 1;
  if (first > kLastMinute) return err(CronError::of(CronError::Kind::TimestampOverflow));
  const int64_t last = first + kSearchMinutes - 1;
  if (const std::optional<int64_t> found = first_match(first, std::min(last, kLastMinute))) {
    return *found * kMinuteMs;
  }
  // Testing minute by minute, the step past the last representable minute
  // fails before the horizon is reached when that minute lies within it.
  if (kLastMinute <= last) return err(CronError::of(CronError::Kind::TimestampOverflow));
  return err(CronError::with_text(CronErrorKind::InvalidField, std::string(kNoMatchText)));
}

// Adding 719468 moves the origin to a March 1 so the leap day ends each year; the count then
// splits into 400-year eras of 146097 days, a year of era and a day of year from March. For day 0:
// era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day_of_month = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

// The same March-based count in reverse: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe
// 135080, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, int month, int day_of_month) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day_of_month - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace orvane::cron
