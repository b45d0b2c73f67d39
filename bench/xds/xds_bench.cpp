// A configuration push as the running process makes it: the controller worker serves the
// discovery streams on its socket, one cluster stream and one listener stream are attached
// (an HTTP/2 client playing Envoy), and each iteration runs xds::Update on the stored
// configuration until both streams have taken the new encoded sets.
//
// The configuration is a mix of N APIs in a real database: 70% calling (TLS, local and DNS
// targets, JWT requirements, a few "@" targets; headers from stored secrets, operations),
// 20% serving (local, built-in and API-reference backends, basic auth) and 10% ingress
// hosts (certificates, sign-in clients), with secrets, sessions and blocks.
//
//   Push/N   the whole path, with the rebuild's steps as counters (ms): read (one read-only
//            transaction), clusters, listeners (building), encode, deliver (until both
//            streams have the sets).
//
// `xds_bench --store DIR N` stores the same mix in a new instance under DIR (for running a
// real qx over it) and exits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/base/worker.h"
#include "internal/config/names/names.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/xds/testing.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/storage/storage.h"
#include "platform/base/log.h"
#include "platform/http/client.h"
#include "platform/http/reactor.h"

namespace {

namespace fs = std::filesystem;
namespace core = qx::storage::core;
using ::envoy::service::discovery::v3::DiscoveryRequest;
using platform::Context;

constexpr const char* kClusterType = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr const char* kListenerType = "type.googleapis.com/envoy.config.listener.v3.Listener";

// Pads to five digits, so Id("calling", 7) gives "calling00007". Rows and the references to them
// are both built here, which keeps them matching.
std::string Id(const char* kind, int i) {
  char id[32];
  std::snprintf(id, sizeof id, "%s%05d", kind, i);
  return id;
}

// Only the shape of a PEM file: the body is filler and does not decode. For "h00009.example.com"
// (18 characters) each of the 20 lines is 71 bytes, so the body is 1420 bytes, and the id makes it
// differ from host to host.
std::string Pem(const std::string& what, const std::string& id) {
  std::string body;
  for (int i = 0; i < 20; ++i) body += "MIIB" + id + std::string(48, 'A') + "\n";
  return "-----BEGIN " + what + "-----\n" + body + "-----END " + what + "-----\n";
}

// The header carries the secret's id, not its value, so `secret` must be below the number of
// secrets Store saves.
qx::config::ApplyHeader SecretHeader(std::string name, int secret) {
  qx::config::ApplyHeader h;
  h.Id = std::move(name);
  h.Secret = Id("secret", secret);
  return h;
}

// Stores the mix of `n` APIs (replacing what the tables held).
void Store(int n) {
  auto tx = core::ReadWriteConnection(Context::Background(), "bench store");
  if (!tx) std::abort();
  core::ReadWriteScope scope(*tx);
  // The benchmark sizes share one database and reuse the same ids, so rows of the previous size
  // must go first. A failed statement here or below aborts, so no run measures a partly stored
  // mix.
  for (const char* table :
       {"callingapis", "servingapis", "ingresshosts", "certificates", "secrets", "oauthsessions", "blocks"}) {
    if (!tx->Exec(std::string("DELETE FROM ") + table)) std::abort();
  }
  // At least one secret, since the indices below are taken modulo this count: n = 1000 gives 100,
  // n = 5 gives 1 instead of a division by zero.
  const int secrets = std::max(1, n / 10);
  for (int i = 0; i < secrets; ++i) {
    if (!core::SaveSecret(*tx, {.Id = Id("secret", i), .Value = "token-" + std::to_string(i)})) std::abort();
  }
  for (int i = 0; i < 20; ++i) {
    qx::config::OAuthSession s;
    s.Id = "session-" + std::to_string(i);
    // The id of the first ingress host, made at i = 9, so the host exists once n is at least 10.
    // The 20 sessions spread over three PDS hosts, pds0 to pds2.
    s.Host = "h00009.example.com";
    s.ATProtoCredential.emplace();
    s.ATProtoCredential->Pds = "https://pds" + std::to_string(i % 3) + ".example.com";
    if (!core::SaveOAuthSession(*tx, s)) std::abort();
  }
  for (int i = 0; i < 20; ++i) {
    if (!core::SaveBlock(*tx, {.Id = "203.0.113." + std::to_string(i)})) std::abort();
  }
  // Index of the latest API stored of each kind, -1 before the first. Backends refer back through
  // these, so a reference names a row already saved.
  int last_calling = -1, last_serving = -1;
  for (int i = 0; i < n; ++i) {
    // Each run of ten indices gives seven calling APIs (0-6), two serving APIs (7, 8) and one
    // ingress host (9).
    const int kind = i % 10;
    if (kind < 7) {
      qx::config::CallingApi a;
      a.Id = Id("calling", i);
      a.Name = "Calling API " + std::to_string(i);
      // 7 and 10 share no factor, so the target forms do not line up with `kind`: in 70
      // consecutive indices each remainder falls on exactly seven calling APIs.
      switch (i % 7) {
        case 2:
          a.Target = "localhost:" + std::to_string(10000 + i % 20000);
          // With n up to 10000 these ports stay within 20000-29999, clear of the serving ports,
          // which start at 30000.
          a.Port = 20000 + i;
          break;
        case 3:
          a.Target = "svc" + std::to_string(i) + ".internal:8443";
          break;
        case 4:
          a.Target = "secure.example.com";
          a.RequireJwt.emplace();
          // Calling indices end in 0 to 6, so these APIs share seven key URLs however large n is.
          a.RequireJwt->JwksUrl = "https://keys" + std::to_string(i % 10) + ".example.com/jwks.json";
          break;
        case 5:
          // i % 70 == 5 implies both i % 7 == 5 and a last digit of 5, so one in seven of this
          // case gets "@": 5, 75, 145 and so on.
          a.Target = i % 70 == 5 ? "@" : "api.example.com";
          break;
        case 6:
          a.Target = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ":50051";
          a.Protocol = "http2";
          break;
        default:
          a.Target = "api" + std::to_string(i) + ".example.com";
      }
      a.ApplyHeader.push_back(SecretHeader("Authorization", i % secrets));
      for (int op = 0; op < 5; ++op) {
        qx::config::ApiOperation o;
        o.Id = "op" + std::to_string(op);
        o.Method = op % 2 ? "POST" : "GET";
        o.Path = "/v1/items/" + std::to_string(op) + "/{id}";
        o.Description = "Operation " + std::to_string(op) + " of the API, with a description of some length.";
        // The operations take consecutive secrets and wrap at the end: with 100 secrets, i = 996
        // uses 96, 97, 98, 99 and 0.
        o.ApplyHeaders.push_back(SecretHeader("X-Api-Key", (i + op) % secrets));
        a.Operations.push_back(std::move(o));
      }
      if (!core::SaveCallingApi(*tx, a)) std::abort();
      last_calling = i;
    } else if (kind < 9) {
      qx::config::ServingApi a;
      a.Id = Id("serving", i);
      switch (i % 4) {
        case 0:
          a.Backend = "localhost:" + std::to_string(3000 + i % 1000);
          break;
        case 1:
          a.Backend = "internal:echo";
          a.Port = 30000 + i;
          break;
        case 2:
          // This case falls on i = 18, 38, 58 and so on, where the serving API just before (17,
          // 37, 57) has the built-in echo backend. Reference chains are therefore one step long
          // and cannot form a cycle.
          a.Backend = last_serving >= 0 ? "serving:" + Id("serving", last_serving) : "internal:echo";
          break;
        default:
          a.Backend = last_calling >= 0 ? "calling:" + Id("calling", last_calling) : "internal:echo";
      }
      if (i % 3 == 0) {
        a.RequireBasic.emplace();
        a.RequireBasic->Users = "alice:$apr1$abc$xyz";
      }
      for (int op = 0; op < 3; ++op) {
        qx::config::ApiOperation o;
        o.Id = "op" + std::to_string(op);
        o.Method = "GET";
        o.Path = "/items/" + std::to_string(op);
        a.Operations.push_back(std::move(o));
      }
      if (!core::SaveServingApi(*tx, a)) std::abort();
      last_serving = i;
    } else {
      qx::config::IngressHost h;
      h.Id = "h" + Id("", i) + ".example.com";
      // Hosts alternate: i = 9 goes to serving00008, i = 19 to localhost:8080.
      h.Backend = last_serving >= 0 && i % 20 == 9 ? "serving:" + Id("serving", last_serving) : "localhost:8080";
      if (i % 30 == 9) {
        h.OAuthClients.emplace_back();
        h.OAuthClients.back().Id = "github";
      }
      if (!core::SaveIngressHost(*tx, h)) std::abort();
      // One host in ten has no certificate yet.
      if (i % 100 != 99) {
        qx::config::Certificate c;
        c.Id = h.Id;
        c.Contents = Pem("CERTIFICATE", h.Id);
        c.PrivateKey = Pem("PRIVATE KEY", h.Id);
        if (!core::SaveCertificate(*tx, c)) std::abort();
      }
    }
  }
}

// An instance under `dir` with the configuration database set up as qx sets it up.
void SetUpInstance(const std::string& dir) {
  // The order matters: the directories are set before storage opens its databases, and name
  // resolution is given stores that storage provides. `dir` serves as both data and cache
  // directory.
  if (!qx::base::Setup(0, dir, dir)) std::abort();
  if (!qx::storage::Setup(true)) std::abort();
  qx::config::names::Setup({.store = &qx::storage::NamesConfigStore(), .cache = &qx::storage::NamesResolutionCache()});
}

// One discovery stream of the client, gRPC-framed.
class Stream {
 public:
  Stream(platform::http::Client& client, const std::string& path, const char* type_url) : type_url_(type_url) {
    platform::http::Headers h;
    // gRPC over HTTP/2 requires this content type and "te: trailers".
    h.Set("content-type", "application/grpc");
    h.Set("te", "trailers");
    auto s = client.Open(Context::Background(), "POST", "http://controller" + path, h, true);
    if (!s) Die("open " + path, s.error().message());
    s_ = std::move(*s);
  }

