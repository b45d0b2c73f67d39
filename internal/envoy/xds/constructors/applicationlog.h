#pragma once
// The format of Envoy's own log lines.
#include "envoy/config/bootstrap/v3/bootstrap.pb.h"

namespace qx::envoy::xds::constructors::applicationlog {

// Text format "%T.%e %L %v": time of day, milliseconds, short level, message.
::envoy::config::bootstrap::v3::ApplicationLogConfig Config();

}  // namespace qx::envoy::xds::constructors::applicationlog
