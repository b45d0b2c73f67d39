#pragma once
// The "trace server" worker: the SQL statistics pages of the configuration database's
// tracer ("/trace" and "/conns") on the "trace" socket of the run directory. Cleartext
// HTTP/2 only: HTTP/1.1 requests are refused. Every other path answers 404.
//
// Run follows the worker convention (internal/httpservers/worker.h).
#include <string>

#include "internal/base/worker.h"
#include "platform/base/sync.h"

namespace platform::http {
class Router;
}

namespace qx::httpservers::trace {

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name);

// The server's routes: the pages of the tracer that storage set up.
void Routes(platform::http::Router& router);

}  // namespace qx::httpservers::trace
