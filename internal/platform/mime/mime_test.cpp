/*
 * Tests the extension table and sniff() against fixed expectations. The table tests begin with the
 * built-ins, go on to a temporary file read through addFile(), and end with the machine's real
 * type files, where only results that hold on any machine are asserted. The sniffing tests pass
 * byte strings and compare the returned type, near misses included, and then approach the 512-byte
 * limit from both sides.
 */
#include "internal/platform/mime/mime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace dz::mime {
namespace {

using namespace std::string_literals;

TEST(TypeTable, BuiltinEntries) {
  const TypeTable t;
  // Holds every built-in entry, so a change to that table has to be made here too. The last rows
  // cover mixed case, an unknown extension, the empty string and a missing dot; lookup() does not
  // add the dot as add() does.
  const std::pair<const char*, const char*> cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Png", "image/png"},
      {".unknownext", ""},
      {"", ""},
      {"html", ""},  // the dot is part of the extension
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(t.lookup(ext), type) << ext;
}

// Gives each test its own type file, which starts empty and is removed afterwards even when an
// expectation failed.
class TypeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be an array and not a pointer to a literal, since mkstemp() writes the final name into
    // it.
    char tmpl[] = "/tmp/dz_mime_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Just the name is kept: write() and addFile() each open the file by path.
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test reads it. Each call replaces the earlier content.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_;
};

TEST_F(TypeFile, ExtendsAndOverridesBuiltins) {
  write(
      "# comment line html\n"
      "application/javascript\t\tjs mjs\n"
      "text/markdown md   MARKDOWN # trailing comment\n"
      "text/x-c; charset=us-ascii c\n"
      "application/x-nothing\n"
      "  image/x-test   tst\r\n"
      "text/vtt vtt");  // no final newline
  TypeTable t;
  t.addFile(path_);
  // The file's type replaces the built-in text/javascript and gets no charset, as it does not
  // begin with "text/".
  EXPECT_EQ(t.lookup(".js"), "application/javascript");
  EXPECT_EQ(t.lookup(".mjs"), "application/javascript");
  EXPECT_EQ(t.lookup(".md"), "text/markdown; charset=utf-8");
  // The file spells this extension in capitals; add() lowers it, so the lower-case lookup finds
  // it.
  EXPECT_EQ(t.lookup(".markdown"), "text/markdown; charset=utf-8");
  // This line is indented and ends in CRLF. Were '\r' not taken as a space, the key would be
  // ".tst\r" and the lookup would fail.
  EXPECT_EQ(t.lookup(".tst"), "image/x-test");
  // Comes from the last line, which has no newline to end it.
  EXPECT_EQ(t.lookup(".vtt"), "text/vtt; charset=utf-8");
  EXPECT_EQ(t.lookup(".html"), "text/html; charset=utf-8");  // untouched built-in
  // The word follows a "#", so it must not be read as an extension of text/markdown.
  EXPECT_EQ(t.lookup(".comment"), "");
  EXPECT_EQ(t.lookup(".nothing"), "");
}

TEST_F(TypeFile, MissingFileAddsNothing) {
  TypeTable t;
  t.addFile(path_ + ".missing");
  // The built-in type is still there, so a failed open leaves the table as it was.
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
}

TEST(SystemTypes, BuiltInsAndTheSystemFiles) {
  // The files differ from machine to machine, so no exact type is expected. A file may replace the
  // type of .html but cannot empty it, because add() ignores empty types.
  const TypeTable t = systemTypes();
  EXPECT_EQ(t.lookup(".PNG"), t.lookup(".png"));
  EXPECT_FALSE(t.lookup(".html").empty());
  EXPECT_EQ(t.lookup(".no-such-extension-here"), "");
}

// `data` is a std::string since many samples hold NUL bytes.
struct SniffCase {
  std::string data;
  const char* type;
};

TEST(Sniff, Signatures) {
  const std::string png = "\x89PNG\r\n\x1a\n"s + std::string(8, '\0');
  // Places "LP" at offset 34, behind 34 zero bytes.
  const std::string eot = std::string(34, '\0') + "LP" + std::string(10, '\x01');
  // The literal is split before "ftyp" because "f" is a hex digit and would be read as part of
  // \x18. The first four bytes give a length of 24: 4 + 4 + 4 + 4 + 8. The brand that makes this
  // an MP4 is "mp42" at offset 20, not the leading "isom".
  const std::string mp4 = "\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00" "isommp42"s + std::string(8, '\0');
  // The matroska row below shares the first eleven bytes, so the two samples differ from the
  // length byte and the name onwards.
  const std::string webm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s + std::string(8, '\0');
  // Literals with the `s` suffix keep their NUL bytes; one without it ends at the first NUL, so
  // "BM\x10\x00" arrives as three bytes. A new row whose NUL matters needs the suffix.
  const SniffCase cases[] = {
      // HTML, after optional whitespace, with a tag-terminating byte, in any case.
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {" \t\r\n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HEAD ", "text/html; charset=utf-8"},
      {"<script>", "text/html; charset=utf-8"},
      {"<iframe ", "text/html; charset=utf-8"},
      {"<h1>Title", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<html", "text/plain; charset=utf-8"},    // ends before it
      {"<a", "text/plain; charset=utf-8"},
      {"<!---->", "text/plain; charset=utf-8"},
      {"\x0b<html>", "application/octet-stream"},  // VT is no whitespace byte here
      {"\x0c<html>", "text/html; charset=utf-8"},  // FF is
      // XML, PDF, PostScript.
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // no whitespace skipped for PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"\xef\xbb\xbf<html>", "text/plain; charset=utf-8"},  // the BOM comes before the tag
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x10\x00", "image/bmp"},
      {"GIF87a\x01\x00", "image/gif"},
      {"GIF89a\x01\x00", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {png, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      // Audio and video.
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"FORM\x10\x00\x00\x00" "AIFFCOMM"s, "audio/aiff"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"ID3\x04\x00", "audio/mpeg"},
      {mp4, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00" "isom"s, "application/octet-stream"},  // no mp4 brand
      {webm, "video/webm"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska"s + std::string(8, '\0'), "application/octet-stream"},
      // Fonts.
      {eot, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives and WebAssembly.
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Text or binary.
      {"", "text/plain; charset=utf-8"},
      {"plain text\r\n\twith tabs\x1b[0m and é", "text/plain; charset=utf-8"},
      {"a\x00b"s, "application/octet-stream"},
      {"a\x1f", "application/octet-stream"},
  };
  // PrintToString() escapes unprintable bytes, so a failing sample can be told from the message.
  for (const auto& c : cases) EXPECT_EQ(sniff(c.data), c.type) << ::testing::PrintToString(c.data);
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // The NUL is at index 512, just past the part examined, so the data counts as text.
  EXPECT_EQ(sniff(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
  // One "a" fewer moves the NUL to index 511, the last byte examined, and the result turns binary.
  EXPECT_EQ(sniff(std::string(511, 'a') + '\0'), "application/octet-stream");
  // The tag fills indexes 507 to 509 and is seen whole.
  EXPECT_EQ(sniff(std::string(507, ' ') + "<b>"), "text/html; charset=utf-8");
  // The ">" falls on index 512 and is cut off; "<b" without a terminating byte is no tag, so plain
  // text remains.
  EXPECT_EQ(sniff(std::string(510, ' ') + "<b>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace dz::mime
