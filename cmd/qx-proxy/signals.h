#pragma once
// SIGINT and SIGTERM as a value on the completion channel. The first signal posts once;
// later ones change nothing. The watcher's thread ends with the watcher, so a signal that
// arrives while the process winds down never reaches a completion channel that is gone.
#include <thread>

#include "internal/base/worker.h"

namespace qx::command {

class SignalWatcher {
 public:
  // Installs the handlers (and ignores SIGPIPE) and starts the watching thread.
  explicit SignalWatcher(base::Completion& done);
  // Ends the watching thread; `done` is no longer touched. The handlers stay installed.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::thread thread_;
};

}  // namespace qx::command
