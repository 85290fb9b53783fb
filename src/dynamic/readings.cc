// The readings of JSON values as timestamps, decimals and dates.
#include <arrow/type.h>
#include <arrow/util/decimal.h>
#include <arrow/vendored/datetime.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "dynamic/rows.h"
#include "utils/int128.h"

namespace korvel::dynamic {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the end, where it shifts no other month. Trace for 1970-01-01: y = 1969, era = 4,
  // yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is lowered by 399 first to get the
  // floor: year -1 gives era -1 and yoe 399. Otherwise yoe would be negative before its cast to
  // unsigned.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, or the lookup leaves the table.
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// A cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // min..max ASCII digits.
  bool digits(int min, int max, int64_t* out) {
    // Reading stops after max digits without complaint; a surplus digit is left for the caller's
    // next eat or done to reject. Callers pass at most 9, which keeps v far inside int64_t.
    int64_t v = 0;
    int n = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    *out = v;
    // On failure the cursor may have moved and out is written, so a retry needs a new Cursor.
    return n >= min;
  }
};

struct DateTime {
  int64_t y = 0;
  unsigned mo = 1, d = 1, h = 0, mi = 0, se = 0;
  uint32_t nanos = 0;
};

bool parse_date(Cursor& c, DateTime& dt) {
  int64_t y, m, d;
  bool neg = c.eat('-');
  if (!neg) c.eat('+');
  // Fields need no zero padding: 2024-1-5 reads like 2024-01-05. The limit of nine year digits
  // keeps the later day and second counts inside int64_t.
  if (!c.digits(1, 9, &y) || !c.eat('-') || !c.digits(1, 2, &m) || !c.eat('-') || !c.digits(1, 2, &d)) return false;
  if (neg) y = -y;
  // The month range is tested first because days_in_month indexes a table with it.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return false;
  dt.y = y;
  dt.mo = static_cast<unsigned>(m);
  dt.d = static_cast<unsigned>(d);
  return true;
}

// HH:MM:SS with an optional fraction (a dot and digits; digits past nanoseconds dropped).
bool parse_time(Cursor& c, DateTime& dt) {
  int64_t h, mi, se;
  if (!c.digits(1, 2, &h) || !c.eat(':') || !c.digits(1, 2, &mi) || !c.eat(':') || !c.digits(1, 2, &se)) return false;
  // A leap second such as 23:59:60 is refused.
  if (h > 23 || mi > 59 || se > 59) return false;
  dt.h = static_cast<unsigned>(h);
  dt.mi = static_cast<unsigned>(mi);
  dt.se = static_cast<unsigned>(se);
  if (c.eat('.')) {
    int n = 0;
    uint32_t frac = 0;
    while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (n < 9) {
        frac = frac * 10 + static_cast<uint32_t>(c.s[c.i] - '0');
        ++n;
      }
      ++c.i;
    }
    if (n == 0) return false;
    // Scales a short fraction to nanoseconds: .25 leaves frac = 25 and n = 2, and seven more steps
    // make 250000000.
    for (int k = n; k < 9; ++k) frac *= 10;
    dt.nanos = frac;
  }
  return true;
}

// "Z", or +hh:mm / -hh:mm; seconds east of UTC.
bool parse_offset(Cursor& c, int64_t* secs) {
  if (c.eat('Z') || c.eat('z')) {
    *secs = 0;
    return true;
  }
  int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
  if (!sign) return false;
  int64_t h, m;
  if (!c.digits(2, 2, &h) || !c.eat(':') || !c.digits(2, 2, &m) || h > 23 || m > 59) return false;
  *secs = sign * (h * 3600 + m * 60);
  return true;
}

int64_t local_seconds(const DateTime& dt) {
  return days_from_civil(dt.y, dt.mo, dt.d) * 86400 + dt.h * 3600 + dt.mi * 60 + dt.se;
}

