/*
 * Assembles the start-up message from the shared xDS constructors and turns it into JSON.
 * Bootstrap depends only on its two socket paths, while BootstrapJson takes them from the
 * process-wide base settings and passes them to it.
 */
#include "internal/envoy/proxy/bootstrap.h"

#include <google/protobuf/util/json_util.h>

#include "internal/base/base.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/applicationlog.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/configsource.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/constructors/overload.h"
#include "platform/base/format.h"

namespace qx::envoy::proxy {

namespace constructors = qx::envoy::xds::constructors;

::envoy::config::bootstrap::v3::Bootstrap Bootstrap(const std::string& admin_socket,
                                                    const std::string& control_socket) {
  // One name ties the parts together: the static cluster carries it, and both discovery sources
  // refer to it. That cluster has to be static, because Envoy must reach the controller before it
  // can discover anything.
  const std::string controller(xds::constructors::kControllerCluster);
  ::envoy::config::bootstrap::v3::Bootstrap b;
  // Envoy sends this id and cluster to the controller with its discovery requests.
  b.mutable_node()->set_id("qx");
  b.mutable_node()->set_cluster(controller);
  *b.mutable_admin()->mutable_address() = xds::constructors::address::Pipe(admin_socket);
  *b.mutable_static_resources()->add_clusters() = xds::constructors::cluster::Controller(controller, control_socket);
  *b.mutable_dynamic_resources()->mutable_cds_config() = xds::constructors::configsource::WithCluster(controller);
  *b.mutable_dynamic_resources()->mutable_lds_config() = xds::constructors::configsource::WithCluster(controller);
  *b.mutable_overload_manager() = xds::constructors::overload::Manager();
  *b.mutable_application_log_config() = xds::constructors::applicationlog::Config();
  return b;
}

platform::Result<std::string> BootstrapJson() {
  std::string json;
  // Default print options add no whitespace, which keeps the document on one line.
  auto status = google::protobuf::util::MessageToJsonString(
      Bootstrap(base::EnvoyAdminSocketName(), base::ControllerSocketName()), &json);
  if (!status.ok()) {
    // The encoder's own message is kept behind a prefix that tells which step failed.
    return platform::Fail(platform::Sprintf("encoding bootstrap: %s", std::string(status.message())),
                          platform::ErrorKind::kInvalidArgument);
  }
  return json;
}

}  // namespace qx::envoy::proxy
