#pragma once
// The xDS server: Envoy's cluster and listener discovery streams (state of the world, two
// separate gRPC streams, no aggregation), fed from the configuration database.
//
// The server holds the cluster set and the listener set, each with its own version ("1"
// after Init, one higher for every newer set a stream sends). Update reads the stored
// configuration in one read-only transaction (closed before anything is built), builds both
// sets from it, encodes each once, and publishes them without waiting: each stream, when Envoy has acknowledged (or
// rejected) what it holds, sends the newest set it has not yet sent; a stream whose peer
// has gone stops waiting. A listener set is sent only after the cluster set built with it
// has gone out on a cluster stream (or while no cluster stream is open), so Envoy learns
// of clusters before the listeners that name them.
//
// Threads: Init, Update, the version reads and the stream handlers may run on any thread
// (stream handlers run on the HTTP server's thread for their exchange and block there).
// Update blocks only while it reads the database.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {
class Router;
}
namespace qx::envoy::xds::modes {
class Reader;
}

namespace qx::envoy::xds {

inline constexpr std::string_view kStreamClustersPath =
    "/envoy.service.cluster.v3.ClusterDiscoveryService/StreamClusters";
inline constexpr std::string_view kStreamListenersPath =
    "/envoy.service.listener.v3.ListenerDiscoveryService/StreamListeners";

// Opens the read-only view that one rebuild reads both sets through; `label` names it
// ("xds read configuration"). A failure aborts that rebuild.
using ReaderFactory = std::function<platform::Result<std::unique_ptr<xds::modes::Reader>>(const platform::Context&,
                                                                                          std::string_view label)>;

// Process-wide: one discovery state per running qx; every update and stream shares it.
// Builds the first cluster and listener sets (version 1 each) and the handler.
platform::Status Init();

// Registers the two discovery streams on `router`. `after_response` runs after every
// discovery response, on the stream's thread (start-up has the terminal UI reload its
// screens); it may be empty.
void Install(platform::http::Router& router, std::function<void()> after_response);

// Rebuilds both sets and publishes them to the streams; returns without waiting for any
// stream. Nothing happens when `ctx` has ended (before or during the build) or before
// Init. Build failures are logged ("Error making clusters %s", "Error making listeners %s").
void Update(const platform::Context& ctx);

// The versions of the sets last sent (or made by Init); 0 before Init.
uint64_t ClustersVersion();
uint64_t ListenersVersion();

// How the last completed rebuild (Init or Update) went: the time of each step and the
// size of each set. The same figures go to the debug log ("xds rebuild ...").
struct RebuildTimes {
  std::chrono::nanoseconds read{0}, clusters{0}, listeners{0}, encode{0}, total{0};
  size_t cluster_count = 0, listener_count = 0, cluster_bytes = 0, listener_bytes = 0;
};
RebuildTimes LastRebuildTimes();

}  // namespace qx::envoy::xds
