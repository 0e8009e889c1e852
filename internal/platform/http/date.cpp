// HTTP dates (RFC 9110 §5.6.7) without the C library's time and locale functions: strptime reads
// day and month names of the process locale (and scans them, which made it the largest user-space
// cost of a 304), gmtime_r and snprintf cost more than the arithmetic below.
#include "internal/platform/http/http.hpp"

#include "internal/platform/base/ascii.hpp"

#include <array>

namespace dz::http {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0 && daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(11017).year == 2000 && civilFromDays(11017).month == 3);

// A cursor over the text; every reader fails the whole parse by returning false.
struct Scanner {
  std::string_view s;

  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `digits` digits, or (minDigits < digits) between minDigits and digits of them.
  bool number(int& out, std::size_t minDigits, std::size_t digits) {
    std::size_t n = 0;
    out = 0;
    while (n < digits && n < s.size() && isDigit(s[n])) out = out * 10 + (s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(n);
    return true;
  }
  // One of `names`, ASCII case-blind; its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (startsWithIgnoreCase(s, names[i])) {
        s.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return number(h, 2, 2) && literal(":") && number(m, 2, 2) && literal(":") && number(sec, 2, 2);
  }
};

std::optional<std::int64_t> toSeconds(int year, int month0, int day, int h, int m, int sec) {
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day));
  return days * 86400 + h * 3600 + m * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"; a day of one digit is taken too.
std::optional<std::int64_t> parseImf(Scanner in) {
  int wday, day, mon, year, h, m, sec;
  if (!in.name(kDays, wday) || !in.literal(", ") || !in.number(day, 1, 2) || !in.literal(" ") ||
      !in.name(kMonths, mon) || !in.literal(" ") || !in.number(year, 4, 4) || !in.literal(" ") ||
      !in.clock(h, m, sec) || !in.literal(" GMT") || !in.s.empty()) {
    return std::nullopt;
  }
  return toSeconds(year, mon, day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx, the others 20xx.
std::optional<std::int64_t> parseRfc850(Scanner in) {
  int wday, day, mon, year, h, m, sec;
  if (!in.name(kLongDays, wday) || !in.literal(", ") || !in.number(day, 2, 2) || !in.literal("-") ||
      !in.name(kMonths, mon) || !in.literal("-") || !in.number(year, 2, 2) || !in.literal(" ") ||
      !in.clock(h, m, sec) || !in.literal(" GMT") || !in.s.empty()) {
    return std::nullopt;
  }
  return toSeconds(year + (year < 69 ? 2000 : 1900), mon, day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(Scanner in) {
  int wday, day, mon, year, h, m, sec;
  if (!in.name(kDays, wday) || !in.literal(" ") || !in.name(kMonths, mon) || !in.literal(" ")) return std::nullopt;
  in.literal(" ");  // a one-digit day is padded with a blank
  if (!in.number(day, 1, 2) || !in.literal(" ") || !in.clock(h, m, sec) || !in.literal(" ") || !in.number(year, 4, 4) || !in.s.empty()) {
    return std::nullopt;
  }
  return toSeconds(year, mon, day, h, m, sec);
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(std::int64_t unixSeconds, char out[kHttpDateSize]) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rem = unixSeconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  auto year = static_cast<unsigned>(c.year < 0 ? 0 : c.year > 9999 ? 9999 : c.year);
  std::string_view wday = kDays[static_cast<std::size_t>(((days % 7) + 11) % 7)];  // 1970-01-01 was a Thursday
  std::string_view mon = kMonths[c.month - 1];
  auto secs = static_cast<unsigned>(rem);
  char* p = out;
  p[0] = wday[0], p[1] = wday[1], p[2] = wday[2], p[3] = ',', p[4] = ' ';
  put2(p + 5, c.day);
  p[7] = ' ', p[8] = mon[0], p[9] = mon[1], p[10] = mon[2], p[11] = ' ';
  put2(p + 12, year / 100);
  put2(p + 14, year % 100);
  p[16] = ' ';
  put2(p + 17, secs / 3600);
  p[19] = ':';
  put2(p + 20, secs / 60 % 60);
  p[22] = ':';
  put2(p + 23, secs % 60);
  p[25] = ' ', p[26] = 'G', p[27] = 'M', p[28] = 'T';
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::string out(kHttpDateSize, '\0');
  formatHttpDate(unixSeconds, out.data());
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
  // The forms differ by the fourth byte: ',' after a short day name, ' ' in asctime, a letter in
  // RFC 850's long day names.
  if (s.size() < 4) return std::nullopt;
  if (s[3] == ',') return parseImf(Scanner{s});
  if (s[3] == ' ') return parseAsctime(Scanner{s});
  return parseRfc850(Scanner{s});
}

}  // namespace dz::http
