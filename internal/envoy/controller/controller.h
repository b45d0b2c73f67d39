#pragma once
// The "envoy controller" worker: the gRPC server on the "control" socket of the run
// directory through which Envoy reaches QX (its cluster ".builtin:controller"). It serves
// the discovery streams, external processing, authorization, rate limiting and access
// logging. Every other path answers 404 "not found". Cleartext HTTP/2 only; a connection with no open stream
// for 200 ms is closed, while open streams are never cut for silence.
//
// Run follows the worker convention: it returns the stop channel at once; the server runs
// on a thread of its own in the wait group and posts its result on the completion channel
// (the server-closed error after a stop, or the failure to listen). A failure to build
// the first configuration is fatal: "could not initialize xds: %s", exit status 1.
#include <functional>
#include <string>

#include "internal/base/worker.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "platform/base/sync.h"

namespace qx::envoy::controller {

// What the services reach beyond the databases and the process-wide discovery state;
// start-up builds it.
struct Options {
  // Renews expired ATProto tokens for the calling processor (the sign-in handlers').
  ext_proc::TokenRefresher token_refresher;
  // Runs after every discovery response, on the stream's thread; may be empty.
  std::function<void()> after_discovery_response;
};

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options);

}  // namespace qx::envoy::controller
