#pragma once
// Envoy's access-log service on the controller socket
// ("/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs"): HTTP log entries of
// a stream are logged at debug level under the stream's log name; other entries at error
// level. The stream is answered with one empty response when the peer ends it. No
// generated listener calls it.
//
// Threads: the handler runs on the HTTP server's thread of its stream; it keeps only the
// stream's log name.
namespace platform::http {
class Router;
}

namespace qx::envoy::accesslog {

// Registers the StreamAccessLogs handler on `router`; called once by the controller.
void Install(platform::http::Router& router);

}  // namespace qx::envoy::accesslog
