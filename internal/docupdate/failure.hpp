// Why a control operation failed, in the few kinds a site's page tells its reader apart: the
// name goes out beside the reply (the header X-Tavrin-Docs-Failure, the status operation), the
// reply itself stays as it is.
#pragma once

#include "internal/platform/base/error.hpp"

#include <cstdint>
#include <string_view>

namespace docupdate {

inline constexpr std::string_view failureHeader = "X-Tavrin-Docs-Failure";

enum class FailureKind : std::uint8_t {
  none,
  network,     // the update server could not be reached, or the transfer broke off or timed out
  untrusted,   // the update server's certificate could not be verified
  rejected,    // the release failed its signature or its checks (manifest, size, digest, archive),
               // or is older than one installed here before
  expired,     // the manifest is past its expiry: the server (or a mirror) is not kept up to date
  server,      // the update server answered with an error status (a file it does not have)
  local,       // this machine could not store the release (disk full, no permission)
  canceled,    // the page went away before the operation ended
  busy,        // another control operation runs ("Update in progress")
  checkAgain,  // no valid offer for this install ("Check again")
  other,
};

// The name the page sees: "network", "untrusted", "rejected", "expired", "server", "local", "canceled",
// "busy", "check-again", "other"; "" for none.
std::string_view failureName(FailureKind kind);

// The kind of a failed check or install, from the error's own kind (never from its message).
FailureKind classifyFailure(const dz::Error& err);

}  // namespace docupdate
