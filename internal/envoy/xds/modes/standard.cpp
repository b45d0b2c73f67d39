/*
 * Builds an Envoy listener from the inside out: filters and an access-log entry are wrapped first,
 * ConnectionManager sets them around a route configuration, and StandardListener encodes the
 * finished manager into a single filter chain. Each typed_config is made by any::Wrap, and its
 * error goes back to the caller before the surrounding message is filled in. Since
 * StandardListener takes a snapshot of the manager, DropHeadersWithUnderscores and other changes
 * to it must come first. Only the result held by Common outlives a call.
 */
#include "internal/envoy/xds/modes/standard.h"

#include <string>

#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "internal/base/base.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/accesslog.h"
#include "internal/envoy/xds/constructors/ext_proc.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"

namespace qx::envoy::xds::modes {

namespace any = qx::encoders::any;

platform::Result<HttpFilter> Filter(std::string_view name, const google::protobuf::Message& config) {
  auto wrapped = any::Wrap(config);
  if (!wrapped) return std::unexpected(wrapped.error());
  HttpFilter filter;
  filter.set_name(std::string(name));
  *filter.mutable_typed_config() = std::move(*wrapped);
  return filter;
}

platform::Result<AccessLog> MakeAccessLog(std::string_view log_name, std::string_view log_mode) {
  auto log = any::Wrap(xds::constructors::accesslog::FileAccessLog(base::AccessLogFileName(), std::string(log_mode)));
  if (!log) return std::unexpected(log.error());
  AccessLog entry;
  entry.set_name(std::string(log_name));
  *entry.mutable_typed_config() = std::move(*log);
  return entry;
}

const platform::Result<CommonFilters>& Common() {
  // The lambda runs on the first call only, and other threads calling at that moment wait for it.
  // The outcome is kept either way, so an error is returned by every later call and is not
  // retried. The object is never deleted, which keeps the returned reference valid while other
  // statics are destroyed at exit.
  static const auto* const filters = new platform::Result<CommonFilters>([]() -> platform::Result<CommonFilters> {
    auto remove = Filter(xds::constructors::kHeaderMutationFilter,
                         xds::constructors::header::RemoveHeaders({"proxy-mode", "proxy-api"}));
    if (!remove) return std::unexpected(remove.error());
    auto ext_proc = Filter(xds::constructors::kExtProcFilter,
                           xds::constructors::ext_proc::Config(std::string(xds::constructors::kControllerCluster)));
    if (!ext_proc) return std::unexpected(ext_proc.error());
    auto router = Filter(xds::constructors::kRouterFilter, ::envoy::extensions::filters::http::router::v3::Router());
    if (!router) return std::unexpected(router.error());
    return CommonFilters{std::move(*remove), std::move(*ext_proc), std::move(*router)};
  }());
  return *filters;
}

HttpConnectionManager ConnectionManager(std::vector<HttpFilter> filters, RouteConfiguration routes,
                                        const AccessLog& log) {
  HttpConnectionManager hcm;
  hcm.set_stat_prefix("http");
  *hcm.mutable_route_config() = std::move(routes);
  hcm.mutable_http_filters()->Reserve(static_cast<int>(filters.size()));
  // The order is kept because Envoy runs request filters in it; the router ends the chain and has
  // to be the last element. The vector belongs to this function, so its elements can be moved out,
  // while `log` is the caller's and is copied.
  for (auto& f : filters) *hcm.add_http_filters() = std::move(f);
  *hcm.add_access_log() = log;
  // Present but empty: no CIDR range and no unix socket makes a caller internal.
  hcm.mutable_internal_address_config();
  hcm.mutable_use_remote_address()->set_value(true);
  return hcm;
}

void DropHeadersWithUnderscores(HttpConnectionManager& manager) {
  // The mutable accessor creates the options when they are absent, and other protocol options
  // already set on the manager stay as they are.
  manager.mutable_common_http_protocol_options()->set_headers_with_underscores_action(
      ::envoy::config::core::v3::HttpProtocolOptions::DROP_HEADER);
}

platform::Result<Listener> StandardListener(std::string_view name, ::envoy::config::core::v3::Address address,
                                            const HttpConnectionManager& manager) {
  auto typed = any::Wrap(manager);
  if (!typed) return std::unexpected(typed.error());
  Listener listener;
  listener.set_name(std::string(name));
  *listener.mutable_address() = std::move(address);
  // The field is a wrapper message, so an explicit false differs from leaving it unset, which
  // Envoy reads as true.
  listener.mutable_enable_reuse_port()->set_value(false);
  auto* filter = listener.add_filter_chains()->add_filters();
  filter->set_name(std::string(xds::constructors::kHttpConnectionManagerFilter));
  *filter->mutable_typed_config() = std::move(*typed);
  return listener;
}

}  // namespace qx::envoy::xds::modes
