/*
 * Sorts a dz::Error into a FailureKind by its kind, then by its errno, and gives each FailureKind
 * its fixed text; none, busy and checkAgain never come out of the sorting, so a caller has to
 * choose them itself.
 */
#include "internal/docupdate/failure.hpp"

namespace docupdate {

std::string_view failureName(FailureKind kind) {
  switch (kind) {
    case FailureKind::none: return "";
    case FailureKind::network: return "network";
    case FailureKind::untrusted: return "untrusted";
    case FailureKind::rejected: return "rejected";
    case FailureKind::expired: return "expired";
    case FailureKind::server: return "server";
    case FailureKind::local: return "local";
    case FailureKind::canceled: return "canceled";
    case FailureKind::busy: return "busy";
    case FailureKind::checkAgain: return "check-again";
    case FailureKind::other: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "other";
}

FailureKind classifyFailure(const dz::Error& err) {
  switch (err.kind()) {
    // Decided before errno is looked at: an unreachable error carrying ECONNREFUSED stays network,
    // not local.
    case dz::ErrorKind::unreachable:
    case dz::ErrorKind::deadline:
    case dz::ErrorKind::stalled:
      return FailureKind::network;
    case dz::ErrorKind::untrusted:
      return FailureKind::untrusted;
    case dz::ErrorKind::invalid:
      return FailureKind::rejected;
    case dz::ErrorKind::badStatus:
      return FailureKind::server;
    case dz::ErrorKind::expired:
      return FailureKind::expired;
    case dz::ErrorKind::canceled:
      return FailureKind::canceled;
    case dz::ErrorKind::notExist:
    case dz::ErrorKind::permission:
      return FailureKind::local;
    // These kinds leave the cause open, so errno decides below: kind other with ENOSPC ends as
    // local, with errno 0 as other.
    case dz::ErrorKind::other:
    case dz::ErrorKind::tooLarge:
    case dz::ErrorKind::serverClosed:
      break;
  }
  // A system call's failure (ENOSPC, EIO, …) belongs to this machine.
  return err.sysErrno() != 0 ? FailureKind::local : FailureKind::other;
}

}  // namespace docupdate
