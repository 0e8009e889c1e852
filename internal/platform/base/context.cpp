/*
 * Keeps contexts as a chain of shared states from child to parent, so that an ending is never
 * pushed to children but found when err() walks up the chain.
 */
#include "internal/platform/base/context.hpp"

#include <atomic>

namespace dz {

struct Context::State {
  // Owning the parent keeps the chain alive after the caller drops its context.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> cancelled{false};
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = Clock::now() + timeout;
  return Context(std::move(s));
}

void Context::cancel() const { state_->cancelled.store(true, std::memory_order_release); }

std::optional<Error> Context::err() const {
  std::optional<Clock::time_point> now;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Tested before the deadline, so a state that is both cancelled and expired reports the
    // cancellation.
    if (s->cancelled.load(std::memory_order_acquire)) {
      return Error("context canceled", ErrorKind::canceled);
    }
    if (s->deadline) {
      // One clock reading serves the whole chain, taken only if a deadline exists.
      if (!now) now = Clock::now();
      if (*now >= *s->deadline) return Error("context deadline exceeded", ErrorKind::deadline);
    }
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

}  // namespace dz
