#pragma once
// The file access log every listener writes to. Pure functions, safe from any thread.
#include <string>

#include "envoy/extensions/access_loggers/file/v3/file.pb.h"

namespace qx::envoy::xds::constructors::accesslog {

// The line format: the mode word in upper case ("CALLING", "RETRIER", "SERVING",
// "INGRESS"), then the twelve fields, each after one space, then "\n".
std::string Format(const std::string& mode);

// A file access log at `path` whose inline text format is Format(mode).
::envoy::extensions::access_loggers::file::v3::FileAccessLog FileAccessLog(const std::string& path,
                                                                           const std::string& mode);

}  // namespace qx::envoy::xds::constructors::accesslog
