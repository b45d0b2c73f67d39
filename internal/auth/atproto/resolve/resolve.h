#pragma once
// ATProto identity resolution: a handle to its DID (DNS TXT "_atproto.<handle>", then
// "https://<handle>/.well-known/atproto-did"), and a DID to its PDS address (the DID
// document from the PLC directory or a "did:web" host, entry "#atproto_pds").
//
// Blocking: each call waits on DNS and HTTPS on the caller's thread (never a reactor
// thread); every HTTPS request is bounded by the settings' time limit and the context. No
// state besides the process-wide settings; any thread.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::auth::atproto::resolve {

// Process-wide: every resolution of the process uses the same directory, DNS servers and
// limits. Tests point them at loopback peers (testing.h; the HTTPS CA and host mapping are
// platform/curl's test overrides).
struct Settings {
  std::string plc_directory = "https://plc.directory";  // the DID is appended as the path
  // DNS servers as "a.b.c.d:port" (IPv4); empty uses the system resolver's.
  std::vector<std::string> nameservers;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // each HTTPS request
  size_t max_body_bytes = 1 << 20;                               // a longer answer fails
};

// The DID of a handle. Fails with ParseHandle's error, with "unable to resolve handle", or
// with the transport's error (kNetwork, kDeadline, kCancelled). The DID from DNS is used
// as written; the one from HTTPS must pass ParseDID. The context bounds the HTTPS step.
platform::Result<std::string> Handle(const platform::Context& ctx, std::string_view handle);

// The PDS address of a DID ("did:plc:" or "did:web:"), as written in its document. Fails
// with "did was not a supported did type" (no request made), "could not find identity in
// plc registry" (a status other than 200), a JSON decoding error, "could not find
// atproto_pds service in identity services", or the transport's error.
platform::Result<std::string> Service(const platform::Context& ctx, std::string_view did);

// The TXT records of `name`, each record's strings joined, in the order returned. Bounded
// by the resolver's own time-outs (a few seconds).
platform::Result<std::vector<std::string>> LookupTXT(std::string_view name);

}  // namespace qx::auth::atproto::resolve
