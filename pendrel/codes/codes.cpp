/*
 * Turns a numeric gRPC status into its name through a table indexed by the code itself.
 */
#include "pendrel/codes/codes.h"

#include <array>

namespace pendrel::codes {

std::string Name(Code code) {
  // Entry order must follow the constants' values: index 5 is NotFound.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code < kNames.size() ? kNames[code] : "Unknown";
}

}  // namespace pendrel::codes
