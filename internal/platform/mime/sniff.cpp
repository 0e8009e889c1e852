// Content sniffing after the WHATWG MIME Sniffing standard's "rules for identifying an unknown MIME
// type", with scriptable types allowed, plus font sniffing and WebAssembly.
#include "internal/platform/mime/mime.hpp"

#include <cstdint>

namespace dz::mime {

namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinaryData(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char at(Bytes d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

// A byte pattern with its mask (0xFF exact, 0xDF ASCII case-insensitive for letters, 0x00 any byte).
struct Masked {
  Bytes pattern;
  Bytes mask;  // empty: every byte exact
  bool skipWhitespace;
  std::string_view type;
};

bool matches(Bytes data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  std::size_t s = 0;
  if (m.skipWhitespace) {
    while (s < data.size() && isWhitespace(at(data, s))) ++s;
  }
  if (data.size() - s < m.pattern.size()) return false;
  for (std::size_t p = 0; p < m.pattern.size(); ++p, ++s) {
    unsigned char mask = m.mask.empty() ? 0xFF : static_cast<unsigned char>(m.mask[p]);
    if ((at(data, s) & mask) != static_cast<unsigned char>(m.pattern[p])) return false;
  }
  return true;
}

// "<TAG" followed by a tag-terminating byte (space or ">"), the tag's letters in any case.
bool matchesHtmlTag(Bytes data, Bytes tag) {
  std::size_t s = 0;
  while (s < data.size() && isWhitespace(at(data, s))) ++s;
  if (data.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p) {
    unsigned char c = at(data, s + p);
    unsigned char t = static_cast<unsigned char>(tag[p]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char term = at(data, s + tag.size());
  return term == ' ' || term == '>';
}

constexpr Bytes htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

using namespace std::string_view_literals;

// Rows after the HTML signatures, in the standard's order of its tables.
const Masked patterns[] = {
    // Scriptable types and PDF.
    {"<?xml"sv, {}, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, {}, false, "application/pdf"},
    // Types that cannot be scripted.
    {"%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {"BM"sv, {}, false, "image/bmp"},
    {"GIF87a"sv, {}, false, "image/gif"},
    {"GIF89a"sv, {}, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    // Audio and video with fixed signatures.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, {}, false, "audio/mpeg"},
    {"OggS\x00"sv, {}, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

const Masked fontsAndArchives[] = {
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {"OTTO"sv, {}, false, "font/otf"},
    {"ttcf"sv, {}, false, "font/collection"},
    {"wOFF"sv, {}, false, "font/woff"},
    {"wOF2"sv, {}, false, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, false, "application/zip"},
    // RAR 1.5 to 4.x, and RAR 5.
    {"Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {"\x00" "asm"sv, {}, false, "application/wasm"},
};

// An ISO base media file whose "ftyp" box names the "mp4" brand, major or compatible.
bool isMp4(Bytes d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{at(d, 0)} << 24) | (std::uint32_t{at(d, 1)} << 16) |
                          (std::uint32_t{at(d, 2)} << 8) | std::uint32_t{at(d, 3)};
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (d.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// Width of the EBML variable-length integer starting at d[i]: its leading zero bits plus one.
std::size_t vintWidth(Bytes d, std::size_t i) {
  unsigned mask = 0x80;
  std::size_t width = 1;
  while (width < 8 && width < d.size() && (at(d, i) & mask) == 0) {
    mask >>= 1;
    ++width;
  }
  return width;
}

// `pattern` somewhere in [offset, end), preceded only by zero bytes.
bool matchesPadded(Bytes d, Bytes pattern, std::size_t offset, std::size_t end) {
  while (offset < end && at(d, offset) == 0) ++offset;
  return end - offset >= pattern.size() && d.substr(offset, pattern.size()) == pattern;
}

// An EBML header whose DocType element (id 0x4282), within the first 38 bytes, is "webm".
bool isWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t iter = 4; iter < d.size() && iter < 38; ++iter) {
    if (iter + 1 < d.size() && at(d, iter) == 0x42 && at(d, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= d.size()) return false;
      iter += vintWidth(d, iter);
      if (iter + 4 >= d.size()) return false;
      // The DocType's data follows its size; it is short, so its end lies within the sniffed bytes.
      if (matchesPadded(d, "webm", iter, d.size())) return true;
    }
  }
  return false;
}

}  // namespace

std::string sniff(std::string_view data) {
  if (data.size() > sniffLength) data = data.substr(0, sniffLength);
  for (Bytes tag : htmlTags) {
    if (matchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : patterns) {
    if (matches(data, m)) return std::string(m.type);
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Masked& m : fontsAndArchives) {
    if (matches(data, m)) return std::string(m.type);
  }
  for (char c : data) {
    if (isBinaryData(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace dz::mime
