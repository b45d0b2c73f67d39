/*
 * Builds the bootstrap message that sets the line format of Envoy's own log as a text pattern.
 */
#include "internal/envoy/xds/constructors/applicationlog.h"

namespace qx::envoy::xds::constructors::applicationlog {

::envoy::config::bootstrap::v3::ApplicationLogConfig Config() {
  ::envoy::config::bootstrap::v3::ApplicationLogConfig c;
  c.mutable_log_format()->set_text_format("%T.%e %L %v");
  return c;
}

}  // namespace qx::envoy::xds::constructors::applicationlog
