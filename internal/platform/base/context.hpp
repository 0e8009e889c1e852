// Cancellation contexts: a request's context ends when its client goes away; a child may add a
// deadline. Long operations poll err() between steps.
#pragma once

#include "internal/platform/base/error.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace dz {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  Context();

  // A child that ends when the parent ends or cancel() is called on the child.
  static Context withCancel(const Context& parent);
  // A child that also ends when `timeout` has passed from now.
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and its children) with "context canceled". Later calls do nothing.
  void cancel() const;

  // The error that ended this context or one of its parents: "context canceled" (kind canceled) or
  // "context deadline exceeded" (kind deadline). Empty while it is still live.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The nearest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> deadline() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dz
