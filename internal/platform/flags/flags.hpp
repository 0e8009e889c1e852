// Command-line flags: "-name value", "-name=value", "--name", boolean forms, a usage listing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::flags {

enum class Outcome {
  ok,     // every flag parsed
  help,   // -h or -help: print the usage listing, exit 0
  error,  // print `message`, a line feed and the usage listing, exit 2
};

struct ParseResult {
  Outcome outcome = Outcome::ok;
  std::string message;  // e.g. "flag provided but not defined: -x"
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned pointers stay valid as long as the set lives.
  std::string* stringFlag(std::string name, std::string def, std::string usage);
  std::int64_t* intFlag(std::string name, std::int64_t def, std::string usage);
  bool* boolFlag(std::string name, bool def, std::string usage);

  // Parses the arguments after the program name. Parsing stops at the first non-flag argument,
  // at "-" or after "--"; the rest is available from args().
  ParseResult parse(const std::vector<std::string>& args);

  // Like parse, but plain arguments may come between and after the flags: they are collected in
  // order into args(), and only "--" ends the flags (what follows it joins args() as it is).
  ParseResult parseInterspersed(const std::vector<std::string>& args);

  // "Usage of PROGRAM:\n" then one entry per flag in name order.
  std::string usage() const;

  bool wasSet(std::string_view name) const;
  const std::vector<std::string>& args() const { return rest_; }

 private:
  enum class Kind { string, integer, boolean };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;  // default as text
    bool defIsZero;
    std::string* s = nullptr;
    std::int64_t* i = nullptr;
    bool* b = nullptr;
    bool set = false;
  };
  ParseResult parseArgs(const std::vector<std::string>& args, bool interspersed);
  Flag* find(std::string_view name);
  Flag& add(std::string name, Kind kind, std::string usage);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<std::int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

// Integer literal with optional sign, 0x/0o/0b prefixes, a leading 0 for octal and underscores
// between digits. Errors: "parse error" or "value out of range".
struct IntParse {
  bool ok = false;
  std::int64_t value = 0;
  std::string error;
};
IntParse parseInt(std::string_view s);

// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
struct BoolParse {
  bool ok = false;
  bool value = false;
};
BoolParse parseBool(std::string_view s);

}  // namespace dz::flags
