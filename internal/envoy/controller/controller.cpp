#include "internal/envoy/controller/controller.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/envoy/accesslog/accesslog.h"
#include "internal/envoy/ext_authz/ext_authz.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ratelimit/ratelimit.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/xds.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace qx::envoy::controller {
namespace {

constexpr std::chrono::milliseconds kIdleTimeout{200};
// Envoy closes an idle connection first, so no stream it opens meets our GOAWAY.
static_assert(xds::constructors::cluster::kControllerIdleTimeout < kIdleTimeout);

// Shared by the serving routine and the stop routine.
struct State {
  std::mutex mu;
  std::shared_ptr<platform::http::Server> server;  // while the worker serves
};

void notFoundHandler(platform::http::Request& r, platform::http::ResponseWriter& w) {
  platform::log::Errorf("controller request not found %s", r.path);
  platform::http::WriteError(w, "not found", 404);
}

// The routes in order of registration; "/" takes every path no service matches.
void Routes(platform::http::Router& router, const Options& o) {
  xds::Install(router, o.after_discovery_response);
  ext_proc::Install(router, o.token_refresher);
  ext_authz::Install(router);
  ratelimit::Install(router);
  accesslog::Install(router);
  router.Handle("/", notFoundHandler);
  router.SetNotFound(notFoundHandler);
}

// The serving routine's steps after Init; the result is what the worker posts.
platform::Status Serve(const std::string& name, const base::StopChannel& abort, State& state, const Options& o) {
  auto router = std::make_shared<platform::http::Router>();
  Routes(*router, o);
  platform::http::ServerOptions options;
  options.http1 = false;
  options.idle_timeout = kIdleTimeout;
  options.async_route = [router](std::string_view path) { return router->FindAsync(path); };
  std::shared_ptr<platform::http::Server> server = pendrel::NewServer(
      platform::http::Reactor::Default(), [router](auto& r, auto& w) { router->Serve(r, w); }, options);
  {
    std::lock_guard lock(state.mu);
    state.server = server;
  }
  struct Forget {
    State& state;
    ~Forget() {
      std::lock_guard lock(state.mu);
      state.server.reset();
    }
  } forget{state};
  if (auto ok = server->ListenUnix(base::ControllerSocketName()); !ok) return ok;
  // A stop that came while the server was being built ends the worker without serving.
  if (abort->TryRecv()) return {};
  platform::log::Debugf("%s listening on %s", name, base::ControllerSocketName());
  return server->Serve();
}

}  // namespace

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options) {
  auto stop = base::MakeStopChannel();
  auto abort = base::MakeStopChannel();
  auto state = std::make_shared<State>();

  // Stop routine: outside the wait group.
  std::thread([stop, abort, name, state] {
    platform::SetThreadName("controller stop");
    if (!stop->Recv()) return;
    abort->TrySend(true);
    std::shared_ptr<platform::http::Server> server;
    {
      std::lock_guard lock(state->mu);
      server = state->server;
    }
    if (!server) return;
    if (auto ok = server->Shutdown(); !ok && !ok.error().Is(platform::ErrorKind::kServerClosed)) {
      platform::log::Warnf("error shutting down %s: %s", name, ok.error());
    }
  }).detach();

  wg.Add(1);
  std::thread([&done, &wg, name, abort, state, options = std::move(options)] {
    base::WorkerScope scope(done, wg, name);  // logs "Starting %s"
    if (auto ok = xds::Init(); !ok) {
      platform::log::Fatalf("could not initialize xds: %s", ok.error());
      std::exit(1);
    }
    auto result = Serve(name, abort, *state, options);
    if (!result) scope.SetOutcome(result.error());
  }).detach();
  return stop;
}

}  // namespace qx::envoy::controller
