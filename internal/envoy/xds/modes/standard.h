#pragma once
// The shape every listener of the three modes shares: one filter chain with one HTTP
// connection manager ("http" stats, inline routes, one file access-log entry, an internal
// address configuration that counts no caller as internal, the connection's peer as the
// caller). Pure functions, any thread.
#include <string_view>
#include <vector>

#include "envoy/config/accesslog/v3/accesslog.pb.h"
#include "envoy/config/core/v3/address.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "platform/base/error.h"

namespace google::protobuf {
class Message;
}

namespace qx::envoy::xds::modes {

using HttpConnectionManager = ::envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using HttpFilter = ::envoy::extensions::filters::network::http_connection_manager::v3::HttpFilter;
using Listener = ::envoy::config::listener::v3::Listener;
using RouteConfiguration = ::envoy::config::route::v3::RouteConfiguration;

// An HTTP filter named `name` whose typed_config is the Any of `config`; fails when the
// configuration cannot be encoded.
platform::Result<HttpFilter> Filter(std::string_view name, const google::protobuf::Message& config);

// The access-log entry named `log_name` writing the access-log file in the format of
// `log_mode`; made once per rebuild and shared by that mode's listeners.
using AccessLog = ::envoy::config::accesslog::v3::AccessLog;
platform::Result<AccessLog> MakeAccessLog(std::string_view log_name, std::string_view log_mode);

// The fixed filters the modes' listeners share, made once per process: the removal of the
// mode headers a caller might send ("proxy-mode", "proxy-api"), the external processor on
// the controller cluster, and the router.
struct CommonFilters {
  HttpFilter remove_mode_headers;
  HttpFilter ext_proc;
  HttpFilter router;
};
const platform::Result<CommonFilters>& Common();

// The standard connection manager: `filters` in order, `routes` inline, and `log`. The
// caller is the connection's peer (`use_remote_address`, no trusted hops): the address the
// processors see as "source.address" is never taken from X-Forwarded-For, which any caller
// can write. Behind another listener that peer is the hop itself (a unix socket, or
// loopback).
HttpConnectionManager ConnectionManager(std::vector<HttpFilter> filters, RouteConfiguration routes,
                                        const AccessLog& log);

// Drops every request header whose name holds "_" before any filter sees it: applications
// that read headers as CGI variables take "user_handle" for "user-handle", past the removal
// of the identity headers.
void DropHeadersWithUnderscores(HttpConnectionManager& manager);

// The standard listener named `name` on `address` carrying `manager`; reuse-port off.
platform::Result<Listener> StandardListener(std::string_view name, ::envoy::config::core::v3::Address address,
                                            const HttpConnectionManager& manager);

}  // namespace qx::envoy::xds::modes
