#pragma once
// Serving mode: the reverse proxy in front of an application's own API. Every serving API
// becomes
//   - the backend cluster "serving:<id>" (built-in backends, "@" pipes, or the backend as
//     resolved; an unresolvable backend is served by the echo server),
//   - the listener "serving:<id>" on 0.0.0.0:<port> or the serving socket, which strips and
//     sets the mode headers, optionally transcodes JSON to gRPC and checks basic
//     authentication, hands the request to the external processor and routes it to the
//     backend.
//
// Both operations never fail: what cannot be built (or listed) is left out. They keep no
// state and run on the thread of the rebuild that calls them.
#include <functional>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::envoy::xds::modes {
class Reader;
}

namespace qx::envoy::xds::modes::serving {

// The backend cluster of every serving API in id order. Backend resolution runs under
// `ctx` and may wait on outside services; each resolution error goes to the terminal UI
// through `rx.SendToProgram`, once per unresolvable backend and rebuild.
// Each is handed to `emit` as soon as it is built.
void Clusters(const platform::Context& ctx, Reader& rx,
              const std::function<void(::envoy::config::cluster::v3::Cluster&&)>& emit);

// The listener of every serving API in id order.
// Each is handed to `emit` as soon as it is built.
void Listeners(Reader& rx, const std::function<void(::envoy::config::listener::v3::Listener&&)>& emit);

}  // namespace qx::envoy::xds::modes::serving
