#pragma once
// The "cluster observer" worker: follows Nomad's allocation event stream and, 2 seconds
// after the last of a burst of allocation events, runs the update start-up hands it (the
// rebuild of Envoy's configuration, which resolves every Nomad backend again).
//
// It departs from the worker convention in one way: it never posts on the completion
// channel, so its end (Nomad unreachable, a line that is not JSON, a read failure) never
// stops QX. A stream that Nomad ends normally is reopened 15 seconds later.
//
// Threads: the main routine runs on a thread of its own in the wait group (it blocks in
// libcurl while the stream is open); the stop routine and each debounced update run on
// threads of their own outside it. A debounced update still pending when the observer
// ends still runs.
#include <chrono>
#include <functional>
#include <string>

#include "internal/base/worker.h"
#include "platform/base/sync.h"

namespace qx::system::cluster {

// What the observer is handed; start-up binds the update and keeps the waits (tests
// shorten them).
struct Options {
  std::function<void()> update;
  std::chrono::milliseconds first_wait{1000};       // before the first request
  std::chrono::milliseconds debounce{2000};         // after the last event
  std::chrono::milliseconds reconnect_wait{15000};  // after Nomad ends a stream
};

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options);

}  // namespace qx::system::cluster
