#include "internal/base/worker.h"

#include "platform/base/log.h"

namespace qx::base {

WorkerScope::WorkerScope(Completion& done, platform::WaitGroup& wg, std::string name)
    : done_(done), wg_(wg), name_(std::move(name)) {
  platform::log::Debugf("Starting %s", name_);
}

WorkerScope::~WorkerScope() {
  if (post_) done_.Post(std::move(outcome_));
  platform::log::Debugf("Stopped %s", name_);
  wg_.Done();
}

}  // namespace qx::base
