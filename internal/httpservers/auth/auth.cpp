#include "internal/httpservers/auth/auth.h"

#include <chrono>

#include "internal/base/base.h"
#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"
#include "internal/httpservers/worker.h"
#include "platform/http/router.h"

namespace qx::httpservers::auth {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// Serves through `h`, or answers 404 when there is none.
Handler ATProtoRoute(Handler h) {
  if (h) return h;
  return [](Request&, ResponseWriter& w) { platform::http::WriteError(w, "404 page not found", 404); };
}

}  // namespace

platform::Result<std::shared_ptr<platform::http::Router>> router(const Options& options) {
  namespace oauth2 = oauth2_handlers;
  auto r = std::make_shared<platform::http::Router>();
  r->Handle("/@{client}/signin", oauth2::SigninHandler);
  r->Handle("/@{client}/signout", oauth2::SignoutHandler);
  r->Handle("/@{client}/callback",
            [o = options.oauth2](Request& r, ResponseWriter& w) { oauth2::CallbackHandler(o, r, w); });
  r->Handle("/@{client}/refresh",
            [o = options.oauth2](Request& r, ResponseWriter& w) { oauth2::RefreshHandler(o, r, w); });
  r->Handle("/@{client}/token", oauth2::TokenHandler);
  r->Handle("/@/signin", ATProtoRoute(options.atproto.signin));
  r->Handle("/@/signout", ATProtoRoute(options.atproto.signout));
  r->Handle("/@/callback", ATProtoRoute(options.atproto.callback));
  r->Handle("/@/refresh", ATProtoRoute(options.atproto.refresh));
  r->Handle("/@/client-metadata.json", ATProtoRoute(options.atproto.client_metadata));
  r->Handle("/@/jwks.json", ATProtoRoute(options.atproto.jwks));
  return r;
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options) {
  return RunServer(done, wg, name, base::WebSocketName(),
                   [options = std::move(options)](platform::http::Reactor& reactor) {
                     auto routes = *router(options);
                     platform::http::ServerOptions options;
                     options.idle_timeout = kIdleTimeout;
                     return std::make_unique<platform::http::Server>(
                         reactor, [routes](Request& r, ResponseWriter& w) { routes->Serve(r, w); }, options);
                   });
}

}  // namespace qx::httpservers::auth
