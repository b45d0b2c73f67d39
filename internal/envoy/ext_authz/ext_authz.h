#pragma once
// Envoy's external authorization service on the controller socket
// ("/envoy.service.auth.v3.Authorization/Check"). Every request is allowed; the request
// is logged at debug level. No generated listener calls it: it answers only an Envoy
// configuration that names the controller cluster for authorization.
//
// Threads: the handler runs on the HTTP server's thread of its call; no shared state.
namespace platform::http {
class Router;
}

namespace qx::envoy::ext_authz {

// Registers the Check handler on `router`; called once when the controller builds it.
void Install(platform::http::Router& router);

}  // namespace qx::envoy::ext_authz
