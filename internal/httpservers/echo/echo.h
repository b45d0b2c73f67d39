#pragma once
// The "echo server" worker: a built-in test backend on the "echo" socket of the run
// directory, speaking HTTP/1.1 and cleartext HTTP/2. It answers the gRPC service
// echo.v1.Echo (Get, Expand, Collect, Update) and a few plain endpoints that show the
// request back: "/" ("OK" for a GET of exactly "/", else 404), "/headers", "/echo",
// "/sleep?t=<ms>" and "/robots.txt".
//
// Run follows the worker convention (internal/httpservers/worker.h). Each request runs on
// a thread of its own; the handlers share no state.
#include <string>

#include "internal/base/worker.h"
#include "platform/base/sync.h"

namespace platform::http {
class Router;
}

namespace qx::httpservers::echo {

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name);

// The server's routes (tests use them on their own server).
void Routes(platform::http::Router& router);

}  // namespace qx::httpservers::echo
