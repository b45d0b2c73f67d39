/*
 * Runs one HTTP server on two detached threads, one that serves and one that waits for the stop
 * signal. They meet in a shared Slot: Serve publishes the listening server there, and the stop
 * thread sets the aborted flag and shuts down whatever server it finds.
 */
#include "internal/httpservers/worker.h"

#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"

namespace qx::httpservers {
namespace {

// What the serving and stopping routines of one worker share.
struct Slot {
  std::mutex mu;
  std::shared_ptr<platform::http::Server> server;  // once built
  bool aborted = false;
};

void ShutDown(const std::shared_ptr<platform::http::Server>& server, const std::string& name) {
  if (auto ok = server->Shutdown(); !ok && !ok.error().Is(platform::ErrorKind::kServerClosed)) {
    platform::log::Warnf("error shutting down %s: %s", name, ok.error());
  }
}

platform::Status Serve(Slot& slot, const std::string& socket_path, const ServerFactory& make) {
  std::shared_ptr<platform::http::Server> server = make(platform::http::Reactor::Default());
  if (auto ok = server->ListenUnix(socket_path); !ok) return ok;
  {
    std::lock_guard lock(slot.mu);
    // A stop that came while the server was being built ends the worker without serving.
    if (slot.aborted) return {};
    slot.server = server;
  }
  return server->Serve();
}

}  // namespace

base::StopChannel RunServer(base::Completion& done, platform::WaitGroup& wg, const std::string& name,
                            std::string socket_path, ServerFactory make) {
  auto stop = base::MakeStopChannel();
  auto slot = std::make_shared<Slot>();

  std::thread([stop, slot, name] {
    platform::SetThreadName(name + " stop");
    if (!stop->Recv()) return;
    std::shared_ptr<platform::http::Server> server;
    {
      std::lock_guard lock(slot->mu);
      // Setting the flag and reading the server under one lock closes the race with Serve: either
      // the server is seen here and shut down, or Serve sees the flag and returns.
      slot->aborted = true;
      server = slot->server;
    }
    // Called without the lock, which the serving thread needs to finish.
    if (server) ShutDown(server, name);
  }).detach();

  wg.Add(1);
  // `done` and `wg` are held by reference and must outlive this detached thread.
  std::thread([&done, &wg, name, slot, socket_path = std::move(socket_path), make = std::move(make)] {
    base::WorkerScope scope(done, wg, name);  // logs "Starting %s"
    auto result = Serve(*slot, socket_path, make);
    if (!result) scope.SetOutcome(result.error());
    std::lock_guard lock(slot->mu);
    slot->server.reset();
  }).detach();
  return stop;
}

}  // namespace qx::httpservers
