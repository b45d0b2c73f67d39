// Runs the stand-in binary against a test control plane and processor (on the
// controller socket) and a test upstream, all in this process, and talks to it with curl
// and openssl.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "envoy/config/bootstrap/v3/bootstrap.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/filters/http/basic_auth/v3/basic_auth.pb.h"
#include "envoy/extensions/filters/http/jwt_authn/v3/config.pb.h"
#include "envoy/extensions/filters/http/rbac/v3/rbac.pb.h"
#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/extensions/resource_monitors/downstream_connections/v3/downstream_connections.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/accesslog.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/applicationlog.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/configsource.h"
#include "internal/envoy/xds/constructors/ext_proc.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"
#include "tools/standin/testing/control_plane.h"

namespace {

namespace fs = std::filesystem;
namespace disc = envoy::service::discovery::v3;
namespace ep = envoy::service::ext_proc::v3;
namespace hcm = envoy::extensions::filters::network::http_connection_manager::v3;
namespace ctor = qx::envoy::xds::constructors;
using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using Clock = std::chrono::steady_clock;
using tools::standin::testing::ControlPlane;

// Finds a header as the processor receives it. The key is compared exactly, so callers pass it in
// lower case; the first match wins. A peer may fill either raw_value or value, so value is used
// when raw_value is empty. A header that is absent and one that is empty both give "".
std::string HeaderOf(const envoy::config::core::v3::HeaderMap& m, const std::string& key) {
  for (const auto& h : m.headers())
    if (h.key() == key) return h.raw_value().empty() ? h.value() : h.raw_value();
  return "";
}

// Adds "x-processed" to requests and "proxy-version" to responses; answers "/immediate"
// itself with 418.
ep::ProcessingResponse TestProcessor(const ep::ProcessingRequest& in) {
  // The answer's kind must pair with the kind of message it answers. The kinds are members of one
  // oneof, so touching a member selects it and drops whichever was selected before; each branch
  // below therefore touches one member.
  ep::ProcessingResponse out;
  auto set = [](ep::HeaderMutation* m, const std::string& k, const std::string& v) {
    auto* h = m->add_set_headers()->mutable_header();
    h->set_key(k);
    h->set_raw_value(v);
  };
  if (in.has_request_headers()) {
    // Returns before request_headers is touched: choosing that member afterwards would replace the
    // immediate response in the oneof, and the request would go on to the upstream.
    if (HeaderOf(in.request_headers().headers(), ":path") == "/immediate") {
      auto* ir = out.mutable_immediate_response();
      ir->mutable_status()->set_code(envoy::type::v3::StatusCode(418));
      ir->set_body("teapot\n");
      return out;
    }
    auto* m = out.mutable_request_headers()->mutable_response()->mutable_header_mutation();
    set(m, "x-processed", "yes");
    // Attributes are grouped under the filter's name, and each group is a Struct. "x-source" is
    // added only when "source.address" was sent, so a test that reads X-Source upstream also
    // checks that the attribute was delivered.
    const auto& attrs = in.attributes();
    auto it = attrs.find("envoy.filters.http.ext_proc");
    if (it != attrs.end() && it->second.fields().contains("source.address")) {
      set(m, "x-source", it->second.fields().at("source.address").string_value());
    }
  } else if (in.has_request_body()) {
    // The mutable call alone selects an empty body answer. It carries no mutation, so the piece
    // goes on unchanged, while the proxy still gets the reply it waits for.
    out.mutable_request_body();
  } else if (in.has_response_headers()) {
    set(out.mutable_response_headers()->mutable_response()->mutable_header_mutation(), "proxy-version", "test");
  } else if (in.has_response_body()) {
    out.mutable_response_body();
  } else if (in.has_request_trailers()) {
    out.mutable_request_trailers();
  } else {
    // Reached for whatever the tests above did not match, so a message of a kind not listed there
    // would be answered as response trailers too.
    out.mutable_response_trailers();
  }
  return out;
}

// ---- the test upstream ----

struct UpstreamLog {
  // Guards requests, bodies and targets, which handler threads fill while the test reads them. The
  // burst gate has a mutex of its own, so requests parked at the gate do not keep others from
  // being recorded.
  std::mutex mu;
  std::vector<platform::http::Headers> requests;
  std::vector<std::string> bodies;   // of "/echo-body"
  std::vector<std::string> targets;  // path and query, as they came
  std::atomic<int> conflicts{0};
  // "/burst": the first `burst` requests are answered 409 together once all have come;
  // later ones (retries) after a while, so that they stay outstanding.
  std::mutex gate_mu;
  // Used with gate_mu, as are the two counters below. A test sets arrived to 0 and burst to its
  // request count before each round.
  std::condition_variable gate_cv;
  int arrived = 0, burst = 0;
};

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

// Runs the command through the shell and blocks until its standard output closes. Standard error
// and the exit status are not returned, and a failed popen gives "" just like a silent command.
// Callers therefore judge by the text alone, for example a failed "curl -s" by its empty output.
// Arguments with "&", "?" or spaces need quotes in `cmd`.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A connection to 127.0.0.1:port, or to a unix socket; -1 when it cannot be made.
int Connect(int port, const fs::path& unix_path = {}) {
  // An empty path selects TCP and leaves `unix_path` unused; otherwise the port is ignored, so
  // callers pass 0 for it.
  int fd = socket(unix_path.empty() ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (unix_path.empty()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf keeps the copy within sun_path and ends it with a NUL; a longer path would be cut
    // short and connect would then look for another name.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // The descriptor is released here, so a result of -1 leaves the caller nothing to close.
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET on `fd` and returns what comes back until the peer closes (at most 5 s);
// closes `fd`.
std::string GetOn(int fd, const std::string& path = "/") {
  // "Connection: close" makes the server end the connection after its answer, and that end is what
  // stops the read loop below; on a kept-alive connection each call would last the full 5 s. The
  // path goes out byte for byte, with none of the tidying a client library would do.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n";
  (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  const auto end = Clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives. poll
    // ignores a negative descriptor, so a failed Connect passed in as -1 gives "" after the whole
    // 5 s.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Covers both an orderly close and a reset. A connection that is dropped unanswered therefore
    // returns "", which the connection-limit test looks for.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

hcm::HttpFilter Filter(std::string_view name, const google::protobuf::Message& config) {
  hcm::HttpFilter f;
  f.set_name(std::string(name));
  *f.mutable_typed_config() = qx::encoders::any::MustWrap(config);
  return f;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller socket: discovery and external processing.
    cp_.processor = TestProcessor;
    // HTTP/1 is switched off because discovery and external processing are gRPC, which runs over
    // HTTP/2. The processor is assigned before the server starts, so no stream can find it unset.
    controller_ = std::make_unique<platform::http::Server>(reactor_, ControllerHandler(),
                                                           platform::http::ServerOptions{.http1 = false});
    ASSERT_TRUE(controller_->ListenUnix(dir_ / "control"));
    ASSERT_TRUE(controller_->Start());
    // One handler serves as the upstream for several clusters and tests, and picks its behaviour
    // by path. A request is recorded before the path is looked at, so retries and error answers
    // show up in the log as well.
    upstream_ = std::make_unique<platform::http::Server>(
        reactor_, [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
          {
            // The lock covers the recording only. Held over the sleeps and waits below, it would
            // make parallel requests queue here, and the burst and hold tests need them to
            // overlap.
            std::lock_guard lock(up_.mu);
            auto h = r.header;
            // The host is kept outside the header map in this server's request, so it is copied
            // into the recorded headers under a name of its own for tests to check.
            h.Set("X-Test-Host", r.host);
            up_.requests.push_back(h);
            // Prefers the target exactly as it came. Only when that is empty is it put together
            // from path and query, with the "?" added just for a query that is not empty.
            up_.targets.push_back(r.raw_target.empty() ? r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query)
                                                       : r.raw_target);
          }
          // Matched by ending, so that the same behaviour can be reached through routes with
          // different prefixes, such as "/burst" and "/tight/burst".
          if (r.path.ends_with("/burst")) {
            std::unique_lock lock(up_.gate_mu);
            // With burst = 8, requests 1 to 8 wait here; the eighth makes the condition true and
            // all eight are answered together, so their retries compete at the same moment.
            // Request 9 and later take the other branch. The 10 s bound keeps a request that never
            // comes from blocking the handlers for good.
            if (++up_.arrived <= up_.burst) {
              up_.gate_cv.notify_all();
              up_.gate_cv.wait_for(lock, std::chrono::seconds(10), [this] { return up_.arrived >= up_.burst; });
            } else {
              // Unlocked before the sleep so that other retries can be counted meanwhile. The
              // sleep keeps this retry outstanding while the proxy decides about the others in the
              // burst.
              lock.unlock();
              std::this_thread::sleep_for(std::chrono::milliseconds(800));
            }
            w.WriteHeader(409);
            return;
          }
          // The answer is held for 600 ms so that requests started together are in progress at the
          // same time, which is what makes a limit of one show.
          if (r.path.ends_with("/hold")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            (void)w.Write("held");
            return;
          }
          if (r.path == "/conflict") {
            ++up_.conflicts;
            w.WriteHeader(409);
            return;
          }
          // The paths below need the whole body. When it could not be read, `body` is empty and
          // counts as 0 bytes or "".
          auto body = r.ReadAll();
          w.Header().Set("Content-Type", "text/plain");
          if (r.path == "/upload") {
            (void)w.Write(std::to_string(body ? body->size() : 0) + " bytes");
            return;
          }
          if (r.path == "/echo-body") {
            {
              std::lock_guard lock(up_.mu);
              up_.bodies.push_back(body ? *body : "");
            }
            (void)w.Write(body ? *body : "");
            return;
          }
          if (r.path == "/trailers") {
            // The trailer is set before the body is written. The 20000 bytes are more than one
            // 16384-byte piece, so the streaming test sees two body messages and then the
            // trailers.
            w.Trailer().Set("X-Checked", "yes");
            (void)w.Write(std::string(20000, 't'));
            return;
          }
          (void)w.Write("hello");
        });
    // Port 0 lets the system choose. The server keeps this port for the whole test, and the
    // clusters are built from the number stored here.
    auto port = upstream_->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);
    upstream_port_ = *port;
    ASSERT_TRUE(upstream_->Start());
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stand-in did not exit cleanly: " << status;
    }
    // The child's output goes to a file, so it is copied to the test's error stream, and only when
    // something failed.
    if (HasFailure()) std::cerr << "stand-in output:\n" << ReadFile(dir_ / "envoy.log");
    (void)controller_->Shutdown();
    (void)upstream_->Shutdown();
  }

  // Binds the handler to cp_, not to one server. A test can thus replace the controller's server
  // and keep the same discovery state.
  platform::http::Handler ControllerHandler() { return tools::standin::testing::ControllerHandler(cp_); }

  // Writes the bootstrap QX would write and starts "envoy" from PATH.
  // With `max_connections`, the overload manager limits the active downstream connections.
  void StartStandin(int64_t max_connections = 0) {
    envoy::config::bootstrap::v3::Bootstrap b;
    // 0 means no limit: the overload manager is then left out of the bootstrap altogether.
    if (max_connections > 0) {
      envoy::extensions::resource_monitors::downstream_connections::v3::DownstreamConnectionsConfig limit;
      limit.set_max_active_downstream_connections(max_connections);
      auto* m = b.mutable_overload_manager()->add_resource_monitors();
      m->set_name("envoy.resource_monitors.global_downstream_max_connections");
      *m->mutable_typed_config() = qx::encoders::any::MustWrap(limit);
    }
    // This node id is what the discovery tests look for in the first request of each stream.
    b.mutable_node()->set_id("qx");
    b.mutable_node()->set_cluster(".builtin:controller");
    *b.mutable_admin()->mutable_address() = ctor::address::Pipe(dir_ / "envoy");
    *b.mutable_static_resources()->add_clusters() =
        ctor::cluster::WithHTTP2Socket(".builtin:controller", dir_ / "control");
    *b.mutable_dynamic_resources()->mutable_cds_config() = ctor::configsource::WithCluster(".builtin:controller");
    *b.mutable_dynamic_resources()->mutable_lds_config() = ctor::configsource::WithCluster(".builtin:controller");
    *b.mutable_application_log_config() = ctor::applicationlog::Config();
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(b, &json).ok());
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the child can open it.
    std::ofstream(dir_ / "bootstrap.json") << json;
    fs::create_directories(dir_ / "bin");
    // The link gives the test binary the name "envoy". Its directory is put first in the child's
    // PATH, so execlp finds it ahead of an installed one, in the way a real launcher would look it
    // up.
    fs::create_symlink(STANDIN_BINARY, dir_ / "bin" / "envoy");
    const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    const std::string boot = (dir_ / "bootstrap.json").string();
    const std::string out = (dir_ / "envoy.log").string();
    // The parent keeps the child's id for SIGUSR1 and for TearDown. The strings above are built
    // before the fork, so the child finds them ready in its own copy of the memory.
    pid_ = fork();
    if (pid_ == 0) {
      setenv("PATH", path.c_str(), 1);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      // Must come after freopen: it points standard error at the log file that standard output has
      // just become, so both land in one file.
      dup2(fileno(stdout), 2);
      execlp("envoy", "envoy", "-c", boot.c_str(), "-l", "info", "--component-log-level", "main:warn", "--base-id", "7",
             nullptr);
      // Reached only if execlp failed. _exit skips the exit handlers and static destructors copied
      // from the test process. TearDown then sees status 127 instead of 0 and fails the test.
      _exit(127);
    }
  }

  std::string Admin(const std::string& path) {
    // The socket decides where the request goes; the host "socket" only completes the URL. The
    // single quotes keep the shell from acting on "?" and "&" in the path. A failed or timed-out
    // call gives "".
    return Sh("curl -s --max-time 5 --unix-socket " + (dir_ / "envoy").string() + " 'http://socket" + path + "'");
  }

  // Waits until the admin interface lists `name`.
  bool WaitListener(const std::string& name) {
    // Up to 200 tries with 50 ms between them, so at least 10 s before giving up. The name is
    // searched for with its JSON quotes, so "serving:api" does not match inside a longer name.
    for (int i = 0; i < 200; ++i) {
      if (Admin("/listeners?format=json").find("\"" + name + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Cluster UpstreamCluster() {
    return ctor::cluster::WithAddressOfHttp1Server("serving:api", "127.0.0.1", upstream_port_);
  }

  // A serving-mode listener: the mode headers, the processor, the router.
  Listener ServingListener(int port, const std::string& name = "serving:api") {
    // The filters run in the order they are added. The mode headers are removed first and added
    // second, so a value forged by the caller cannot survive beside the real one. The processor
    // comes next and sees the corrected headers; the router ends the chain because it forwards the
    // request.
    hcm::HttpConnectionManager m;
    m.set_stat_prefix("http");
    m.mutable_use_remote_address()->set_value(true);
    *m.add_http_filters() =
        Filter(ctor::kHeaderMutationFilter, ctor::header::RemoveHeaders({"proxy-mode", "proxy-api"}));
    *m.add_http_filters() = Filter(ctor::kHeaderMutationFilter,
                                   ctor::header::AddHeaders({{"proxy-mode", "serving"}, {"proxy-api", "api"}}));
    *m.add_http_filters() = Filter(ctor::kExtProcFilter, ctor::ext_proc::Config(".builtin:controller"));
    *m.add_http_filters() = Filter(ctor::kRouterFilter, envoy::extensions::filters::http::router::v3::Router());
    auto* a = m.add_access_log();
    a->set_name("serving");
    *a->mutable_typed_config() =
        qx::encoders::any::MustWrap(ctor::accesslog::FileAccessLog(dir_ / "access.log", "serving"));
    auto* vh = m.mutable_route_config()->add_virtual_hosts();
    m.mutable_route_config()->set_name(name);
    vh->set_name(name);
    // Accepts any Host. Together with the "/" prefix below, this sends every request to the
    // "serving:api" cluster until a test replaces the routes.
    vh->add_domains("*");
    auto* r = vh->add_routes();
    r->mutable_match()->set_prefix("/");
    r->mutable_route()->set_cluster("serving:api");
    Listener l;
    l.set_name(name);
    *l.mutable_address() = ctor::address::SocketAddress(port);
    // Overrides the address the constructor put in, so the test port is reachable through loopback
    // only.
    l.mutable_address()->mutable_socket_address()->set_address("127.0.0.1");
    l.mutable_enable_reuse_port()->set_value(false);
    auto* f = l.add_filter_chains()->add_filters();
    f->set_name(std::string(ctor::kHttpConnectionManagerFilter));
    *f->mutable_typed_config() = qx::encoders::any::MustWrap(m);
    // The manager has been packed into the filter as an Any. A test that wants a variant has to
    // unpack it, edit the copy and pack it back; editing the copy alone changes nothing in the
    // listener.
    return l;
  }

  // A connection manager with the router alone and one virtual host `vh_name` for every
  // domain; the caller adds its routes.
  hcm::HttpConnectionManager RouterManager(const std::string& vh_name) {
    // There is no processor and no access log here, so the tests on retries, limits and upstream
    // TLS see the router's behaviour without other filters in between.
    hcm::HttpConnectionManager m;
    m.set_stat_prefix("http");
    *m.add_http_filters() = Filter(ctor::kRouterFilter, envoy::extensions::filters::http::router::v3::Router());
    auto* vh = m.mutable_route_config()->add_virtual_hosts();
    vh->set_name(vh_name);
    vh->add_domains("*");
    return m;
  }

  // A listener on the unix socket `pipe` that serves with `m`.
  Listener PipeListener(const std::string& name, const fs::path& pipe, const hcm::HttpConnectionManager& m) {
    Listener l;
    l.set_name(name);
    *l.mutable_address() = ctor::address::Pipe(pipe);
    auto* f = l.add_filter_chains()->add_filters();
    f->set_name(std::string(ctor::kHttpConnectionManagerFilter));
    *f->mutable_typed_config() = qx::encoders::any::MustWrap(m);
    return l;
  }

  std::vector<platform::http::Headers> UpstreamRequests() {
    // Returns a copy taken under the lock, so the caller can inspect it while handlers go on
    // recording.
    std::lock_guard lock(up_.mu);
    return up_.requests;
  }

  // Members are destroyed in reverse order, so the two servers go before the logs, the control
  // plane and the reactor that their handlers and constructors refer to. Keep the servers declared
  // after these.
  platform::testsupport::TempDir dir_;
  platform::http::Reactor reactor_{2};
  ControlPlane cp_;
  UpstreamLog up_;
  std::unique_ptr<platform::http::Server> controller_, upstream_;
  int upstream_port_ = 0;
  // Stays -1 until the child is started; TearDown reads it as nothing to stop.
  pid_t pid_ = -1;
};

// Discovery, header changes, external processing (a header added, an immediate answer),
// X-Forwarded-For, the access-log line, the admin queries and SIGUSR1.
TEST_F(StandinTest, ServesDiscoveredListenerThroughProcessorAndLogs) {
  const int port = FreePort();
  cp_.Set({UpstreamCluster()}, {ServingListener(port)});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:api")) << ReadFile(dir_ / "envoy.log");

  // Discovery: node on the first request only, empty first version, ACK with the version.
  auto lds = cp_.WaitLds(1);
  {
    // cds is read directly from the control plane, whose handler threads may still add to it, so
    // its mutex is needed. Entry 0 is the subscription and entry 1 the acknowledgement of the
    // first answer.
    std::lock_guard lock(cp_.mu);
    ASSERT_GE(cp_.cds.size(), 2u);
    EXPECT_EQ(cp_.cds[0].node().id(), "qx");
    EXPECT_EQ(cp_.cds[0].version_info(), "");
    EXPECT_FALSE(cp_.cds[1].has_node());
    EXPECT_EQ(cp_.cds[1].version_info(), "1");
    EXPECT_EQ(cp_.cds[1].response_nonce(), "n1");
    // An acknowledgement and a refusal are both requests that carry the nonce; a missing
    // error_detail is what makes this one an acknowledgement.
    EXPECT_FALSE(cp_.cds[1].has_error_detail());
  }
  ASSERT_GE(lds.size(), 2u);
  EXPECT_EQ(lds[0].node().id(), "qx");
  EXPECT_EQ(lds[1].version_info(), "1");

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The forged proxy-mode checks that the caller's value is removed, and the fixed User-Agent
  // gives the access-log pattern below a known field.
  std::string out = Sh("curl -s -i --max-time 10 -H 'proxy-mode: forged' -H 'User-Agent: tester' " + url + "/hello");
  EXPECT_THAT(out, testing::HasSubstr("hello"));
  EXPECT_THAT(out, testing::HasSubstr("Proxy-Version: test"));
  EXPECT_THAT(out, testing::ContainsRegex("X-Envoy-Upstream-Service-Time: [0-9]+"));
  auto reqs = UpstreamRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the full list of values, so a forged one left next to "serving" would fail as well;
  // Get would not show it for certain.
  EXPECT_EQ(reqs[0].Values("Proxy-Mode"), std::vector<std::string>{"serving"});
  EXPECT_EQ(reqs[0].Get("Proxy-Api"), "api");
  EXPECT_EQ(reqs[0].Get("X-Processed"), "yes");
  // A loopback peer is appended as the server's own address, as Envoy does.
  EXPECT_THAT(reqs[0].Get("X-Forwarded-For"), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_THAT(reqs[0].Get("X-Source"), testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));

  // The processor answers this one itself; the upstream never sees it.
  out = Sh("curl -s -i --max-time 10 " + url + "/immediate");
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 418"));
  EXPECT_THAT(out, testing::HasSubstr("teapot"));
  EXPECT_EQ(UpstreamRequests().size(), 1u);

  // Lines are written after the answer: wait for the second.
  for (int i = 0; i < 100 && ReadFile(dir_ / "access.log").find("/immediate") == std::string::npos; ++i) {
    // Up to 100 waits of 20 ms, about 2 s. Once the second line is there the first one is too,
    // since the requests were made one after the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = ReadFile(dir_ / "access.log");
  // In "0 5" the request had no body and "hello" is 5 bytes. The pattern is anchored at the start
  // of the line and ends with a newline, so extra or missing fields would show. The last two
  // addresses are the Host the caller used and the upstream's own address.
  EXPECT_THAT(log, testing::ContainsRegex(
                       "^SERVING \\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\\] 200 - "
                       "\"GET /hello HTTP/1\\.1\" 0 5 [0-9]+ [0-9]+ \"127\\.0\\.0\\.1:[0-9]+\" \"tester\" "
                       "\"127\\.0\\.0\\.1:" +
                       std::to_string(port) + "\" \"127\\.0\\.0\\.1:" + std::to_string(upstream_port_) + "\"\n"));
  // 7 is the length of "teapot\n": an answer made by the processor is logged like one from the
  // upstream.
  EXPECT_THAT(log, testing::HasSubstr("] 418 - \"GET /immediate HTTP/1.1\" 0 7 "));

  // SIGUSR1 reopens the access log: after a rename the next line goes to a new file.
  fs::rename(dir_ / "access.log", dir_ / "access-old.log");
  kill(pid_, SIGUSR1);
  // The line is written after the answer, so the test polls for it.
  for (int i = 0; i < 100 && ReadFile(dir_ / "access.log").find("GET /again") == std::string::npos; ++i) {
    // Signal handling is asynchronous, so each round sends a new request as well as waiting; a log
    // line comes only from a request.
    Sh("curl -s --max-time 10 " + url + "/again");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(ReadFile(dir_ / "access.log"), testing::HasSubstr("GET /again"));
  EXPECT_THAT(ReadFile(dir_ / "access-old.log"), testing::Not(testing::HasSubstr("GET /again")));

  // Admin: ready, server info, listeners and clusters in their published JSON forms.
  EXPECT_EQ(Admin("/ready"), "LIVE\n");
  EXPECT_THAT(Admin("/server_info?format=json"), testing::HasSubstr("\"major_number\""));
  envoy::admin::v3::Listeners ls;
  // Parsing into the published message is a stricter check than a text search: the parser rejects
  // unknown field names and wrong types by default.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(Admin("/listeners?format=json"), &ls).ok());
  ASSERT_EQ(ls.listener_statuses_size(), 1);
  EXPECT_EQ(ls.listener_statuses(0).local_address().socket_address().port_value(), static_cast<uint32_t>(port));
  envoy::admin::v3::Clusters cs;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(Admin("/clusters?format=json"), &cs).ok());
  // Two clusters: the controller's from the bootstrap and "serving:api" from discovery.
  EXPECT_EQ(cs.cluster_statuses_size(), 2);
  EXPECT_THAT(Admin("/stats?filter=server.uptime&format=json&type=All&histogram_buckets=cumulative"),
              testing::HasSubstr("\"server.uptime\""));
}

// The caller's address ("source.address") and X-Forwarded-For follow use_remote_address,
// xff_num_trusted_hops and skip_xff_append; header names with "_" follow
// headers_with_underscores_action.
TEST_F(StandinTest, CallerAddressAndUnderscoreHeaders) {
  struct Variant {
    bool use_remote_address = false;
    uint32_t hops = 0;
    bool skip_append = false;
    // A number of Envoy's headers_with_underscores_action: the "drop" row uses 2 and the "reject"
    // row 1, while 0 in the others lets the header through.
    int underscores = 0;
    // The initializer runs anew for each Variant that is built, so every row of the map gets its
    // own port.
    int port = FreePort();
  };
  std::map<std::string, Variant> variants = {
      {"xff", {}},
      {"xff-hop", {.hops = 1}},
      {"peer", {.use_remote_address = true}},
      {"peer-hop", {.use_remote_address = true, .hops = 1}},
      {"peer-skip", {.use_remote_address = true, .skip_append = true}},
      {"drop", {.use_remote_address = true, .underscores = 2}},
      {"reject", {.use_remote_address = true, .underscores = 1}},
  };
  std::vector<Listener> listeners;
  for (const auto& [name, v] : variants) {
    Listener l = ServingListener(v.port, name);
    hcm::HttpConnectionManager m;
    l.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
    // ServingListener has already set the field to true, so the other rows must clear it; they
    // test the unset state, not an explicit false.
    if (v.use_remote_address)
      m.mutable_use_remote_address()->set_value(true);
    else
      m.clear_use_remote_address();
    m.set_xff_num_trusted_hops(v.hops);
    m.set_skip_xff_append(v.skip_append);
    m.mutable_common_http_protocol_options()->set_headers_with_underscores_action(
        static_cast<envoy::config::core::v3::HttpProtocolOptions::HeadersWithUnderscoresAction>(v.underscores));
    *l.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);
    listeners.push_back(std::move(l));
  }
  cp_.Set({UpstreamCluster()}, listeners);
  StartStandin();
  for (const auto& [name, v] : variants) ASSERT_TRUE(WaitListener(name)) << name << ReadFile(dir_ / "envoy.log");

  const std::string peer = "127\\.0\\.0\\.1:[0-9]+";
  const std::string ip = "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+";
  struct Case {
    std::string listener, headers;
    int status;
    // `source` is matched against the X-Source header that TestProcessor adds from the attribute.
    std::string source, xff;  // regular expressions; "" for xff: no header upstream
    bool underscore_passes;
  };
  const Case cases[] = {
      {"xff", "-H 'X-Forwarded-For: 192.0.2.1, 127.0.0.9'", 200, "127\\.0\\.0\\.9:0", "192.0.2.1, 127.0.0.9", true},
      {"xff", "-H 'X-Forwarded-For: not-an-address'", 200, peer, "not-an-address", true},
      {"xff", "", 200, peer, "", true},
      {"xff-hop", "-H 'X-Forwarded-For: 192.0.2.1, 127.0.0.9'", 200, "192\\.0\\.2\\.1:0", "192.0.2.1, 127.0.0.9", true},
      {"xff-hop", "-H 'X-Forwarded-For: 192.0.2.1'", 200, peer, "192.0.2.1", true},
      {"peer", "-H 'X-Forwarded-For: 127.0.0.9'", 200, peer, "127\\.0\\.0\\.9," + ip, true},
      {"peer-hop", "-H 'X-Forwarded-For: 192.0.2.1, 192.0.2.2'", 200, "192\\.0\\.2\\.2:0",
       "192\\.0\\.2\\.1, 192\\.0\\.2\\.2," + ip, true},
      {"peer-skip", "-H 'X-Forwarded-For: 192.0.2.1'", 200, peer, "192\\.0\\.2\\.1", true},
      {"drop", "", 200, peer, ip, false},
      {"reject", "", 400, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener + " " + c.headers);
    // The upstream's record grows over all cases, so each case compares with the count taken just
    // before it.
    const size_t before = UpstreamRequests().size();
    // The header with an underscore is sent in every case, and its fate is checked at the end of
    // the loop. c.headers is ready-made shell text with its own quotes.
    const std::string out = Sh("curl -s -i --max-time 10 -H 'user_handle: alice' " + c.headers +
                               " http://127.0.0.1:" + std::to_string(variants[c.listener].port) + "/x");
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 " + std::to_string(c.status)));
    auto reqs = UpstreamRequests();
    // A refused request must not have reached the upstream, and there is then nothing more to
    // inspect.
    if (c.status != 200) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_THAT(got.Get("X-Source"), testing::MatchesRegex(c.source));
    if (c.xff.empty())
      EXPECT_FALSE(got.Has("X-Forwarded-For"));
    else
      EXPECT_THAT(got.Get("X-Forwarded-For"), testing::MatchesRegex(c.xff));
    EXPECT_EQ(got.Has("user_handle"), c.underscore_passes);
  }
}

// A 409 under a "retriable-4xx" policy is sent again up to the configured count.
TEST_F(StandinTest, RetriesRetriable4xx) {
  hcm::HttpConnectionManager m = RouterManager("api");
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  vh->mutable_retry_policy()->set_retry_on("retriable-4xx");
  // Three retries on top of the first try, so at most four requests reach the upstream. The 10 ms
  // base interval below keeps the waits between them short.
  vh->mutable_retry_policy()->mutable_num_retries()->set_value(3);
  vh->mutable_retry_policy()->mutable_retry_back_off()->mutable_base_interval()->set_nanos(10'000'000);
  auto* r = vh->add_routes();
  r->mutable_match()->set_prefix("/");
  r->mutable_route()->set_cluster("serving:api");
  // A timeout of 0 turns the route's time limit off in Envoy's configuration, so the number of
  // tries is bounded by the retry count alone.
  r->mutable_route()->mutable_timeout()->set_seconds(0);
  Listener l = PipeListener("retrier:api", dir_ / "retrier-api", m);
  cp_.Set({UpstreamCluster()}, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("retrier:api")) << ReadFile(dir_ / "envoy.log");
  std::string out = Sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --unix-socket " +
                       (dir_ / "retrier-api").string() + " http://api/conflict");
  // When the retries are used up, the caller gets the upstream's last answer and not an error made
  // by the proxy.
  EXPECT_EQ(out, "409");
  EXPECT_EQ(up_.conflicts.load(), 4);  // the first try and three retries
}

// Retries outstanding at once on a cluster are bounded by its max_retries (3 when unset):
// of a burst of 409s only that many are retried, the rest answer 409 at once; the places
// come back when the retries end.
TEST_F(StandinTest, ParallelRetriesAreBoundedPerCluster) {
  hcm::HttpConnectionManager m = RouterManager("api");
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  vh->mutable_retry_policy()->set_retry_on("retriable-4xx");
  // One retry per request makes the sum simple: arrivals at the upstream are the requests plus the
  // number of them that were allowed to retry.
  vh->mutable_retry_policy()->mutable_num_retries()->set_value(1);
  vh->mutable_retry_policy()->mutable_retry_back_off()->mutable_base_interval()->set_nanos(1'000'000);
  // Routes are tried in order and "/" matches everything, so "/tight/" has to be added first or
  // its cluster would never be used.
  for (std::string prefix : {"/tight/", "/"}) {
    auto* r = vh->add_routes();
    r->mutable_match()->set_prefix(prefix);
    r->mutable_route()->set_cluster(prefix == "/" ? "serving:api" : "serving:tight");
  }
  Listener l = PipeListener("retrier:api", dir_ / "retrier-api", m);
  Cluster tight = ctor::cluster::WithAddressOfHttp1Server("serving:tight", "127.0.0.1", upstream_port_);
  // Allows one outstanding retry on this cluster. "serving:api" leaves the field unset, so the
  // same burst tests the default of 3 there.
  tight.mutable_circuit_breakers()->add_thresholds()->mutable_max_retries()->set_value(1);
  cp_.Set({UpstreamCluster(), tight}, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("retrier:api")) << ReadFile(dir_ / "envoy.log");
  const std::string curl = "curl -s -o /dev/null -w '%{http_code} ' --max-time 15 --unix-socket " +
                           (dir_ / "retrier-api").string() + " http://api";
  struct Case {
    std::string path;
    int requests;
    int retried;
  };
  // The last case sends a single request to the cluster that was full in the first one. Its retry
  // is allowed only if the places taken then have been given back.
  for (const Case& c : {Case{"/burst", 8, 3}, Case{"/tight/burst", 8, 1}, Case{"/burst", 1, 1}}) {
    {
      // The gate can be reset here because the shell's "wait" returned only after every curl of
      // the round before had ended.
      std::lock_guard lock(up_.gate_mu);
      up_.arrived = 0;
      up_.burst = c.requests;
    }
    // The requests run as background jobs and "wait" holds the shell until the last one is done.
    // Each curl prints its code and a space, and since all codes are alike the order of finishing
    // does not matter.
    std::string out = Sh("for i in $(seq " + std::to_string(c.requests) + "); do " + curl + c.path + " & done; wait");
    std::string want;
    for (int i = 0; i < c.requests; ++i) want += "409 ";
    EXPECT_EQ(out, want) << c.path;
    std::lock_guard lock(up_.gate_mu);
    // For 8 requests this means 8 + 3 = 11 arrivals on the default cluster and 8 + 1 = 9 on the
    // tight one; the single request arrives twice.
    EXPECT_EQ(up_.arrived, c.requests + c.retried) << c.path << " x" << c.requests;
  }
}

// A cluster's circuit breakers turn away what they cannot take with 503 "overflow" and
// "x-envoy-overloaded": max_requests the requests past it; on HTTP/1.1 (a connection per
// request) max_connections the connections past it, whose requests wait among
// max_pending_requests and fail past that.
TEST_F(StandinTest, CircuitBreakersAnswerOverflow) {
  hcm::HttpConnectionManager m = RouterManager("api");
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  std::vector<Cluster> clusters;
  // Each name is at once the route prefix and the cluster, so "/conn/hold" and "/req/hold" reach
  // the same upstream handler under different limits.
  for (std::string name : {"conn", "req"}) {
    auto* r = vh->add_routes();
    r->mutable_match()->set_prefix("/" + name + "/");
    r->mutable_route()->set_cluster(name);
    Cluster c = ctor::cluster::WithAddressOfHttp1Server(name, "127.0.0.1", upstream_port_);
    auto* t = c.mutable_circuit_breakers()->add_thresholds();
    if (name == "conn") {
      // One request holds the only connection, one may wait for it, and a third finds both places
      // taken.
      t->mutable_max_connections()->set_value(1);
      t->mutable_max_pending_requests()->set_value(1);
    } else {
      t->mutable_max_requests()->set_value(1);
    }
    clusters.push_back(c);
  }
  Listener l = PipeListener("api", dir_ / "api", m);
  cp_.Set(clusters, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("api")) << ReadFile(dir_ / "envoy.log");
  const std::string curl =
      "curl -s -o /dev/null -w '%{http_code}:%header{x-envoy-overloaded}\\n' --max-time 10 "
      "--unix-socket " +
      (dir_ / "api").string() + " http://api";
  struct Case {
    std::string path;
    int requests;
    std::vector<std::string> want;  // sorted
  };
  // Of three requests to "conn", one is served, the second waits out the 600 ms and is served
  // after it, and the third gets 503. "req" has no waiting place for the second of its two
  // requests, so that one fails at once. For a 200 the overload header is absent, which leaves
  // nothing after the colon.
  for (const Case& c :
       {Case{"/conn/hold", 3, {"200:", "200:", "503:true"}}, Case{"/req/hold", 2, {"200:", "503:true"}}}) {
    std::string out = Sh("for i in $(seq " + std::to_string(c.requests) + "); do " + curl + c.path + " & done; wait");
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    // The jobs finish in no fixed order, so the lines are sorted before they are compared with the
    // sorted expectation.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.path;
  }
}

// The overload manager's connection limit counts the connections of every listener (TLS
// ones from their accept, before any handshake) and of the admin interface together; one
// past it is closed as it comes, the open ones are served, and a closed connection frees
// its place.
TEST_F(StandinTest, GlobalConnectionLimitClosesConnectionsPastIt) {
  // A self-signed certificate made for this run. The client below is told to accept it with -k,
  // since only the connection count matters here.
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=b.example "
     "-addext subjectAltName=DNS:b.example -keyout " +
     (dir_ / "b.key").string() + " -out " + (dir_ / "b.crt").string() + " 2>/dev/null");
  hcm::HttpConnectionManager m = RouterManager("api");
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  auto* r = vh->add_routes();
  r->mutable_match()->set_prefix("/");
  r->mutable_route()->set_cluster("serving:api");
  std::vector<Listener> ls;
  std::vector<int> ports;
  for (std::string name : {"a", "b"}) {
    ports.push_back(FreePort());
    Listener l;
    l.set_name(name);
    *l.mutable_address() = ctor::address::SocketAddress(ports.back());
    l.mutable_address()->mutable_socket_address()->set_address("127.0.0.1");
    auto* f = l.add_filter_chains()->add_filters();
    f->set_name(std::string(ctor::kHttpConnectionManagerFilter));
    *f->mutable_typed_config() = qx::encoders::any::MustWrap(m);
    // Only "b" speaks TLS. Both listeners carry the same routes, so they differ in nothing else.
    if (name == "b") {
      envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext tls;
      auto* c = tls.mutable_common_tls_context()->add_tls_certificates();
      c->mutable_certificate_chain()->set_inline_bytes(ReadFile(dir_ / "b.crt"));
      c->mutable_private_key()->set_inline_bytes(ReadFile(dir_ / "b.key"));
      auto* ts = l.mutable_filter_chains(0)->mutable_transport_socket();
      ts->set_name("envoy.transport_sockets.tls");
      *ts->mutable_typed_config() = qx::encoders::any::MustWrap(tls);
    }
    ls.push_back(l);
  }
  cp_.Set({UpstreamCluster()}, ls);
  // The limit of 3 equals the number of connections held open below, so the next one to any of the
  // three sockets is one too many.
  StartStandin(3);
  ASSERT_TRUE(WaitListener("a") && WaitListener("b")) << ReadFile(dir_ / "envoy.log");
  const std::string https = "curl -s -k --max-time 5 https://127.0.0.1:" + std::to_string(ports[1]) + "/";
  // Three places: the plain listener, the TLS one (no handshake yet) and the admin socket.
  int held[] = {Connect(ports[0]), Connect(ports[1]), Connect(0, dir_ / "envoy")};
  for (int fd : held) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(GetOn(Connect(ports[0])), "") << "a connection past the limit is closed unanswered";
  // curl prints nothing when the connection is closed before the handshake is done.
  EXPECT_EQ(Sh(https), "");
  EXPECT_EQ(GetOn(Connect(0, dir_ / "envoy"), "/ready"), "") << "the admin interface counts too";
  // The held connections are used only now, after the refusals, which shows that these left them
  // usable. GetOn closes each one and so frees its place.
  EXPECT_THAT(GetOn(held[2], "/ready"), testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(GetOn(held[0]), testing::StartsWith("HTTP/1.1 200"));
  close(held[1]);
  // The places of the closed connections come back.
  std::string got;
  for (int i = 0; i < 50 && got != "hello"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = Sh(https);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_THAT(GetOn(Connect(ports[0])), testing::StartsWith("HTTP/1.1 200"));
}

// A TLS listener presents the certificate its SNI names, whatever the Host.
// The path reaches the processor and the upstream as the caller sent it (no decoding, no
// slash merging, no dot segments removed), and routes match it as it stands: a prefix the
// whole ":path", an exact path the one without its query.
TEST_F(StandinTest, PathGoesOnAsSentAndRoutesMatchItAsSent) {
  const int port = FreePort();
  Listener l = ServingListener(port);
  hcm::HttpConnectionManager m;
  l.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  vh->clear_routes();
  // Exactly one argument is meant to be given; the other stays "" and is not set. The match is a
  // oneof, so setting both would keep only the path.
  auto route = [&](const std::string& prefix, const std::string& path) {
    auto* r = vh->add_routes();
    if (!prefix.empty()) r->mutable_match()->set_prefix(prefix);
    if (!path.empty()) r->mutable_match()->set_path(path);
    r->mutable_route()->set_cluster("serving:api");
  };
  route("/@gh/", "");
  route("/q?a", "");
  route("", "/exact");
  // Added last so that it catches what the routes above refuse. It answers by itself with a body
  // of its own, which tells a request that missed them from one that reached the upstream.
  auto* other = vh->add_routes();
  other->mutable_match()->set_prefix("/");
  other->mutable_direct_response()->set_status(403);
  other->mutable_direct_response()->mutable_body()->set_inline_string("elsewhere\n");
  *l.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);

  std::mutex seen_mu;
  std::vector<std::string> seen;  // ":path" as the processor got it
  // Wraps the default processor: it notes the path and still returns the normal answer. It runs on
  // server threads, hence the mutex around `seen`.
  cp_.processor = [&](const ep::ProcessingRequest& in) {
    if (in.has_request_headers()) {
      std::lock_guard lock(seen_mu);
      seen.push_back(HeaderOf(in.request_headers().headers(), ":path"));
    }
    return TestProcessor(in);
  };
  cp_.Set({UpstreamCluster()}, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:api")) << ReadFile(dir_ / "envoy.log");

  struct Case {
    std::string path;
    bool routed;  // to the upstream, else the 403 route
  };
  // "/%40gh/x" is not decoded to "/@gh/x" and so misses, while "/@gh/../admin" keeps its dot
  // segment and still has the prefix. "/q?a=1" matches the prefix "/q?a" because a prefix sees the
  // query; "/exact?q=1" matches the exact path because that one does not.
  const Case cases[] = {
      {"/@gh/x", true},
      {"/%40gh/x", false},
      {"/@gh/..%2F..%2Fadmin", true},
      {"/@gh/../admin", true},
      {"/@gh/%2e%2e/admin", true},
      {"//@gh/x", false},
      {"/@gh//x", true},
      {"/@gh/a%2Fb%5Cc?x=%2F&y=%zz", true},
      {"/@gh/x?", true},
      {"/exact?q=1", true},
      {"/exac%74", false},
      {"/exact/", false},
      {"/q?a=1", true},
      {"/q", false},
      {"/./@gh/x", false},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The whole table runs twice, over HTTP/1.1 and over HTTP/2 without TLS, because the target
  // arrives in different forms: in the request line or as ":path".
  for (const std::string flags : {"", "--http2-prior-knowledge "}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(flags + c.path);
      {
        std::lock_guard lock(seen_mu);
        seen.clear();
      }
      // Counted before the lock on up_.mu is taken below, since UpstreamRequests locks the same
      // mutex. It can be compared with the number of targets because the handler adds to both
      // lists under one lock.
      const size_t before = UpstreamRequests().size();
      // Without --path-as-is curl would resolve "/../" and "/./" itself, and these cases would
      // test nothing. The quotes protect "?" and "&" from the shell.
      std::string out = Sh("curl -s -i --max-time 10 --path-as-is " + flags + "'" + url + c.path + "'");
      {
        std::lock_guard lock(seen_mu);
        // The list was emptied for this case, so this also checks that the processor was asked
        // exactly once.
        EXPECT_EQ(seen, std::vector<std::string>{c.path});
      }
      std::lock_guard lock(up_.mu);
      if (c.routed) {
        EXPECT_THAT(out, testing::HasSubstr("hello")) << out;
        ASSERT_EQ(up_.targets.size(), before + 1);
        EXPECT_EQ(up_.targets.back(), c.path);
      } else {
        EXPECT_THAT(out, testing::HasSubstr("elsewhere")) << out;
        EXPECT_EQ(up_.targets.size(), before);
      }
    }
  }
  // The access log shows ":path" as it came.
  EXPECT_THAT(ReadFile(dir_ / "access.log"), testing::HasSubstr("/@gh/..%2F..%2Fadmin"));

  // A target with a fragment is refused before the processor or the upstream sees it.
  {
    std::lock_guard lock(seen_mu);
    seen.clear();
  }
  const size_t before = UpstreamRequests().size();
  // Sent over a raw socket because curl strips a fragment from the URL before it sends the
  // request.
  EXPECT_THAT(GetOn(Connect(port), "/@gh/x#frag"), testing::StartsWith("HTTP/1.1 400"));
  {
    std::lock_guard lock(seen_mu);
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(UpstreamRequests().size(), before);
}

// The certificate for b.example is second in the list, and the request made with that SNI carries
// a Host of another name. A choice by position or by Host would therefore give a different result.
TEST_F(StandinTest, TlsListenerSelectsCertificateBySni) {
  for (std::string host : {"a.example", "b.example"}) {
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" + host +
       " -addext subjectAltName=DNS:" + host + " -keyout " + (dir_ / (host + ".key")).string() + " -out " +
       (dir_ / (host + ".crt")).string() + " 2>/dev/null");
  }
  const int port = FreePort();
  Listener l = ServingListener(port, "ingress:https");
  hcm::HttpConnectionManager m;
  l.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  vh->set_name("ingress:a.example");
  vh->clear_domains();
  vh->add_domains("a.example");
  // Clients put a port that is not the default one into Host, so the name is listed both with and
  // without it.
  vh->add_domains("a.example:" + std::to_string(port));
  // Takes every Host the first virtual host does not name. Its direct 404 shows that virtual hosts
  // are chosen by Host even though the certificate was chosen by SNI.
  auto* catch_all = m.mutable_route_config()->add_virtual_hosts();
  catch_all->set_name("ingress: invalid");
  catch_all->add_domains("*");
  auto* r = catch_all->add_routes();
  r->mutable_match()->set_prefix("/");
  r->mutable_direct_response()->set_status(404);
  r->mutable_direct_response()->mutable_body()->set_inline_string("Not Found\n");
  *l.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);
  envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext tls;
  for (std::string host : {"a.example", "b.example"}) {
    auto* c = tls.mutable_common_tls_context()->add_tls_certificates();
    c->mutable_certificate_chain()->set_inline_bytes(ReadFile(dir_ / (host + ".crt")));
    c->mutable_private_key()->set_inline_bytes(ReadFile(dir_ / (host + ".key")));
  }
  tls.mutable_common_tls_context()->add_alpn_protocols("h2,http/1.1");
  auto* ts = l.mutable_filter_chains(0)->mutable_transport_socket();
  ts->set_name("envoy.transport_sockets.tls");
  *ts->mutable_typed_config() = qx::encoders::any::MustWrap(tls);
  cp_.Set({UpstreamCluster()}, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("ingress:https")) << ReadFile(dir_ / "envoy.log");

  const std::string p = std::to_string(port);
  // The empty input from "echo" lets s_client end after the handshake instead of waiting for the
  // keyboard; the second openssl then prints the subject of the certificate it received.
  std::string subject = Sh("echo | openssl s_client -connect 127.0.0.1:" + p +
                           " -servername b.example 2>/dev/null | openssl x509 -noout -subject");
  EXPECT_THAT(subject, testing::HasSubstr("b.example"));
  // --resolve makes curl connect to loopback while it still sends b.example as SNI. The -H option
  // changes only the Host, so the two names differ on purpose.
  std::string out = Sh("curl -s -i -k --max-time 10 --resolve b.example:" + p +
                       ":127.0.0.1 -H 'Host: unknown.example' "
                       "https://b.example:" +
                       p + "/x");
  EXPECT_THAT(out, testing::StartsWith("HTTP/2 404"));
  EXPECT_THAT(out, testing::HasSubstr("Not Found\n"));
  out = Sh("curl -s -k --http1.1 --max-time 10 --resolve a.example:" + p + ":127.0.0.1 https://a.example:" + p + "/y");
  EXPECT_EQ(out, "hello");
  auto reqs = UpstreamRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Get("X-Forwarded-Proto"), "https");
  // A loopback peer is appended as the server's own address.
  EXPECT_THAT(reqs.back().Get("X-Forwarded-For"), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// A listener naming a filter the stand-in lacks is refused with error_detail naming it;
// the listeners applied before keep serving.
TEST_F(StandinTest, RejectsUnimplementedFilterAndKeepsServing) {
  const int port = FreePort();
  cp_.Set({UpstreamCluster()}, {ServingListener(port)});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:api")) << ReadFile(dir_ / "envoy.log");
  // Waits until version 1 has been acknowledged, so that the third request examined below is the
  // reply to the second set.
  cp_.WaitLds(1);

  Listener jwt = ServingListener(FreePort(), "calling:api");
  hcm::HttpConnectionManager m;
  jwt.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
  envoy::extensions::filters::http::jwt_authn::v3::JwtAuthentication ja;
  *m.mutable_http_filters()->Add() = m.http_filters(0);
  // Moves the copy just appended to the front by swapping it down one place at a time: [a, b, c,
  // d, a'] becomes [a', a, b, c, d]. The others keep their order, and the copy in front is then
  // overwritten with the JWT filter.
  for (int i = m.http_filters_size() - 1; i > 0; --i) m.mutable_http_filters()->SwapElements(i, i - 1);
  *m.mutable_http_filters(0) = Filter(ctor::kJwtAuthnFilter, ja);
  *jwt.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);
  // A second fault of another kind in the same update, to check that the refusal reports both
  // listeners and does not stop at the first.
  Listener bad_address = ServingListener(FreePort(), "serving:bad");
  bad_address.mutable_address()->mutable_socket_address()->set_address("not-an-ip");
  cp_.Set({UpstreamCluster()}, {ServingListener(port), jwt, bad_address});

  auto lds = cp_.WaitLds(2);
  // Three requests: the subscription, the acknowledgement of version 1 and the refusal of version
  // 2.
  ASSERT_GE(lds.size(), 3u);
  EXPECT_EQ(lds[2].version_info(), "1");  // still the version applied before
  EXPECT_EQ(lds[2].response_nonce(), "n2");
  EXPECT_THAT(lds[2].error_detail().message(), testing::HasSubstr("envoy.filters.http.jwt_authn"));
  EXPECT_THAT(lds[2].error_detail().message(), testing::HasSubstr("not-an-ip"));
  // The good listener was part of the refused update too; it has to go on serving from the version
  // applied before.
  EXPECT_EQ(Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/still"), "hello");
  EXPECT_THAT(Admin("/listeners"), testing::Not(testing::HasSubstr("calling:api")));
}

}  // namespace

namespace {

// When the controller goes away the streams are opened again, with the node and the
// version applied before, and the next set is applied.
TEST_F(StandinTest, ReconnectsWhenTheControllerComesBack) {
  const int port = FreePort();
  cp_.Set({UpstreamCluster()}, {ServingListener(port)});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:api")) << ReadFile(dir_ / "envoy.log");
  cp_.WaitLds(1);

  (void)controller_->Shutdown();
  // The socket's path has to be gone before a new server can use it: binding a unix socket to a
  // path that exists fails.
  fs::remove(dir_ / "control");
  {
    std::lock_guard lock(cp_.mu);
    // Cleared while no controller is running, so entry 0 below is certain to be the first request
    // of the new stream.
    cp_.lds.clear();
  }
  const int port2 = FreePort();
  // The new set is in place before the server returns, so the first answer on the new stream can
  // already carry it.
  cp_.Set({UpstreamCluster()}, {ServingListener(port), ServingListener(port2, "serving:two")});
  controller_ = std::make_unique<platform::http::Server>(reactor_, ControllerHandler(),
                                                         platform::http::ServerOptions{.http1 = false});
  ASSERT_TRUE(controller_->ListenUnix(dir_ / "control"));
  ASSERT_TRUE(controller_->Start());

  ASSERT_TRUE(WaitListener("serving:two")) << ReadFile(dir_ / "envoy.log");
  auto lds = cp_.WaitLds(1);
  ASSERT_GE(lds.size(), 2u);
  // A new stream starts over: the node is sent again, but the version is the last one applied and
  // not "". The entry after it acknowledges version 2.
  EXPECT_EQ(lds[0].node().id(), "qx");
  EXPECT_EQ(lds[0].version_info(), "1");
  EXPECT_EQ(lds[1].version_info(), "2");
  EXPECT_EQ(Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port2) + "/two"), "hello");
}

}  // namespace

namespace {

// RBAC denial with the local reply mapper's body, and basic auth in front of an HTTP/2
// upstream on a unix socket.
TEST_F(StandinTest, DeniesByAddressAndChecksBasicAuth) {
  // HTTP/2 upstream on a pipe, as QX's built-in servers are reached.
  std::vector<platform::http::Headers> seen;
  std::mutex seen_mu;
  // Serves HTTP/2 only, so an answer at all shows that the cluster speaks HTTP/2 to it. The
  // handler also records the host and protocol it was given.
  platform::http::Server echo(
      reactor_,
      [&](platform::http::Request& r, platform::http::ResponseWriter& w) {
        {
          std::lock_guard lock(seen_mu);
          auto h = r.header;
          h.Set("X-Test-Host", r.host);
          h.Set("X-Test-Proto", r.proto);
          seen.push_back(h);
        }
        (void)w.Write("echo");
      },
      platform::http::ServerOptions{.http1 = false});
  ASSERT_TRUE(echo.ListenUnix(dir_ / "echo"));
  ASSERT_TRUE(echo.Start());

  const int denied_port = FreePort(), auth_port = FreePort();
  Listener denied = ServingListener(denied_port, "ingress:http");
  hcm::HttpConnectionManager m;
  denied.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
  envoy::extensions::filters::http::rbac::v3::RBAC rbac;
  rbac.mutable_rules()->set_action(envoy::config::rbac::v3::RBAC::DENY);
  auto& policy = (*rbac.mutable_rules()->mutable_policies())["my-rules"];
  policy.add_permissions()->set_any(true);
  policy.add_principals()->mutable_remote_ip()->set_address_prefix("127.0.0.0");
  policy.mutable_principals(0)->mutable_remote_ip()->mutable_prefix_len()->set_value(8);
  *m.mutable_http_filters()->Add() = m.http_filters(0);
  // Brings the appended entry to the front, where it is replaced by the RBAC filter. The denial
  // then comes before the other filters have run.
  for (int i = m.http_filters_size() - 1; i > 0; --i) m.mutable_http_filters()->SwapElements(i, i - 1);
  *m.mutable_http_filters(0) = Filter(ctor::kRbacFilter, rbac);
  auto* mapper = m.mutable_local_reply_config()->add_mappers();
  // The comparison operator is left unset, which means equality, so the mapper applies to replies
  // with status 403 and leaves others alone.
  auto* cmp = mapper->mutable_filter()->mutable_status_code_filter()->mutable_comparison();
  cmp->mutable_value()->set_default_value(403);
  cmp->mutable_value()->set_runtime_key("key_b");
  mapper->mutable_status_code()->set_value(403);
  mapper->mutable_body()->set_inline_bytes("Nope.\n");
  *denied.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);

  Listener auth = ServingListener(auth_port, "serving:auth");
  hcm::HttpConnectionManager am;
  auth.filter_chains(0).filters(0).typed_config().UnpackTo(&am);
  envoy::extensions::filters::http::basic_auth::v3::BasicAuth ba;
  // "secret" under SHA-1, in the htpasswd {SHA} form.
  ba.mutable_users()->set_inline_string("alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n");
  // The user name that passed the check goes upstream in this header; the test also sends a forged
  // one to see that it is replaced.
  ba.set_forward_username_header("User-Name");
  *am.mutable_http_filters()->Add() = am.http_filters(0);
  // Stops at index 2 instead of 0: of [remove, add, processor, router, copy] the result is
  // [remove, add, copy, processor, router]. Basic auth thus runs after the mode headers are set
  // and before the processor.
  for (int i = am.http_filters_size() - 1; i > 2; --i) am.mutable_http_filters()->SwapElements(i, i - 1);
  *am.mutable_http_filters(2) = Filter(ctor::kBasicAuthFilter, ba);
  am.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()->set_cluster("serving:echo");
  *auth.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(am);

  cp_.Set({UpstreamCluster(), ctor::cluster::WithHTTP2Socket("serving:echo", dir_ / "echo")}, {denied, auth});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:auth")) << ReadFile(dir_ / "envoy.log");

  std::string out = Sh("curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(denied_port) + "/x");
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 403"));
  // Checks the end of the output from the blank line on, so the body is exactly the mapper's text
  // with nothing before or after it.
  EXPECT_THAT(out, testing::EndsWith("\r\n\r\nNope.\n"));
  EXPECT_TRUE(UpstreamRequests().empty());

  const std::string url = "http://127.0.0.1:" + std::to_string(auth_port) + "/who";
  struct Case {
    std::string user;
    std::string code;
  };
  // No credentials, a wrong password, an unknown user and the right pair: the first three must
  // look alike to the caller.
  const Case cases[] = {{"", "401"}, {"-u alice:wrong", "401"}, {"-u bob:secret", "401"}, {"-u alice:secret", "200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + c.user + " -H 'User-Name: forged' " + url),
              c.code);
  }
  std::lock_guard lock(seen_mu);
  // Only the accepted request got through to the upstream. Its User-Name must be the checked name
  // alone, with the forged value gone.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Values("User-Name"), std::vector<std::string>{"alice"});
  EXPECT_EQ(seen[0].Get("X-Test-Proto"), "HTTP/2.0");
  EXPECT_EQ(seen[0].Get("X-Test-Host"), "127.0.0.1:" + std::to_string(auth_port));
  EXPECT_EQ(seen[0].Get("Proxy-Mode"), "serving");
}

}  // namespace

namespace {

// Answers every connection with canned bytes once the request is in: an HTTP/1.1 head
// and its Content-Length body, or (http2) the client's frames up to END_STREAM, its
// SETTINGS acknowledged. Records each request's raw bytes.
class CannedUpstream {
 public:
  // The socket is bound and listening before the thread starts, so port() is valid as soon as the
  // constructor returns and early connections wait in the queue. The thread starts last because
  // Loop uses fd_.
  CannedUpstream(bool http2, std::string answer) : http2_(http2), answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CannedUpstream() {
    // shutdown makes an accept4 that is blocked in Loop fail, so the thread returns and join can
    // finish. If Serve is busy, join waits until it is done, and its receive timeouts bound a
    // silent client.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // An HTTP/2 frame.
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    // Builds the nine-byte header: a 24-bit payload length, the type, the flags and a 32-bit
    // stream id, with the high byte first. For a payload of 13 bytes the length bytes are 0, 0,
    // 13.
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
    return f + payload;
  }

 private:
  // Handles one connection at a time and one request on each; others wait in the listen queue
  // meanwhile. It ends when accept4 fails, which the destructor brings about.
  void Loop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Serve(c);
      close(c);
    }
  }
  void Serve(int c) {
    // A client that falls silent for 10 s makes recv fail, so `more` returns false and Serve gives
    // up without recording or answering.
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    // Appends what has come to `in`. False means a close, an error or a timeout, and the callers
    // treat all three as the end of the connection.
    auto more = [&] {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    auto send_all = [&](const std::string& out) { (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL); };
    if (!http2_) {
      size_t head_end;
      // The head may arrive in several reads, so the search starts again over all that is there
      // after each one.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) return;
      }
      std::smatch m;
      const std::string head = in.substr(0, head_end);
      size_t length = 0;
      // Without a Content-Length the length stays 0 and the answer follows right after the head.
      if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
      // The request is whole once the head, the 4 bytes of the blank line and the body are in.
      // With the body "small" that is head_end + 9 bytes.
      while (in.size() < head_end + 4 + length) {
        if (!more()) return;
      }
    } else {
      // An HTTP/2 server has to open with a SETTINGS frame; an empty one keeps all the defaults.
      send_all(Frame(4, 0, 0, ""));  // SETTINGS
      size_t pos = 24;               // after the client preface
      for (bool ended = false; !ended;) {
        while (in.size() < pos + 9) {
          if (!more()) return;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
        const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
        while (in.size() < pos + 9 + len) {
          if (!more()) return;
        }
        if (h[3] == 4 && (h[4] & 1) == 0) send_all(Frame(4, 1, 0, ""));  // SETTINGS ACK
        if ((h[3] == 0 || h[3] == 1) && (h[4] & 1) != 0) ended = true;   // DATA or HEADERS with END_STREAM
        pos += 9 + len;
      }
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a test that has received the answer will find the
      // request in Requests().
      requests_.push_back(in);
    }
    send_all(answer_);
    if (http2_) send_all(Frame(7, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8)));  // GOAWAY after stream 1
    // Let the client read everything before the socket closes.
    shutdown(c, SHUT_WR);
    tv = {2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Discards what still comes until the client closes or is quiet for 2 s. Closing a socket with
    // unread data can make TCP send a reset, which could destroy the answer before the client has
    // read it.
    while (more()) {
    }
  }

  bool http2_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the serving thread fills and the test reads.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Interim answers are not final ones: curl's "Expect: 100-continue" upload comes through
// whole, and 1xx answers of HTTP/1.1 and HTTP/2 upstreams are dropped before the final
// answer, which reaches the caller.
TEST_F(StandinTest, InterimAnswersPrecedeTheFinalOne) {
  // HPACK: ":status" by its static index (8) with a literal value; ":status: 200" indexed.
  const std::string h2_answer = CannedUpstream::Frame(1, 4, 1,
                                                      std::string("\x08\x03"
                                                                  "103",
                                                                  5)) +
                                CannedUpstream::Frame(1, 4, 1,
                                                      std::string("\x08\x03"
                                                                  "100",
                                                                  5)) +
                                CannedUpstream::Frame(1, 4, 1, "\x88") +
                                CannedUpstream::Frame(0, 1, 1, "final over h2");
  // Two interim heads come before the real one, in the same write. A proxy that took the first
  // head for the final answer would pass on 103 and lose the 201 and its body.
  CannedUpstream h1(false,
                    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nContent-Length: 13\r\nConnection: close\r\n\r\nfinal over h1");
  CannedUpstream h2(true, h2_answer);

  // The usual serving listener with only the cluster of its single route changed, so these answers
  // pass through the processor as well.
  auto routed = [&](int port, const std::string& name, const std::string& cluster) {
    Listener l = ServingListener(port, name);
    hcm::HttpConnectionManager m;
    l.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
    m.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()->set_cluster(cluster);
    *l.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);
    return l;
  };
  const int port = FreePort(), h1_port = FreePort(), h2_port = FreePort();
  cp_.Set({UpstreamCluster(), ctor::cluster::WithAddressOfHttp1Server("serving:h1", "127.0.0.1", h1.port()),
           ctor::cluster::WithAddressOfHttp2Server("serving:h2", "127.0.0.1", h2.port())},
          {ServingListener(port), routed(h1_port, "serving:h1", "serving:h1"),
           routed(h2_port, "serving:h2", "serving:h2")});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:h2")) << ReadFile(dir_ / "envoy.log");

  // A 3 MB upload: curl asks for "100 Continue" before it sends the body.
  {
    // The inner block closes the file before curl reads it. 3 << 20 is 3145728 bytes, the number
    // the upstream reports back.
    std::ofstream big(dir_ / "3mb", std::ios::binary);
    big << std::string(3 << 20, 'x');
  }
  const std::string curl = "curl -s -i --max-time 20 -X POST --data-binary @" + (dir_ / "3mb").string() + " ";
  std::string out = Sh(curl + "http://127.0.0.1:" + std::to_string(port) + "/upload");
  // curl -i prints interim heads too, so the pattern allows one "100 Continue" before the final
  // status but nothing else.
  EXPECT_THAT(out, testing::ContainsRegex("^(HTTP/1.1 100 Continue\r\n\r\n)?HTTP/1.1 200 "));
  EXPECT_THAT(out, testing::EndsWith("\r\n\r\n3145728 bytes"));
  auto reqs = UpstreamRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Get("Expect"), "");  // answered by the stand-in, not passed on

  struct Case {
    int port;
    std::string status, body;
  } cases[] = {{h1_port, "HTTP/1.1 201", "final over h1"}, {h2_port, "HTTP/1.1 200", "final over h2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The Expect header is set by hand because curl does not add it for a body this small.
    out = Sh("curl -s -i --max-time 20 -H 'Expect: 100-continue' --data-binary small http://127.0.0.1:" +
             std::to_string(c.port) + "/interim");
    EXPECT_THAT(out, testing::ContainsRegex("^(HTTP/1.1 100 Continue\r\n\r\n)?" + c.status + " "));
    EXPECT_THAT(out, testing::HasSubstr("Proxy-Version: test"));  // the final head went through the processor
    EXPECT_THAT(out, testing::EndsWith("\r\n\r\n" + c.body));
  }
  // Exactly one request: the interim answers led to no second try.
  ASSERT_EQ(h1.Requests().size(), 1u);
  EXPECT_THAT(h1.Requests()[0], testing::Not(testing::ContainsRegex("[Ee]xpect:")));
  EXPECT_THAT(h1.Requests()[0], testing::EndsWith("\r\n\r\nsmall"));
  EXPECT_EQ(h2.Requests().size(), 1u);
}

// STREAMED bodies reach the processor in pieces of 16 KiB, one message each, answered one
// by one: end_of_stream on the last piece only (never when trailers follow), no body
// message for an empty body, and each piece's mutation applied to that piece alone. The
// processor upper-cases every request piece and replaces every response piece by its
// length.
TEST_F(StandinTest, StreamedBodiesGoInPiecesEachAnswered) {
  std::mutex mu;
  std::vector<std::string> seen;  // one line per message
  cp_.processor = [&](const ep::ProcessingRequest& in) {
    // Stays empty for response headers and request trailers, which are not recorded; that is why
    // the lists expected below do not mention them.
    std::string line;
    if (in.has_request_headers()) {
      line = "request_headers" + std::string(in.request_headers().end_of_stream() ? " end" : "");
    } else if (in.has_request_body()) {
      line = "request_body " + std::to_string(in.request_body().body().size()) +
             (in.request_body().end_of_stream() ? " end" : "");
    } else if (in.has_response_body()) {
      line = "response_body " + std::to_string(in.response_body().body().size()) +
             (in.response_body().end_of_stream() ? " end" : "");
    } else if (in.has_response_trailers()) {
      line = "response_trailers";
    }
    if (!line.empty()) {
      std::lock_guard lock(mu);
      seen.push_back(line);
    }
    // Starts from the default answer and then changes it for body messages.
    ep::ProcessingResponse out = TestProcessor(in);
    if (in.has_request_body() && in.request_body().body().starts_with("refuse")) {
      // Selecting the immediate response replaces the request_body member that TestProcessor had
      // set, as both are in the same oneof.
      out.mutable_immediate_response()->mutable_status()->set_code(envoy::type::v3::StatusCode(403));
      out.mutable_immediate_response()->set_body("refused");
    } else if (in.has_request_body() && in.request_body().body().starts_with("drop")) {
      out.mutable_request_body()->mutable_response()->mutable_body_mutation()->set_clear_body(true);
    } else if (in.has_request_body()) {
      std::string piece = in.request_body().body();
      for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.mutable_request_body()->mutable_response()->mutable_body_mutation()->set_body(piece);
      // Envoy applies no header mutation from a streamed body's answer.
      auto* h = out.mutable_request_body()->mutable_response()->mutable_header_mutation()->add_set_headers();
      h->mutable_header()->set_key("x-from-body");
      h->mutable_header()->set_raw_value("yes");
    } else if (in.has_response_body()) {
      // The answer's length differs from the piece's, so the caller's output shows how the
      // response was cut: one number and a ";" for each piece.
      out.mutable_response_body()->mutable_response()->mutable_body_mutation()->set_body(
          std::to_string(in.response_body().body().size()) + ";");
    }
    return out;
  };
  auto take = [&] {
    std::lock_guard lock(mu);
    // Hands over the messages seen so far and leaves the list empty, so each step below checks
    // only its own.
    return std::exchange(seen, {});
  };

  Listener h2 = ServingListener(FreePort(), "serving:h2");
  {
    hcm::HttpConnectionManager m;
    h2.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
    m.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()->set_cluster("serving:h2");
    *h2.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config() = qx::encoders::any::MustWrap(m);
  }
  const int port = FreePort();
  const int h2_port = static_cast<int>(h2.address().socket_address().port_value());
  // Both clusters lead to the same upstream server, one over HTTP/1.1 and one over HTTP/2, so the
  // two results can be compared directly.
  cp_.Set({UpstreamCluster(), ctor::cluster::WithAddressOfHttp2Server("serving:h2", "127.0.0.1", upstream_port_)},
          {ServingListener(port), h2});
  StartStandin();
  ASSERT_TRUE(WaitListener("serving:h2")) << ReadFile(dir_ / "envoy.log");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // 40000 bytes: pieces of 16384, 16384 and 7232 each way.
  std::string body;
  // A repeating alphabet and not a single letter, so pieces joined in the wrong order would be
  // noticed.
  for (int i = 0; i < 40000; ++i) body += static_cast<char>('a' + i % 26);
  std::ofstream(dir_ / "body", std::ios::binary) << body;
  std::string out = Sh("curl -s --max-time 10 --data-binary @" + (dir_ / "body").string() + " " + url + "/echo-body");
  EXPECT_EQ(out, "16384;16384;7232;");
  EXPECT_THAT(take(), testing::ElementsAre("request_headers", "request_body 16384", "request_body 16384",
                                           "request_body 7232 end", "response_body 16384", "response_body 16384",
                                           "response_body 7232 end"));
  auto reqs = UpstreamRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Upper-casing keeps the length of each piece, so the length the caller declared is still right.
  EXPECT_EQ(reqs[0].Get("Content-Length"), "40000");
  EXPECT_EQ(reqs[0].Get("X-From-Body"), "");
  // The same through the HTTP/2 cluster. The upstream got the upper-cased body both times:
  // the mutated pieces were joined in order.
  EXPECT_EQ(Sh("curl -s --max-time 10 --data-binary @" + (dir_ / "body").string() +
               " http://127.0.0.1:" + std::to_string(h2_port) + "/echo-body"),
            "16384;16384;7232;");
  // Again one header message, three request pieces and three response pieces.
  EXPECT_EQ(take().size(), 7u);
  std::string upper = body;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    std::lock_guard lock(up_.mu);
    ASSERT_EQ(up_.bodies.size(), 2u);
    EXPECT_EQ(up_.bodies[0], upper);
    EXPECT_EQ(up_.bodies[1], upper);
  }

  // No body: the headers end the stream and no body message goes; a short answer is one piece.
  EXPECT_EQ(Sh("curl -s --max-time 10 " + url + "/hello"), "5;");
  // "hello" is a single piece of 5 bytes that also ends the stream, hence "5;" for the caller.
  EXPECT_THAT(take(), testing::ElementsAre("request_headers end", "response_body 5 end"));

  // Trailers follow the answer's body: no piece carries end_of_stream.
  EXPECT_EQ(Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(h2_port) + "/trailers"), "16384;3616;");
  EXPECT_THAT(take(), testing::ElementsAre("request_headers end", "response_body 16384", "response_body 3616",
                                           "response_trailers"));

  // A cleared piece is dropped and the next one kept: the upstream gets the second only.
  std::ofstream(dir_ / "body", std::ios::binary) << "drop" << std::string(16380, 'x') << std::string(100, 'y');
  // "drop" and 16380 times "x" fill the first piece of 16384 bytes exactly, so the second one is
  // the 100 times "y" alone. The upstream echoes 100 bytes, which the processor turns into "100;".
  EXPECT_EQ(Sh("curl -s --max-time 10 --data-binary @" + (dir_ / "body").string() + " " + url + "/echo-body"), "100;");
  EXPECT_THAT(take(), testing::ElementsAre("request_headers", "request_body 16384", "request_body 100 end",
                                           "response_body 100 end"));
  {
    std::lock_guard lock(up_.mu);
    ASSERT_EQ(up_.bodies.size(), 3u);
    EXPECT_EQ(up_.bodies[2], std::string(100, 'Y'));
  }

  // An immediate answer to the first piece answers the caller; no further piece goes.
  std::ofstream(dir_ / "body", std::ios::binary) << "refuse" << std::string(40000, 'x');
  EXPECT_EQ(Sh("curl -s --max-time 10 -w ' %{http_code}' --data-binary @" + (dir_ / "body").string() + " " + url +
               "/echo-body"),
            "refused 403");
  // The body had 40006 bytes, enough for three pieces, yet only the first was sent: the refusal
  // ended the exchange.
  EXPECT_THAT(take(), testing::ElementsAre("request_headers", "request_body 16384"));
  std::lock_guard lock(up_.mu);
  // Still the three bodies of the steps before, so the refused upload was not recorded upstream.
  EXPECT_EQ(up_.bodies.size(), 3u);
}

// QX's upstream TLS clusters through the stand-in: the certificate must chain to the CA
// and name the host (a valid certificate for another name is refused), and TLS 1.3 is
// allowed (a server that speaks nothing older answers).
TEST_F(StandinTest, UpstreamTlsChecksTheNameAndAllowsTls13) {
  const std::string d = dir_.str() + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A CA made for this run; the server certificates below are signed by it. Both chain to the same
  // trusted root, so the name is the only thing that can set them apart.
  Sh("openssl req -x509" + ec + " -days 1 -subj /CN=TestCA -addext basicConstraints=critical,CA:TRUE" +
     " -addext keyUsage=critical,keyCertSign -keyout " + d + "ca.key -out " + d + "ca.crt 2>/dev/null");
  for (std::string name : {"localhost", "other.example"}) {
    // The stream is a temporary that closes at the end of the statement, so openssl finds the
    // extension file complete.
    std::ofstream(d + name + ".ext") << "subjectAltName=DNS:" << name << "\n";
    Sh("openssl req" + ec + " -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name +
       ".csr 2>/dev/null && openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.crt -CAkey " + d +
       "ca.key -CAcreateserial -days 1 -extfile " + d + name + ".ext -out " + d + name + ".crt 2>/dev/null");
  }
  struct Case {
    std::string name;
    std::string cert;  // the name the server's certificate carries
    std::vector<std::string> versions;
    std::string want;
  };
  // In both cases the cluster connects to "localhost". The first server shows a valid certificate
  // for another name, the second shows the right one but accepts TLS 1.3 only.
  const Case cases[] = {
      {"other-name", "other.example", {}, "503"},
      {"tls13-only", "localhost", {"-tls1_3"}, "200"},
  };
  std::vector<std::unique_ptr<platform::testsupport::Child>> servers;
  std::vector<Cluster> clusters;
  hcm::HttpConnectionManager m = RouterManager("calling");
  auto* vh = m.mutable_route_config()->mutable_virtual_hosts(0);
  for (const auto& c : cases) {
    const int port = FreePort();
    // With -www the server answers a request with a status page, which gives the 200 that is
    // expected when the handshake succeeds.
    std::vector<std::string> argv{"/usr/bin/openssl",
                                  "s_server",
                                  "-quiet",
                                  "-www",
                                  "-accept",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-cert",
                                  d + c.cert + ".crt",
                                  "-key",
                                  d + c.cert + ".key"};
    argv.insert(argv.end(), c.versions.begin(), c.versions.end());
    servers.push_back(std::make_unique<platform::testsupport::Child>(argv));
    clusters.push_back(ctor::cluster::WithHttpsHost("calling:" + c.name, "localhost", static_cast<uint32_t>(port),
                                                    false, "http1", ctor::cluster::CaBundle{d + "ca.crt", true}));
    auto* r = vh->add_routes();
    r->mutable_match()->set_prefix("/" + c.name);
    r->mutable_route()->set_cluster("calling:" + c.name);
  }
  Listener l = PipeListener("calling:tls", dir_ / "calling-tls", m);
  cp_.Set(clusters, {l});
  StartStandin();
  ASSERT_TRUE(WaitListener("calling:tls")) << ReadFile(dir_ / "envoy.log");
  for (const auto& cl : clusters) {  // the servers listen
    const std::string port = std::to_string(
        cl.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().socket_address().port_value());
    // Asks each server directly, without checking its certificate, until it answers. This matters
    // for "other-name": a server that is not listening yet would also lead to a 503, and the case
    // would pass for the wrong reason.
    for (int i = 0; i < 100 && Sh("curl -s -o /dev/null -w '%{http_code}' -k https://127.0.0.1:" + port) != "200";
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path's first part picks the route, and with it the cluster and the server of this case.
    EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --unix-socket " +
                 (dir_ / "calling-tls").string() + " http://api/" + c.name),
              c.want);
  }
  for (auto& s : servers) s->Signal(SIGTERM);
}

}  // namespace
