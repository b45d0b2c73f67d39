#pragma once
// Tests only: the ATProto network on loopback. One python3 process serves HTTPS for every
// name given (a test CA signs a certificate for them; each name's port 443 is mapped to
// it through platform::curl's test overrides) and answers DNS TXT queries; the identity
// resolver is pointed at it (PLC directory "https://plc.test"). Routes, TXT records and
// the client's public key are set with Configure; Log returns the requests received, with
// DPoP proofs and client assertions already verified by jwcrypto.
//
// Process-wide overrides are reset on destruction; one Peers per test at a time.
#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/testsupport/tempdir.h"

namespace qx::auth::atproto::testing {

class Peers {
 public:
  explicit Peers(std::vector<std::string> names);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Empty when the peer is up; otherwise why not.
  const std::string& failure() const { return failure_; }
  // {"routes": {"host /path": {"responses": [...]}}, "dns": {...}, "client_jwk": {...}}
  platform::Status Configure(const nlohmann::json& config);
  // The requests received since the last Configure.
  nlohmann::json Log();

 private:
  platform::testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.str();
  std::string failure_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int dns_port_ = 0;
};

// A compact JWS checked by jwcrypto: {"header": ..., "claims": ...} or {"error": ...}.
// With `public_jwk` empty the header's own "jwk" is used.
nlohmann::json VerifyJws(const std::string& token, const std::string& public_jwk = "");

}  // namespace qx::auth::atproto::testing