  void Request(const std::string& version) {
    // An empty version is the first request of a stream; later calls send back the version just
    // received as the acknowledgement. No resource names are set, which asks for the whole set.
    DiscoveryRequest r;
    r.set_version_info(version);
    r.set_type_url(type_url_);
    const std::string bytes = r.SerializeAsString();
    // Byte 0 stays zero for "not compressed"; bytes 1-4 hold the length, high byte first. A
    // 300-byte message starts 00 00 00 01 2C.
    std::string frame(5, '\0');
    const auto n = static_cast<uint32_t>(bytes.size());
    frame[1] = static_cast<char>(n >> 24);
    frame[2] = static_cast<char>(n >> 16);
    frame[3] = static_cast<char>(n >> 8);
    frame[4] = static_cast<char>(n);
    frame += bytes;
    if (auto ok = s_->Write(frame); !ok) Die("write", ok.error().message());
    // The response head is awaited only after the first message is written, because a server may
    // hold it back until it has read a request.
    if (!head_) {
      if (auto ok = s_->WaitHead(); !ok) Die("head", ok.error().message());
      head_ = true;
    }
  }

  // The next response's version; its bytes are counted, not decoded.
  std::string Receive(size_t* bytes) {
    Fill(5);
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    // The length must be taken before the next Fill, which can reallocate `buf_` and leave `p`
    // dangling.
    const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
    Fill(5 + n);
    *bytes = n;
    // The version is the first field of the response.
    std::string version;
    // 0x0a is the tag of field 1 as a length-delimited value, byte 6 is its length and the text
    // starts at byte 7. One length byte covers versions up to 127 bytes. Without the field the
    // version comes back empty.
    if (n > 2 && buf_[5] == 0x0a) version = buf_.substr(7, static_cast<unsigned char>(buf_[6]));
    // Removes this frame only: a read may already have brought in the start of the next one.
    buf_.erase(0, 5 + n);
    return version;
  }

