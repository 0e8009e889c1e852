/*
 * Turns strings and durations into text for users and checks strings for valid UTF-8. Quoting and
 * the check both walk the input with decodeUtf8 and advance by the length of each rune; quoting
 * escapes an invalid byte and goes on behind it, while the check stops at the first one. The
 * helpers append to a string owned by their caller, and nothing is kept between calls.
 */
#include "internal/platform/text/text.hpp"

#include "internal/platform/base/hex.hpp"
#include "internal/platform/base/utf8.hpp"

#include <cstdint>

namespace dz::text {

namespace {

struct Range {
  char32_t lo, hi;
};

// Code points outside ASCII that are not printable: control and format characters, private use,
// noncharacters, separators other than the ASCII space, and wholly unassigned planes. A compact
// approximation of the Unicode categories C* and Z*; sorted for binary search.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x08e2, 0x08e2},   {0x1680, 0x1680},
    {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},
    {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},
    {0xfff0, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x40000, 0xe00ff},
    {0xe01f0, 0x10ffff},
};

bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  // Noncharacters at the end of every plane.
  if ((cp & 0xfffe) == 0xfffe) return false;
  // Half-open search over [lo, hi), which works because the ranges are sorted and do not overlap.
  // U+00AD is compared with entries 12, 6 and 3, moving left each time, and is found at entry 1.
  std::size_t lo = 0, hi = std::size(kNonPrintable);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cp > kNonPrintable[mid].hi) {
      lo = mid + 1;
    } else if (cp < kNonPrintable[mid].lo) {
      hi = mid;
    } else {
      return false;
    }
  }
  return true;
}

// Writes the highest digit first and pads with zeros: 0xa0 with four digits gives 00a0. Bits above
// the requested digits are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(dz::kHexDigits[(v >> shift) & 0xf]);
}

// Digits of v with `prec` of them after a decimal point, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  // Digits come off the low end, so the first zeros met are the trailing zeros of the fraction.
  // 1520000 with prec 6 skips four zeros, collects "52" and leaves v at 1, which gives "1.52".
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    v /= 10;
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
  }
  out.append(std::to_string(v));
  if (!frac.empty()) out.append(".").append(frac);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const dz::Utf8Rune r = dz::decodeUtf8(s, i);
    // Only one byte is consumed, so the bytes behind it are decoded afresh and a truncated
    // sequence yields one escape per byte.
    if (!r.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const std::string_view bytes = s.substr(i, r.len);
    i += r.len;
    // Each case continues the outer loop, so a character with a short escape never reaches the
    // printable test.
    switch (r.cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (printable(r.cp)) {
      out.append(bytes);
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      out.append("\\x");
      appendHex(out, r.cp, 2);
    } else if (r.cp < 0x10000) {
      out.append("\\u");
      appendHex(out, r.cp, 4);
    } else {
      out.append("\\U");
      appendHex(out, r.cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned magnitude, so that the most negative value has one too.
  const std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (n < 0) out.push_back('-');
  constexpr std::uint64_t us = 1000, ms = 1000 * us, sec = 1000 * ms;
  if (u < us) {
    out.append(std::to_string(u)).append("ns");
  } else if (u < ms) {
    appendFixed(out, u, 3);
    out.append("\u00b5s");
  } else if (u < sec) {
    appendFixed(out, u, 6);
    out.append("ms");
  } else {
    const std::uint64_t totalSec = u / sec;
    const std::uint64_t hours = totalSec / 3600, minutes = totalSec / 60 % 60;
    if (hours > 0) out.append(std::to_string(hours)).append("h");
    // Minutes are written even when zero once there are hours, so 3600 seconds read "1h0m0s".
    if (totalSec >= 60) out.append(std::to_string(minutes)).append("m");
    // The remainder below one minute keeps its nanoseconds: 3723.5 s leaves 3500000000, printed as
    // "3.5" after "1h2m".
    appendFixed(out, u % (60 * sec), 9);
    out.append("s");
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const dz::Utf8Rune r = dz::decodeUtf8(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace dz::text
