#pragma once
// The "auth server" worker: the sign-in server on the "auth" socket of the run directory
// (HTTP/1.1 and cleartext HTTP/2, 200 ms idle time-out). Envoy sends it the sign-in paths
// of every ingress host: "/@{client}/..." for the host's OAuth clients and "/@/..." for
// its ATProto client. Any other path is answered 404 "404 page not found"; a path not in
// clean form is answered 301 to its clean form.
//
// Run follows the worker convention (internal/httpservers/worker.h). Requests run on
// threads of their own; all shared state is in the configuration database.
#include <memory>
#include <string>

#include "internal/base/worker.h"
#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/http/server.h"

namespace platform::http {
class Router;
}

namespace qx::httpservers::auth {

// The ATProto sign-in handlers behind the "/@/..." routes. A route whose handler is
// empty answers 404 "404 page not found".
struct ATProtoHandlers {
  platform::http::Handler signin;
  platform::http::Handler signout;
  platform::http::Handler callback;
  platform::http::Handler refresh;
  platform::http::Handler client_metadata;
  platform::http::Handler jwks;
};

// What the server's routes use; start-up builds it.
struct Options {
  oauth2_handlers::Options oauth2;
  ATProtoHandlers atproto;
};

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options);

// The route table, in this order: "/@{client}/signin", "/signout", "/callback",
// "/refresh", "/token" (OAuth2), then "/@/signin", "/@/signout", "/@/callback",
// "/@/refresh", "/@/client-metadata.json", "/@/jwks.json" (ATProto). Never fails.
platform::Result<std::shared_ptr<platform::http::Router>> router(const Options& options);

}  // namespace qx::httpservers::auth
