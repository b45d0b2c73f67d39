#pragma once
// Ingress mode: the TLS gateway. Every stored ingress host becomes
//   - the cluster "ingress:<id>" to its backend (built-in sockets, a resolved socket or
//     address; the echo socket when the backend cannot be resolved),
//   - the virtual host "ingress:<id>" in the route configuration "ingress:route", which
//     sends sign-in paths ("/@...") to ".builtin:auth", ACME challenges to ".builtin:acme"
//     and everything else to the host's cluster; unknown names get "ingress: invalid" (404),
// shared by the listeners "ingress:https" (TLS, the stored certificates by SNI) and
// "ingress:http" on the HTTPS and HTTP ports. A host without a usable certificate is left
// out of the TLS context (warned once per process, naming the host); without any there
// is no HTTPS listener. Blocked addresses are denied by an RBAC
// filter; identity headers a caller might forge are removed before the external processor.
//
// Both operations never fail: what cannot be built (or listed) is left out. They keep no
// state beyond the hosts already warned about, and run on the thread of the rebuild that
// calls them.
#include <functional>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "platform/base/context.h"

namespace qx::envoy::xds::modes {
class Reader;
}

namespace qx::envoy::xds::modes::ingress {

// "ingress:<id>" for every host in id order, then ".builtin:acme" and ".builtin:auth"
// when there is at least one host. `ctx` bounds backend resolution.
// Each is handed to `emit` as soon as it is built.
void Clusters(const platform::Context& ctx, Reader& rx,
              const std::function<void(::envoy::config::cluster::v3::Cluster&&)>& emit);

// "ingress:https" (when a host has a certificate) and "ingress:http", or nothing when
// there is no host.
// Each is handed to `emit` as soon as it is built.
void Listeners(Reader& rx, const std::function<void(::envoy::config::listener::v3::Listener&&)>& emit);

}  // namespace qx::envoy::xds::modes::ingress
