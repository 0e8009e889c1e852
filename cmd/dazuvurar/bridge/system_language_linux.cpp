// The reader's language from the locale environment, as a language tag.
#include "cmd/dazuvurar/bridge/bridge.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// "zh_CN.UTF-8@euro" → "zh-CN"; "C" and "POSIX" name no language.
std::string toLanguageTag(std::string_view locale) {
  std::size_t cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  // Tested after the cut, so "C.UTF-8" also counts as no language.
  if (locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string systemLanguage() {
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
    std::string_view list(language);
    // LANGUAGE is a colon-separated list and only its first entry is used: "de:en" gives "de". An
    // entry without a language falls through to the variables below.
    std::string first = toLanguageTag(list.substr(0, list.find(':')));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides even when it names no language: LC_ALL=C hides
    // LANG=de_DE.
    if (value != nullptr && *value != '\0') return toLanguageTag(value);
  }
  return {};
}

}  // namespace

extern "C" char* docsSystemLanguage(void) {
  std::string lang = systemLanguage();
  // The copy comes from strdup and must be released with free; it is an empty string when no
  // language is found.
  return strdup(lang.c_str());
}
