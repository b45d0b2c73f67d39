/*
 * Packs a connection limit into the typed config of a single resource monitor, the form in which
 * Envoy takes monitor extensions.
 */
#include "internal/envoy/xds/constructors/overload.h"

#include "envoy/extensions/resource_monitors/downstream_connections/v3/downstream_connections.pb.h"
#include "internal/encoders/any/any.h"

namespace qx::envoy::xds::constructors::overload {

::envoy::config::overload::v3::OverloadManager Manager() {
  ::envoy::extensions::resource_monitors::downstream_connections::v3::DownstreamConnectionsConfig limit;
  // Counted across the whole Envoy process, not per listener: with 1000 connections open, the next
  // is refused.
  limit.set_max_active_downstream_connections(1000);
  ::envoy::config::overload::v3::OverloadManager m;
  auto* monitor = m.add_resource_monitors();
  monitor->set_name("envoy.resource_monitors.global_downstream_max_connections");
  *monitor->mutable_typed_config() = encoders::any::MustWrap(limit);
  return m;
}

}  // namespace qx::envoy::xds::constructors::overload
