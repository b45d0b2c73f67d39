#pragma once
// Google Cloud service-account access tokens: a service-account JSON key and scopes are
// turned into an OAuth2 access token by the JWT-bearer grant (an RS256 assertion signed
// with the key, posted to the key's "token_uri").
//
// Blocking: one HTTPS request per call on the caller's thread, bounded by a time limit;
// nothing is cached. Any thread (not a reactor thread).
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qx::auth::serviceaccount {

// The access token. Errors: a key that cannot be read (kInvalidArgument), the transport's
// error, "oauth2: cannot fetch token: <status>..." for a refused grant, "no token" when the
// answer holds none.
platform::Result<std::string> GoogleCloudAccessToken(std::string_view service_account_json,
                                                     const std::vector<std::string>& scopes);

}  // namespace qx::auth::serviceaccount
