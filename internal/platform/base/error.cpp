#include "internal/platform/base/error.hpp"

#include "internal/platform/base/ascii.hpp"

#include <locale.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dz {

Error Error::wrap(std::string_view prefix) const {
  std::string m;
  m.reserve(prefix.size() + 2 + message_.size());
  m.append(prefix).append(": ").append(message_);
  return Error(std::move(m), kind_, sysErrno_);
}

std::string errnoText(int err) {
  // strerror and strerror_r translate through the process locale (a window build sets it from the
  // environment); strerrordesc_np gives glibc's untranslated English text.
  const char* s = strerrordesc_np(err);
  std::string text = s != nullptr ? std::string(s) : "unknown error " + std::to_string(err);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

std::string lookupErrorText(int eaiCode) {
  // gai_strerror translates through the calling thread's locale, so this thread reads it in "C".
  const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return ::gai_strerror(eaiCode);
  const locale_t old = ::uselocale(c);
  std::string text = ::gai_strerror(eaiCode);
  ::uselocale(old);
  ::freelocale(c);
  return text;
}

ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::notExist;
    case EACCES:
    case EPERM:
      return ErrorKind::permission;
    default:
      return ErrorKind::other;
  }
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(m), kindOfErrno(err), err);
}

Error sysError(std::string_view op, int err) {
  std::string m;
  m.append(op).append(": ").append(errnoText(err));
  return Error(std::move(m), kindOfErrno(err), err);
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace dz
