#include "internal/base/worker.h"

#include <openssl/crypto.h>

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace qx::base {

WorkerScope::WorkerScope(Completion& done, platform::WaitGroup& wg, std::string name)
    : done_(done), wg_(wg), name_(std::move(name)) {
  platform::SetThreadName(name_);
  platform::log::Debugf("Starting %s", name_);
}

WorkerScope::~WorkerScope() {
  // OpenSSL's state for this thread (its random generators) goes before the worker counts
  // as done: the process may exit at once, before the thread's own end would free it.
  OPENSSL_thread_stop();
  if (post_) done_.Post(std::move(outcome_));
  platform::log::Debugf("Stopped %s", name_);
  wg_.Done();
}

}  // namespace qx::base