// A fixed offset "+HH:MM", "+HHMM" or "+HH" in seconds east of UTC.
std::optional<int64_t> fixed_offset(std::string_view z) {
  // An empty result is no error yet: to_utc then looks the text up as a zone name.
  if (z.empty() || (z[0] != '+' && z[0] != '-')) return std::nullopt;
  Cursor c{z, 1};
  int64_t h = 0, m = 0;
  if (!c.digits(2, 2, &h)) return std::nullopt;
  if (!c.done()) {
    c.eat(':');
    if (!c.digits(2, 2, &m) || !c.done()) return std::nullopt;
  }
  if (h > 23 || m > 59) return std::nullopt;
  return (z[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// UTC seconds of a wall-clock time in the zone; none for an unknown zone or a time in
// a gap; the earlier instant for a time in an overlap.
std::optional<int64_t> to_utc(int64_t local, const std::string& zone) {
  if (auto off = fixed_offset(zone)) return local - *off;
  namespace date = arrow_vendored::date;
  const date::time_zone* tz = nullptr;
  try {
    // locate_zone throws for a name it does not know; the catch turns that into an empty result,
    // so the value is refused and no exception leaves the reading.
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto lt = date::local_seconds{std::chrono::seconds{local}};
  date::local_info info;
  try {
    info = tz->get_info(lt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  switch (info.result) {
    case date::local_info::unique:
    // In an overlap, first holds the offset in force before the clocks go back. With -4 h before
    // and -5 h after, local 01:30 becomes 05:30 UTC, not 06:30.
    case date::local_info::ambiguous: return local - info.first.offset.count();
    case date::local_info::nonexistent: return std::nullopt;
  }
  return std::nullopt;
}

// Nanos count forward from s even before 1970, so dropping digits rounds toward the earlier
// instant: s = -1 with n = 999999999 gives -1000 + 999 = -1 in milliseconds.
std::optional<int64_t> scale_instant(int64_t s, uint32_t n, arrow::TimeUnit::type unit) {
  Int128 v;
  switch (unit) {
    case arrow::TimeUnit::SECOND: v = s; break;
    case arrow::TimeUnit::MILLI: v = static_cast<Int128>(s) * 1000 + n / 1000000; break;
    case arrow::TimeUnit::MICRO: v = static_cast<Int128>(s) * 1000000 + n / 1000; break;
    case arrow::TimeUnit::NANO: v = static_cast<Int128>(s) * 1000000000 + n; break;
    default: return std::nullopt;
  }
  // The 128-bit product cannot overflow, so the range is tested on the true value. Nanoseconds run
  // out about 292 years either side of 1970.
  if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The display text of a JSON number as the decimal reading sees it.
std::string number_text(const Json& v) {
  // This test must come first: is_number_integer is also true for unsigned numbers, and those
  // above INT64_MAX would not survive the int64_t branch.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  double a = std::fabs(d);
  char buf[400];
  // to_chars gives the shortest text that reads back to the same double, so 0.1 stays "0.1".
  // Outside this range the text has an exponent, which decimal_unscaled refuses.
  if (d == 0.0 || (a >= 1e-5 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // A whole double keeps one fraction digit: 5.0 becomes "5.0" and so needs a decimal scale of
    // at least 1.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<int64_t> timestamp_value(const Json& value, const arrow::DataType& type) {
  const auto& ts = static_cast<const arrow::TimestampType&>(type);
  // An integer is taken as a count already in the type's unit; neither the unit nor the zone
  // changes it.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();

  // 1. RFC 3339 with an offset: the instant it names.
  {
    // An offset in the text decides the instant, and the type's zone is not consulted.
    // 2024-01-01T00:00:00+02:00 is 1704067200 - 7200 = 1704060000 seconds.
    Cursor c{text};
    DateTime dt;
    int64_t off = 0;
    if (parse_date(c, dt) && (c.eat('T') || c.eat('t') || c.eat(' ')) && parse_time(c, dt) &&
        parse_offset(c, &off) && c.done())
      return scale_instant(local_seconds(dt) - off, dt.nanos, ts.unit());
  }
  // 2.-4. Wall-clock patterns, in UTC or in the type's zone.
  DateTime dt;
  bool ok = false;
  for (char sep : {'T', ' '}) {
    Cursor c{text};
    // Each attempt starts from a fresh cursor and DateTime, since a failed parse may leave both
    // half advanced.
    dt = DateTime{};
    if (parse_date(c, dt) && c.eat(sep) && parse_time(c, dt) && c.done()) {
      ok = true;
      break;
    }
  }
  if (!ok) {
    Cursor c{text};
    dt = DateTime{};
    // A bare date means midnight, as the time fields keep their zero defaults.
    ok = parse_date(c, dt) && c.done();
  }
  if (!ok) return std::nullopt;
  int64_t local = local_seconds(dt);
  int64_t utc = local;
  if (!ts.timezone().empty()) {
    auto u = to_utc(local, ts.timezone());
    if (!u) return std::nullopt;
    utc = *u;
  }
  return scale_instant(utc, dt.nanos, ts.unit());
}

// Builds the digit string of value * 10^scale, with no rounding. "-12.5" at scale 2 splits into
// "12" and "5", is padded to "1250" and returns -1250.
std::optional<arrow::Decimal256> decimal_unscaled(const Json& value, uint8_t precision, int8_t scale,
                                                  int digit_cap) {
  std::string text;
  if (value.is_number()) {
    text = number_text(value);
  } else if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    text = std::string(s);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  bool negative = false;
  if (t[0] == '-') {
    negative = true;
    t.remove_prefix(1);
  } else if (t[0] == '+') {
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  if (t.find_first_of("eE") != std::string_view::npos) return std::nullopt;
  auto dot = t.find('.');
  std::string_view int_part = t.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(int_part) || !all_digits(frac_part) || (int_part.empty() && frac_part.empty())) return std::nullopt;
  // Surplus fraction digits are refused even when they are zeros: "1.500" does not read at scale
  // 2. Refusing a negative scale also keeps the padding length below from wrapping.
  if (scale < 0 || static_cast<int>(frac_part.size()) > scale) return std::nullopt;
  std::string digits(int_part);
  digits += frac_part;
  digits.append(static_cast<size_t>(scale) - frac_part.size(), '0');
  // The cap counts leading zeros, the precision test below does not: "0007" at scale 2 has 6
  // digits, 3 of them significant.
  if (static_cast<int>(digits.size()) > digit_cap) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  size_t significant = first == std::string::npos ? 0 : digits.size() - first;
  if (significant > precision) return std::nullopt;
  std::string_view sig = first == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(first);
  auto parsed = arrow::Decimal256::FromString(sig);
  if (!parsed.ok()) return std::nullopt;
  arrow::Decimal256 out = *parsed;
  if (negative) out.Negate();
  return out;
}

std::optional<int32_t> date_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  Cursor c{value.get_ref<const std::string&>()};
  DateTime dt;
  if (!parse_date(c, dt) || !c.done()) return std::nullopt;
  int64_t days = days_from_civil(dt.y, dt.mo, dt.d);
  // Nine-digit years reach far more days than int32_t holds, so the range is tested before
  // narrowing.
  if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(days);
}

}  // namespace korvel::dynamic
