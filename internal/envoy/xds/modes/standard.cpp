#include "internal/envoy/xds/modes/standard.h"

#include <string>

#include "internal/base/base.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/accesslog.h"
#include "internal/envoy/xds/constructors/names.h"

namespace qx::envoy::modes {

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
  auto log = any::Wrap(constructors::accesslog::FileAccessLog(base::AccessLogFileName(), std::string(log_mode)));
  if (!log) return std::unexpected(log.error());
  AccessLog entry;
  entry.set_name(std::string(log_name));
  *entry.mutable_typed_config() = std::move(*log);
  return entry;
}

platform::Result<HttpConnectionManager> ConnectionManager(std::vector<HttpFilter> filters, RouteConfiguration routes,
                                                          const AccessLog& log) {
  HttpConnectionManager hcm;
  hcm.set_stat_prefix("http");
  *hcm.mutable_route_config() = std::move(routes);
  hcm.mutable_http_filters()->Reserve(static_cast<int>(filters.size()));
  for (auto& f : filters) *hcm.add_http_filters() = std::move(f);
  *hcm.add_access_log() = log;
  // Present but empty: no CIDR range and no unix socket makes a caller internal.
  hcm.mutable_internal_address_config();
  return hcm;
}

platform::Result<HttpConnectionManager> ConnectionManager(std::vector<HttpFilter> filters, RouteConfiguration routes,
                                                          std::string_view log_name, std::string_view log_mode) {
  auto log = MakeAccessLog(log_name, log_mode);
  if (!log) return std::unexpected(log.error());
  return ConnectionManager(std::move(filters), std::move(routes), *log);
}

platform::Result<Listener> StandardListener(std::string_view name, ::envoy::config::core::v3::Address address,
                                            const HttpConnectionManager& manager) {
  auto typed = any::Wrap(manager);
  if (!typed) return std::unexpected(typed.error());
  Listener listener;
  listener.set_name(std::string(name));
  *listener.mutable_address() = std::move(address);
  listener.mutable_enable_reuse_port()->set_value(false);
  auto* filter = listener.add_filter_chains()->add_filters();
  filter->set_name(std::string(constructors::kHttpConnectionManagerFilter));
  *filter->mutable_typed_config() = std::move(*typed);
  return listener;
}

}  // namespace qx::envoy::modes
