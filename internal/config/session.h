#pragma once
// Browser session records, stored as JSON in table "oauthsessions" under `Id` (the value
// of the "session" cookie). Points in time are written as RFC 3339 with up to nine
// fraction digits and the zone offset; a zero time as "0001-01-01T00:00:00Z".
// Key rules as in config.h (always, omit-empty); the JSON form is in json.h.
#include <optional>
#include <string>
#include <vector>

#include "platform/time/time.h"

namespace qx::config {

// The tokens one OAuth2 client obtained for a session.
struct OAuthCredential {
  std::string Provider;       // json "provider" always (the OAuth client's id)
  std::string Client;         // json "client" omit-empty
  std::string Scope;          // json "scope" omit-empty
  std::string AccessToken;    // json "accessToken" omit-empty
  std::string TokenType;      // json "tokenType" omit-empty
  std::string IdentityToken;  // json "identityToken" omit-empty
  double ExpiresIn = 0;       // seconds; json "expiresIn" omitted when 0
  std::string RefreshToken;   // json "refreshToken" omit-empty
  std::string Redirect;       // json "redirect" always
  platform::Time Created;     // json "created" always
  platform::Time Updated;     // json "updated" always
  bool operator==(const OAuthCredential&) const = default;
};

// The ATProto identity, tokens, DPoP key and nonces of a session; every key is always written.
struct ATProtoCredential {
  std::string Handle;           // json "handle"
  std::string Did;              // json "did"
  std::string Issuer;           // json "issuer" (authorization server)
  std::string Pds;              // json "pds" (personal data server address)
  std::string State;            // json "state" (pending authorization's state)
  std::string PkceVerifier;     // json "pkceVerifier"
  std::string DpopPrivateJwk;   // json "dpopPrivateJwk" (private JWK text)
  std::string DpopAuthNonce;    // json "dpopAuthNonce"
  std::string DpopAccessNonce;  // json "dpopAccessNonce"
  std::string AccessToken;      // json "accessToken"
  std::string RefreshToken;     // json "refreshToken"
  platform::Time Expiration;    // json "expiration"
  std::string Redirect;         // json "redirect"
  bool operator==(const ATProtoCredential&) const = default;
};

// One browser session.
struct OAuthSession {
  std::string Id;                                                    // json "id" always
  std::string Host;                                                  // json "host" always (ingress host)
  std::vector<OAuthCredential> OAuthCredentials;                     // json "oauthCredentials" omit-empty
  std::optional<::qx::config::ATProtoCredential> ATProtoCredential;  // json "atprotoCredential" omitted when absent
  platform::Time Created;                                            // json "created" always
  platform::Time Updated;                                            // json "updated" always
  platform::Time Expires;                                            // json "expires" always
  bool operator==(const OAuthSession&) const = default;
};

}  // namespace qx::config
