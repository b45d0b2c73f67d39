#pragma once
// The worker convention shared by every long-running part of QX.
//
// A worker is started with the completion channel, the wait group and its display name,
// and returns its stop channel at once. Its body runs as a member of the wait group, logs
// "Starting %s" and "Stopped %s", and posts its final result (an error, or none) on the
// completion channel as its last step. The first value posted stops the whole process.
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace qx::base {

// A worker's final result: an error, or none.
using Outcome = std::optional<platform::Error>;

// Holds 10 values. Posting never blocks: once the first value has been taken, surplus
// posts beyond the free room are dropped, so no worker waits at its end.
class Completion {
 public:
  static constexpr size_t kCapacity = 10;
  Completion() : chan_(kCapacity) {}
  void Post(Outcome outcome) { chan_.TrySend(std::move(outcome)); }
  // Waits for the first value.
  Outcome WaitFirst() { return chan_.Recv().value_or(std::nullopt); }
  platform::Chan<Outcome>& chan() { return chan_; }

 private:
  platform::Chan<Outcome> chan_;
};

// A stop channel: sending true asks the worker to stop. Room for 1 value (0 for the
// heartbeat, whose sender waits for the loop to take it).
using StopChannel = std::shared_ptr<platform::Chan<bool>>;
inline StopChannel MakeStopChannel(size_t capacity = 1) { return std::make_shared<platform::Chan<bool>>(capacity); }

// Owned by a worker body that Run added to the wait group (wg.Add(1)) before starting it.
// When destroyed it posts
// the outcome, logs "Stopped %s" and leaves the wait group: the last steps on every way
// out of the body.
class WorkerScope {
 public:
  WorkerScope(Completion& done, platform::WaitGroup& wg, std::string name);
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
  void SetOutcome(Outcome outcome) { outcome_ = std::move(outcome); }
  // The cluster observer posts nothing.
  void SkipPost() { post_ = false; }

 private:
  Completion& done_;
  platform::WaitGroup& wg_;
  std::string name_;
  Outcome outcome_;
  bool post_ = true;
};

}  // namespace qx::base
