#pragma once
// Calling mode: the forward proxy. Every calling API becomes
//   - the loop-back cluster ".calling:<id>" (HTTP/2 on the API's calling socket),
//   - the target cluster "calling:<id>" (unless the target is "@"),
//   - the retrier listener "retrier:<id>" on 127.0.0.1:<port> or the retrier socket, which
//     resends retriable 4xx answers up to 5 times to the loop-back cluster,
//   - the calling listener "calling:<id>" on the calling socket, which strips and sets the
//     mode headers, optionally checks a JWT, hands the request to the external processor
//     and routes it to the target,
// plus one cluster per stored ATProto PDS ("calling:@<host>") and per JWKS address
// ("auth:jwks:<host>").
//
// Both operations never fail: what cannot be built (or listed) is left out. They keep no
// state and run on the thread of the rebuild that calls them.
#include <functional>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "platform/base/context.h"

namespace qx::envoy::xds::modes {
class Reader;
}

namespace qx::envoy::xds::modes::calling {

// The loop-back and target clusters of every calling API in id order, then the PDS
// clusters, then the JWKS clusters (each group in order of the address text).
// Each is handed to `emit` as soon as it is built.
void Clusters(const platform::Context& ctx, Reader& rx,
              const std::function<void(::envoy::config::cluster::v3::Cluster&&)>& emit);

// For every calling API in id order: its retrier listener, then its calling listener.
// Each is handed to `emit` as soon as it is built.
void Listeners(Reader& rx, const std::function<void(::envoy::config::listener::v3::Listener&&)>& emit);

}  // namespace qx::envoy::xds::modes::calling
