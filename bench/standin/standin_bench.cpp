// Requests/s and p50/p99 latency through a stand-in listener to a local upstream, once
// with the router alone and once with an ext_proc round trip to a trivial processor
// (every message answered without a change). Clients: 8 threads, each with its own
// cleartext HTTP/2 connection, for 5 s per case after a warm-up.
//   usage: standin_bench [seconds] [threads]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "envoy/config/bootstrap/v3/bootstrap.pb.h"
#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/configsource.h"
#include "internal/envoy/xds/constructors/ext_proc.h"
#include "internal/envoy/xds/constructors/names.h"
#include "platform/http/client.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"
#include "tools/standin/testing/control_plane.h"

namespace {

namespace fs = std::filesystem;
namespace ctor = qx::envoy::xds::constructors;
namespace hcm = envoy::extensions::filters::network::http_connection_manager::v3;
namespace ep = envoy::service::ext_proc::v3;
using Clock = std::chrono::steady_clock;

ep::ProcessingResponse Trivial(const ep::ProcessingRequest& in) {
  ep::ProcessingResponse out;
  if (in.has_request_headers())
    out.mutable_request_headers();
  else if (in.has_request_body())
    out.mutable_request_body();
  else if (in.has_response_headers())
    out.mutable_response_headers();
  else if (in.has_response_body())
    out.mutable_response_body();
  else if (in.has_request_trailers())
    out.mutable_request_trailers();
  else
    out.mutable_response_trailers();
  return out;
}

// Builds a loopback listener with one catch-all route. The HTTP filters run in the order they are
// added, and the router must come last because it ends the chain.
envoy::config::listener::v3::Listener MakeListener(const std::string& name, int port, bool ext_proc) {
  hcm::HttpConnectionManager m;
  m.set_stat_prefix("http");
  // Packs the filter's settings into an Any and appends it, so the order of calls is the order of
  // the filters.
  auto add = [&](std::string_view n, const google::protobuf::Message& c) {
    auto* f = m.add_http_filters();
    f->set_name(std::string(n));
    *f->mutable_typed_config() = qx::encoders::any::MustWrap(c);
  };
  // The cluster named here is the one the bootstrap defines, so the processor is reached over the
  // same unix socket as the control plane.
  if (ext_proc) add(ctor::kExtProcFilter, ctor::ext_proc::Config(".builtin:controller"));
  add(ctor::kRouterFilter, envoy::extensions::filters::http::router::v3::Router());
  auto* vh = m.mutable_route_config()->add_virtual_hosts();
  vh->set_name(name);
  vh->add_domains("*");
  auto* r = vh->add_routes();
  r->mutable_match()->set_prefix("/");
  // Must equal the name of the cluster that main hands to the control plane.
  r->mutable_route()->set_cluster("upstream");
  envoy::config::listener::v3::Listener l;
  l.set_name(name);
  *l.mutable_address() = ctor::address::SocketAddress(port);
  // Sets the host to loopback and leaves the port from the line above in place.
  l.mutable_address()->mutable_socket_address()->set_address("127.0.0.1");
  auto* f = l.add_filter_chains()->add_filters();
  f->set_name(std::string(ctor::kHttpConnectionManagerFilter));
  *f->mutable_typed_config() = qx::encoders::any::MustWrap(m);
  return l;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The rate, the percentiles and n cover successful requests; failures appear in errors alone.
struct Result {
  double rps = 0, p50_us = 0, p99_us = 0;
  size_t errors = 0, n = 0;
};

// Each thread sends its next request when the last one is complete, so the number of threads is
// also the number of requests in flight.
Result Load(platform::http::Reactor& reactor, int port, int seconds, int threads) {
  // One vector per thread, so timings are stored without a lock and merged after the joins.
  std::vector<std::vector<double>> lat(threads);
  std::atomic<size_t> errors{0};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
  // Success means that the whole body was read and the status is 200; reading it to the end also
  // puts the body into the latency.
  auto one = [&](platform::http::Client& c) -> bool {
    auto s = c.Do(platform::Context::Background(), platform::http::ClientRequest{.url = url});
    if (!s) return false;
    auto body = (*s)->ReadAll();
    return body && (*s)->status() == 200;
  };
  {
    platform::http::Client warm(reactor);
    // These 200 requests warm up the listener and the upstream. Their client is dropped
    // afterwards, and the measuring threads make their own.
    for (int i = 0; i < 200; ++i) (void)one(warm);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The index t is captured by value because the loop changes it while threads are starting.
    ts.emplace_back([&, t] {
      platform::http::Client c(reactor);
      // Checked between requests, so one that begins just before the end still finishes and is
      // counted.
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        bool ok = one(c);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok)
          lat[t].push_back(us);
        else
          ++errors;
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.n = all.size();
  r.errors = errors;
  // With no success the zeros stay and the error count is still returned; the index arithmetic
  // below needs at least one entry.
  if (all.empty()) return r;
  // Divides by the planned seconds, not by the measured time.
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50_us = all[all.size() / 2];
  // Picks by index: 1,000 samples give entry 500 for the median and entry 990 here.
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  // A writable array, because mkdtemp fills in the X's in place.
  char tmpl[] = "/tmp/standin-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  platform::http::Reactor reactor(4);
  tools::standin::testing::ControlPlane cp;
  cp.processor = Trivial;
  platform::http::Server controller(reactor, tools::standin::testing::ControllerHandler(cp),
                                    platform::http::ServerOptions{.http1 = false});
  platform::http::Server upstream(
      reactor, [](platform::http::Request&, platform::http::ResponseWriter& w) { (void)w.Write("hello"); });
  if (!controller.ListenUnix(dir / "control") || !controller.Start()) return 1;
  // Port 0 lets the system choose; the result goes into the upstream cluster below.
  auto up_port = upstream.ListenTcp("127.0.0.1", 0);
  if (!up_port || !upstream.Start()) return 1;
  const int plain = FreePort(), proc = FreePort();
  // Set before the child starts, so its first request for configuration finds both listeners and
  // their cluster.
  cp.Set({ctor::cluster::WithAddressOfHttp2Server("upstream", "127.0.0.1", *up_port)},
         {MakeListener("plain", plain, false), MakeListener("ext_proc", proc, true)});

  // Holds just the controller's cluster; listeners and the upstream cluster are fetched through
  // it.
  envoy::config::bootstrap::v3::Bootstrap b;
  b.mutable_node()->set_id("qx");
  *b.mutable_admin()->mutable_address() = ctor::address::Pipe(dir / "envoy");
  *b.mutable_static_resources()->add_clusters() =
      ctor::cluster::WithHTTP2Socket(".builtin:controller", dir / "control");
  *b.mutable_dynamic_resources()->mutable_cds_config() = ctor::configsource::WithCluster(".builtin:controller");
  *b.mutable_dynamic_resources()->mutable_lds_config() = ctor::configsource::WithCluster(".builtin:controller");
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(b, &json);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(dir / "bootstrap.json") << json;
  // Built before the fork, because the reactor's threads are already running and the child should
  // not allocate memory between fork and exec.
  const std::string boot = (dir / "bootstrap.json").string();
  pid_t pid = fork();
  if (pid == 0) {
    execl(STANDIN_BINARY, "envoy", "-c", boot.c_str(), "-l", "warning", nullptr);
    // Reached only if exec failed. _exit skips the destructors and exit handlers that belong to
    // the parent.
    _exit(127);
  }
  // Wait for both listeners.
  for (int i = 0; i < 200; ++i) {
    platform::http::Client probe(reactor);
    // Asks the ext_proc listener: a 200 needs the listener, the processor and the upstream to work
    // together. With 200 tries and 50 ms pauses the wait lasts at least 10 s before it gives up.
    auto s = probe.Do(platform::Context::Background(),
                      platform::http::ClientRequest{.url = "http://127.0.0.1:" + std::to_string(proc) + "/"});
    if (s && (*s)->status() == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%-10s %10s %10s %10s %8s %8s\n", "listener", "req/s", "p50 us", "p99 us", "n", "errors");
  for (auto [name, port] : {std::pair{"plain", plain}, std::pair{"ext_proc", proc}}) {
    Result r = Load(reactor, port, seconds, threads);
    std::printf("%-10s %10.0f %10.0f %10.0f %8zu %8zu\n", name, r.rps, r.p50_us, r.p99_us, r.n, r.errors);
  }
  kill(pid, SIGINT);
  // Waits for the child to be gone before the servers it talks to are shut down and its directory
  // is removed.
  waitpid(pid, nullptr, 0);
  (void)controller.Shutdown();
  (void)upstream.Shutdown();
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not change the exit code.
  fs::remove_all(dir, ec);
  return 0;
}
