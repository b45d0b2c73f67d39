#pragma once
// Process-wide runner state shared by the runner thread, its stop routine and the callers
// of Kickstart, RotateLogs and Pid. Every field is guarded by `mu`.
#include <sys/types.h>

#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace qx::envoy::proxy::detail {

struct State {
  std::mutex mu;
  pid_t pid = 0;         // the Envoy last started; 0 before the first start
  bool alive = false;    // `pid` has not been reaped yet, so signals reach that Envoy
  bool running = false;  // from Run until stop
  // Set while the runner waits for an executable; the stop routine closes it.
  std::shared_ptr<platform::Chan<bool>> kickstart;
  // A Kickstart came while the runner had no Envoy but was not waiting yet: it is kept
  // for the runner's next wait.
  bool kickstart_pending = false;
  // Ends the runner's waits (the pause before a restart) when it stops.
  platform::CancelFunc cancel_waits;
};

State& GetState();

// Moves an "envoy" waiting in LocalQXTempDir into LocalBinDir and writes "setcap.sh".
platform::Status updateOurEnvoy();

}  // namespace qx::envoy::proxy::detail
