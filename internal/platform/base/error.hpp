// Errors as values: every fallible call returns Result<T>, tested at the call site.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace dz {

// Coarse classification that callers branch on; the message is what users read.
enum class ErrorKind {
  other,
  notExist,      // ENOENT and friends
  permission,    // EACCES, EPERM
  canceled,      // the request's context was cancelled
  deadline,      // a deadline passed
  tooLarge,      // a size limit was passed
  serverClosed,  // the HTTP server was shut down or closed
  stalled,       // a transfer received nothing for longer than its stall limit
  unreachable,   // a peer could not be reached: its name, the connection, or the connection broke
  untrusted,     // a peer's TLS certificate could not be verified
  invalid,       // data failed a check of its form, size, digest or signature
  badStatus,     // a server answered with a status other than the one the request needs
  expired,       // data that is valid only until a time that has passed
};

class Error {
 public:
  Error() = default;
  // The kind is required so that Error is not constructible from a string alone, which keeps
  // Result<std::string> unambiguous; failure() makes a plain one.
  Error(std::string message, ErrorKind kind, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), sysErrno_(sysErrno) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The errno behind the error (0 when none); kept when the error is wrapped.
  int sysErrno() const { return sysErrno_; }

  // A new error whose message is prefix + ": " + this message, keeping kind and errno.
  Error wrap(std::string_view prefix) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  int sysErrno_ = 0;
};

// An error with only a message.
inline Error failure(std::string message) { return Error(std::move(message), ErrorKind::other); }

// An error of data that failed a check (kind invalid).
inline Error invalidData(std::string message) { return Error(std::move(message), ErrorKind::invalid); }

// The text of an errno value in lower case, e.g. "no such file or directory".
std::string errnoText(int err);

// The text of a getaddrinfo error code as the C locale has it, e.g. "Temporary failure in name
// resolution".
std::string lookupErrorText(int eaiCode);

// Kind that matches an errno value.
ErrorKind kindOfErrno(int err);

// "op path: reason", e.g. "stat /x: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int err);

// "op: reason" for calls without a path.
Error sysError(std::string_view op, int err);

// Called by boost::system::result::value() when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace dz