 private:
  [[noreturn]] static void Die(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "xds_bench: %s: %s\n", what.c_str(), why.c_str());
    std::exit(1);
  }
  // Reads until at least `want` bytes are buffered, possibly more. Reserving up front spares
  // repeated regrowth while a large set arrives.
  void Fill(size_t want) {
    if (buf_.capacity() < want) buf_.reserve(want);
    while (buf_.size() < want) {
      auto n = s_->Read(std::span<char>(chunk_.get(), kChunk));
      if (!n) Die("read", n.error().message());
      buf_.append(chunk_.get(), *n);
    }
  }

  static constexpr size_t kChunk = 1 << 20;
  // Left uninitialised, since Read overwrites what is then appended.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);

  std::string type_url_;
  std::unique_ptr<platform::http::ClientStream> s_;
  // Received bytes not yet consumed; between calls to Receive it begins at a frame boundary.
  std::string buf_;
  bool head_ = false;
};

// The controller worker with both streams attached, for the whole run.
struct Controller {
  fs::path root;
  // The worker is handed references to `done` and `wg`, so both must outlive it; the destructor
  // waits before they go.
  qx::base::Completion done;
  platform::WaitGroup wg;
  qx::base::StopChannel stop;
  std::unique_ptr<platform::http::Reactor> reactor;
  std::unique_ptr<platform::http::Client> client;
  std::unique_ptr<Stream> cds, lds;

