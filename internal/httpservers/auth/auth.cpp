#include "internal/httpservers/auth/auth.h"

#include <chrono>
#include <mutex>

#include "internal/base/base.h"
#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"
#include "internal/httpservers/worker.h"
#include "platform/http/router.h"

namespace qx::httpservers::auth {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

struct ATProtoSlot {
  std::mutex mu;
  ATProtoHandlers handlers;
};
ATProtoSlot& ATProto() {
  static ATProtoSlot slot;
  return slot;
}

// Serves through the ATProto handler that `pick` selects, or answers 404 while none is set.
Handler ATProtoRoute(Handler ATProtoHandlers::*pick) {
  return [pick](Request& r, ResponseWriter& w) {
    Handler h;
    {
      std::lock_guard lock(ATProto().mu);
      h = ATProto().handlers.*pick;
    }
    if (!h) return platform::http::WriteError(w, "404 page not found", 404);
    h(r, w);
  };
}

}  // namespace

platform::Result<std::shared_ptr<platform::http::Router>> router() {
  namespace oauth2 = oauth2_handlers;
  auto r = std::make_shared<platform::http::Router>();
  r->Handle("/@{client}/signin", oauth2::SigninHandler);
  r->Handle("/@{client}/signout", oauth2::SignoutHandler);
  r->Handle("/@{client}/callback", oauth2::CallbackHandler);
  r->Handle("/@{client}/refresh", oauth2::RefreshHandler);
  r->Handle("/@{client}/token", oauth2::TokenHandler);
  r->Handle("/@/signin", ATProtoRoute(&ATProtoHandlers::signin));
  r->Handle("/@/signout", ATProtoRoute(&ATProtoHandlers::signout));
  r->Handle("/@/callback", ATProtoRoute(&ATProtoHandlers::callback));
  r->Handle("/@/refresh", ATProtoRoute(&ATProtoHandlers::refresh));
  r->Handle("/@/client-metadata.json", ATProtoRoute(&ATProtoHandlers::client_metadata));
  r->Handle("/@/jwks.json", ATProtoRoute(&ATProtoHandlers::jwks));
  return r;
}

void SetATProtoHandlers(ATProtoHandlers handlers) {
  std::lock_guard lock(ATProto().mu);
  ATProto().handlers = std::move(handlers);
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
  return RunServer(done, wg, name, base::WebSocketName(), [](platform::http::Reactor& reactor) {
    auto routes = *router();
    platform::http::ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(kIdleTimeoutMillis);
    return std::make_unique<platform::http::Server>(
        reactor, [routes](Request& r, ResponseWriter& w) { routes->Serve(r, w); }, options);
  });
}

}  // namespace qx::httpservers::auth
