/*
 * Publishes the SQL tracer's pages over HTTP. Run hands RunServer a factory that builds a router,
 * lets Routes fill it and wraps it in a server. A request then goes from the router to a Page
 * handler, which fetches the tracer, renders with it and sends the result through WritePage.
 */
#include "internal/httpservers/trace/trace.h"

#include <chrono>

#include "internal/base/base.h"
#include "internal/httpservers/worker.h"
#include "internal/storage/storage.h"
#include "pendrel/pendrel.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "sqlite/sqlstats/tracer.h"

namespace qx::httpservers::trace {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

void WritePage(ResponseWriter& w, const sqlite::sqlstats::HttpPage& page) {
  if (!page.content_type.empty()) w.Header().Set("Content-Type", page.content_type);
  w.WriteHeader(page.status);
  (void)w.Write(page.body);
}

// A page of the process's tracer; without one (storage not set up) the page is absent.
template <class Render>
platform::http::Handler Page(Render render) {
  return [render](Request& r, ResponseWriter& w) {
    // Looked up on each request, not when the routes are built, so Routes may run before storage
    // has a tracer.
    const sqlite::sqlstats::Tracer* tracer = storage::GetTracer();
    if (!tracer) return platform::http::WriteError(w, "404 page not found", 404);
    WritePage(w, render(*tracer, r));
  };
}

}  // namespace

void Routes(platform::http::Router& router) {
  router.Handle("/trace", Page([](const sqlite::sqlstats::Tracer& t, Request& r) { return t.Handle(r.raw_query); }));
  router.Handle("/conns", Page([](const sqlite::sqlstats::Tracer& t, Request&) { return t.HandleConns(); }));
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
  return RunServer(done, wg, name, base::WebTraceSocketName(), [](platform::http::Reactor& reactor) {
    // Shared ownership, because the handler below captures the router and uses it long after this
    // factory has returned.
    auto router = std::make_shared<platform::http::Router>();
    Routes(*router);
    platform::http::ServerOptions options;
    options.idle_timeout = kIdleTimeout;
    return pendrel::NewServer(
        reactor, [router](Request& r, ResponseWriter& w) { router->Serve(r, w); }, options);
  });
}

}  // namespace qx::httpservers::trace
