#pragma once
// The "honeypot server" worker: the backend of ingress hosts whose backend is
// "internal:honeypot", on the "honeypot" socket of the run directory (HTTP/1.1 and
// cleartext HTTP/2). Every request, whatever its method and path, blocks its caller: the
// caller's address (the last X-Forwarded-For entry, which Envoy appends) is stored as a
// Block record, committed, and then the configuration is pushed to Envoy. The answer is
// always 404: "bye", or "not found" when the request carries no well-formed IP address.
// Header values are never logged.
//
// Run follows the worker convention (internal/httpservers/worker.h). Requests run on
// threads of their own; the block takes the database writer only for the save.
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/worker.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace platform::http {
class Headers;
}

namespace qx::httpservers::honeypot {

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name);

// The caller's address: the last entry of X-Forwarded-For (all its lines read as one
// comma-separated list, blanks around entries removed), in canonical form. None when it is
// absent or not a well-formed IPv4 or IPv6 address.
std::optional<std::string> CallerAddress(const platform::http::Headers& header);

// Stores the Block for `address` (prefix length 32 for IPv4, 128 for IPv6) in a write
// transaction labelled "block bad ingress caller", commits it, then pushes the new
// configuration. The save's or the transaction's error is returned; nothing is pushed then.
platform::Status immediatelyBlock(const std::string& address, std::string_view host, std::string_view path);

}  // namespace qx::httpservers::honeypot
