#include "internal/platform/flags/flags.hpp"

#include "internal/platform/base/ascii.hpp"
#include "internal/platform/text/text.hpp"

#include <limits>

namespace dz::flags {

namespace {

// Underscores may only separate digits, or follow a base prefix; s is without its sign.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

IntParse parseError() { return {false, 0, "parse error"}; }
IntParse rangeError() { return {false, 0, "value out of range"}; }

}  // namespace

IntParse parseInt(std::string_view s) {
  if (s.empty()) return parseError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError();
  const std::string_view unsignedText = s;

  unsigned base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? asciiLower(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Digits accumulate as an unsigned 64-bit value; the int64 range is checked after the syntax.
  constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      d = static_cast<unsigned>(asciiLower(c) - 'a') + 10;
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    if (n > (maxU64 - d) / base) return rangeError();
    n = n * base + d;
  }
  if (underscores && !underscoresOk(unsignedText)) return parseError();
  // One more on the negative side of int64.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1u : 0u);
  if (n > limit) return rangeError();
  IntParse r;
  r.ok = true;
  // Two's complement negation also covers the most negative value.
  r.value = neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return r;
}

BoolParse parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return {true, true};
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return {true, false};
  }
  return {false, false};
}

FlagSet::Flag& FlagSet::add(std::string name, Kind kind, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->kind = kind;
  flag->usage = std::move(usage);
  // Defining a name again replaces the earlier flag; its storage stays valid.
  auto& slot = flags_[std::move(name)];
  slot = std::move(flag);
  return *slot;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

std::string* FlagSet::stringFlag(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), Kind::string, std::move(usage));
  f.defIsZero = def.empty();
  f.defText = def;
  f.s = strings_.emplace_back(std::make_unique<std::string>(std::move(def))).get();
  return f.s;
}

std::int64_t* FlagSet::intFlag(std::string name, std::int64_t def, std::string usage) {
  Flag& f = add(std::move(name), Kind::integer, std::move(usage));
  f.defIsZero = def == 0;
  f.defText = std::to_string(def);
  f.i = ints_.emplace_back(std::make_unique<std::int64_t>(def)).get();
  return f.i;
}

bool* FlagSet::boolFlag(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), Kind::boolean, std::move(usage));
  f.defIsZero = !def;
  f.defText = def ? "true" : "false";
  f.b = bools_.emplace_back(std::make_unique<bool>(def)).get();
  return f.b;
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) { return parseArgs(args, false); }

ParseResult FlagSet::parseInterspersed(const std::vector<std::string>& args) { return parseArgs(args, true); }

ParseResult FlagSet::parseArgs(const std::vector<std::string>& args, bool interspersed) {
  const auto fail = [](std::string message) { return ParseResult{Outcome::error, std::move(message)}; };
  std::size_t next = 0;
  std::vector<std::string> plain;  // arguments passed over between the flags
  // The plain arguments, then whatever follows the flags or the point where parsing stopped.
  const auto stop = [&](ParseResult r) {
    rest_ = std::move(plain);
    rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return r;
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') {  // a plain argument or "-" alone
      if (!interspersed) break;
      plain.push_back(arg);
      ++next;
      continue;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return stop(fail("bad flag syntax: " + arg));
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return stop({Outcome::help, {}});
      return stop(fail("flag provided but not defined: -" + std::string(name)));
    }

    if (flag->kind == Kind::boolean) {
      // A boolean flag takes a value only after "=", so "-open false" leaves "false" as an argument.
      bool v = true;
      if (hasValue) {
        const BoolParse b = parseBool(value);
        if (!b.ok) {
          return stop(fail("invalid boolean value " + text::quote(value) + " for -" + flag->name +
                           ": parse error"));
        }
        v = b.value;
      }
      *flag->b = v;
    } else {
      if (!hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
      }
      if (!hasValue) return stop(fail("flag needs an argument: -" + flag->name));
      if (flag->kind == Kind::string) {
        *flag->s = std::string(value);
      } else {
        const IntParse n = parseInt(value);
        if (!n.ok) {
          return stop(fail("invalid value " + text::quote(value) + " for flag -" + flag->name + ": " + n.error));
        }
        *flag->i = n.value;
      }
    }
    flag->set = true;
  }
  return stop({Outcome::ok, {}});
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out.append("  -").append(name);
    if (flag->kind == Kind::string) out.append(" string");
    if (flag->kind == Kind::integer) out.append(" int");
    out.append("\n    \t").append(flag->usage);
    if (!flag->defIsZero) {
      out.append(" (default ")
          .append(flag->kind == Kind::string ? text::quote(flag->defText) : flag->defText)
          .append(")");
    }
    out.push_back('\n');
  }
  return out;
}

bool FlagSet::wasSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

}  // namespace dz::flags
