// The language endpoint: the site in the native window reads the system language and the reader's
// stored choice from it, and stores a new choice in the language file.
#pragma once

#include "internal/platform/http/http.hpp"

#include <regex>
#include <string>
#include <string_view>

namespace docprefs {

// The one path the endpoint answers; every other path passes through.
inline constexpr std::string_view localePath = "/__tavrin_docs_locale";

// A language tag: a first subtag of 2-8 ASCII letters, then any number of "-" and 1-8 letters or
// digits. Matched against the whole body with std::regex_match.
extern const std::regex languagePattern;

// Wraps `next` with the endpoint over the language file <per-user configuration directory>/
// <dataFolder>/language, `dataFolder` being the product's relative folder ("Tavrin/OfflineDocs").
// Without a configuration directory it returns `next` itself.
dz::http::Handler WithLocale(dz::http::Handler next, std::string systemLanguage, const std::string& dataFolder);

// The endpoint over `languageFile`, reporting `systemLanguage` as the system language.
dz::http::Handler withLocaleFile(dz::http::Handler next, std::string languageFile, std::string systemLanguage);

}  // namespace docprefs
