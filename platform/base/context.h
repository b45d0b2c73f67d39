#pragma once
// Context: a cancellation signal with an optional deadline, shared by value and
// passed down call chains (Go's context.Context). Children end when their parent ends.
// Thread-safe. Blocking code checks Done() between steps or waits with WaitFor();
// asynchronous code registers a callback with OnDone().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/error.h"

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that never ends.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  // A child that also ends at the deadline (with a kDeadline error).
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);

  bool Done() const;
  // Why the context ended: kCancelled ("context canceled") or kDeadline
  // ("context deadline exceeded"); nullopt while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // The returned handle unregisters on destruction; `fn` may run on any thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends the context it came from; safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace platform