  Controller() {
    // The process id keeps simultaneous runs apart, and the removal clears what an earlier process
    // with the same id left.
    root = fs::temp_directory_path() / ("xds_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    SetUpInstance(root.string());
    stop = qx::envoy::controller::Run(done, wg, "envoy controller", {});
    // Waits up to 10 seconds (1000 times 10 ms) for the worker to create its socket. After that
    // the constructor carries on, and a failed open ends the process.
    for (int i = 0; i < 1000 && !fs::exists(qx::base::ControllerSocketName()); ++i) ::usleep(10000);
    reactor = std::make_unique<platform::http::Reactor>(2);
    client = std::make_unique<platform::http::Client>(
        *reactor, platform::http::ClientOptions{.unix_socket = qx::base::ControllerSocketName()});
    cds = std::make_unique<Stream>(*client, std::string(qx::envoy::xds::kStreamClustersPath), kClusterType);
    lds = std::make_unique<Stream>(*client, std::string(qx::envoy::xds::kStreamListenersPath), kListenerType);
    // Takes and acknowledges the initial set on both streams, so that the next response each one
    // reads belongs to a Push.
    size_t bytes = 0;
    cds->Request("");
    cds_version = cds->Receive(&bytes);
    cds->Request(cds_version);
    lds->Request("");
    lds_version = lds->Receive(&bytes);
    lds->Request(lds_version);
  }
  ~Controller() {
    // Torn down from the user to the used: streams, client, reactor. Only then is the worker
    // stopped and awaited, and its directory removed last.
    cds.reset();
    lds.reset();
    client.reset();
    reactor.reset();
    stop->Send(true);
    wg.Wait();
    (void)done.WaitFirst();
    qx::envoy::xds::ResetForTest();
    fs::remove_all(root);
  }

  // One push: Update, then both new sets received and acknowledged.
  size_t Push() {
    // Receive blocks, so this returns only after both streams have delivered a response. Clusters
    // are read first; the result is the two message sizes added, without frame headers.
    qx::envoy::xds::Update(Context::Background());
    size_t c = 0, l = 0;
    cds_version = cds->Receive(&c);
    cds->Request(cds_version);
    lds_version = lds->Receive(&l);
    lds->Request(lds_version);
    return c + l;
  }

  std::string cds_version, lds_version;
};

// Set in main before the benchmarks run and dereferenced by Push without a check; it stays null in
// the --store mode.
Controller* g_controller = nullptr;

double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Push(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The library may call this function several times while it settles on an iteration count; each
  // call stores the mix again, outside the measured time.
  Store(n);
  g_controller->Push();  // the first push at this size is not measured
  double read = 0, clusters = 0, listeners = 0, encode = 0, deliver = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = g_controller->Push();
    const auto whole = std::chrono::steady_clock::now() - t0;
    // Required by UseManualTime: this value, not the loop's own clock, is what gets reported.
    state.SetIterationTime(std::chrono::duration<double>(whole).count());
    const auto t = qx::envoy::xds::LastRebuildTimes();
    read += Ms(t.read);
    clusters += Ms(t.clusters);
    listeners += Ms(t.listeners);
    encode += Ms(t.encode);
    // What the rebuild's own total does not cover: a push of 50 ms with a 42 ms rebuild counts 8
    // ms here, acknowledgements included.
    deliver += Ms(std::chrono::duration_cast<std::chrono::nanoseconds>(whole) - t.total);
  }
  using C = benchmark::Counter;
  // The sums are divided by the iteration count on output, while "bytes" below is the size of the
  // last push alone.
  state.counters["read"] = C(read, C::kAvgIterations);
  state.counters["clusters"] = C(clusters, C::kAvgIterations);
  state.counters["listeners"] = C(listeners, C::kAvgIterations);
  state.counters["encode"] = C(encode, C::kAvgIterations);
  state.counters["deliver"] = C(deliver, C::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The "min" statistic is computed over repetitions, so it shows up only when the benchmark is run
// with more than one.
BENCHMARK(Push)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, since it would reject --store as
  // unrecognized. A count that is not a number becomes 0, which stores one secret, the sessions
  // and the blocks but no APIs.
  if (argc == 4 && std::strcmp(argv[1], "--store") == 0) {
    SetUpInstance(argv[2]);
    Store(std::atoi(argv[3]));
    return 0;
  }
  platform::log::SetLevel(platform::log::Level::kWarn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Created after the flags are checked, so a mistyped flag returns before a worker or directory
  // exists.
  g_controller = new Controller();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Needed for the cleanup: the destructor stops the worker and deletes the temporary instance.
  delete g_controller;
  return 0;
}
