#pragma once
// The lifecycle shared by the built-in HTTP servers (echo, honeypot, trace): a worker
// that builds its server, listens on one unix socket of the run directory and serves
// until its stop channel is sent to.
//
// RunServer follows the worker convention: it returns the stop channel (room for 1) at
// once. The serving routine runs on a thread of its own in the wait group, logs
// "Starting %s", and posts the listen error or, after a stop, the server-closed error. The
// stopping routine (outside the wait group) marks the worker aborted and shuts the server
// down gracefully without a deadline once it exists; a stop that comes before the server
// serves ends the worker without serving.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/worker.h"
#include "platform/base/sync.h"

namespace platform::http {
class Reactor;
class Server;
}  // namespace platform::http

namespace qx::httpservers {

// Idle time-out of every built-in server's connections.
inline constexpr std::chrono::milliseconds kIdleTimeout{200};

// Makes the worker's server (handler and protocols) on the reactor.
using ServerFactory = std::function<std::unique_ptr<platform::http::Server>(platform::http::Reactor&)>;

// `socket_path` is the unix socket the server listens on.
base::StopChannel RunServer(base::Completion& done, platform::WaitGroup& wg, const std::string& name,
                            std::string socket_path, ServerFactory make);

// Tests: the reactor the servers run on (the process's default one unless set).
void SetReactorForTest(platform::http::Reactor* reactor);

}  // namespace qx::httpservers
