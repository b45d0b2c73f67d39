// The external-processing callout as Envoy sees it, printed as a table: the real
// controller with the real processors on its unix socket, Envoy's side played by
// EnvoySide (one HTTP/2 connection, a new Process stream per request carrying request
// headers, request body, response headers and response body, each waiting for its
// answer), beside a raw unix-socket ping-pong of the same bytes in the same run (its two
// threads as the scheduler places them, and once more on two cores of their own).
//   - calling mode (one API, a secret header) and default mode;
//   - 1, 16 and 64 concurrent streams on one connection, and 64 on 16 connections;
//   - 10,000 streams open at once (after their first answer): threads and RSS.
//   - many connections: 8 connections x 64 streams, 64 x 1 and 1 x 64, for both modes and
//     for a C++ gRPC server that does no work (extproc_grpc_peer, beside this binary), in
//     turns, with the server's CPU per stream, beside 64 raw ping-pongs at once.
// Run from a release build: build/release/bench/extproc_bench [seconds per case, default 2]
// [open: the 10,000 open streams only; conns: the many-connection cases only]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_pingpong.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "internal/base/base.h"
#include "internal/cache/cache.h"
#include "internal/config/names/names.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/ext_proc/testing/envoy_side.h"
#include "internal/envoy/ext_proc/testing/messages.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/storage/storage.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ProcessingRequest = envoy::service::ext_proc::v3::ProcessingRequest;
using qx::envoy::ext_proc::testing::EnvoySide;
using qx::envoy::ext_proc::testing::HeadersMessage;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double p50 = 0, p99 = 0;
};
Summary Summarise(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// "Threads:" and "VmRSS:" (KiB) of this process (or of process `pid`).
std::pair<long, long> ThreadsAndRss(pid_t pid = 0) {
  std::ifstream f(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  long threads = 0, rss = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

// CPU time of the calling thread and of this process, in microseconds.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}
// CPU time of another process (user and system, from /proc), in microseconds.
double ChildCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + payload;
}

// The four messages of one proxied request.
std::vector<std::string> Messages(bool calling) {
  ProcessingRequest rh = calling ? HeadersMessage({{":method", "POST"},
                                                   {":path", "/v1/items/42?x=1"},
                                                   {":authority", "api.example.com"},
                                                   {"content-type", "application/json"},
                                                   {"user-agent", "bench/1.0"},
                                                   {"proxy-mode", "calling"},
                                                   {"proxy-api", "a"}},
                                                  false)
                                 : HeadersMessage({{":method", "POST"},
                                                   {":path", "/v1/items/42?x=1"},
                                                   {":authority", "api.example.com"},
                                                   {"content-type", "application/json"},
                                                   {"user-agent", "bench/1.0"}},
                                                  false);
  ProcessingRequest rb;
  rb.mutable_request_body()->set_body(R"({"name":"widget","count":3})");
  rb.mutable_request_body()->set_end_of_stream(true);
  ProcessingRequest sh =
      HeadersMessage({{":status", "200"}, {"content-type", "application/json"}, {"content-length", "16"}}, true);
  ProcessingRequest sb;
  sb.mutable_response_body()->set_body(R"({"id":42,"ok":1})");
  sb.mutable_response_body()->set_end_of_stream(true);
  return {rh.SerializeAsString(), rb.SerializeAsString(), sh.SerializeAsString(), sb.SerializeAsString()};
}

// Drives `concurrency` requests at a time over one connection, each on a new stream.
class Runner {
 public:
  Runner(const std::string& sock, const std::vector<std::string>& msgs, int concurrency)
      : msgs_(msgs),
        concurrency_(concurrency),
        envoy_(sock, {.on_message = [this](int id, std::string p) { OnMessage(id, std::move(p)); },
                      .on_close = [this](int id, const std::string& s, unsigned c) { OnClose(id, s, c); }}) {
    if (!envoy_.ok()) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
  }
  // Runs until `until` or `requests` requests have completed (0: no bound).
  void Run(Clock::time_point until, long requests = 0) {
    until_ = until;
    limit_ = requests == 0 ? 0 : done + requests;
    {
      std::lock_guard lock(mu_);
      finished_ = false;
    }
    envoy_.Post([this] {
      cpu_start_ = ThreadCpu();
      for (int i = 0; i < concurrency_; ++i) Start();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
  }
  std::vector<double> latencies;
  std::vector<size_t> answer_sizes;  // of the first stream that completed
  long done = 0, failed = 0;
  double cpu_us = 0;  // of the connection's thread, over the runs

 private:
  struct Req {
    int step = 0;
    Clock::time_point start;
    size_t sizes[4] = {};  // of the answers
  };
  void Start() {
    int id = envoy_.Open();
    if (id <= 0) {
      ++failed;
      return;
    }
    live_[id] = Req{0, Clock::now(), {}};
    envoy_.Send(id, msgs_[0]);
  }
  void OnMessage(int id, std::string payload) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    it->second.sizes[it->second.step] = payload.size();
    if (++it->second.step < 4) {
      envoy_.Send(id, msgs_[it->second.step]);
      return;
    }
    latencies.push_back(Micros(Clock::now() - it->second.start));
    if (answer_sizes.empty()) answer_sizes.assign(it->second.sizes, it->second.sizes + 4);
    envoy_.CloseSend(id);
    ++done;
    bool more = Clock::now() < until_ && (limit_ == 0 || done + static_cast<long>(live_.size()) <= limit_);
    if (more) Start();
  }
  void OnClose(int id, const std::string& status, unsigned code) {
    auto it = live_.find(id);
    if (it == live_.end()) return;
    if (it->second.step < 4 || status != "0" || code != 0) ++failed;
    live_.erase(it);
    if (live_.empty()) {
      cpu_us += ThreadCpu() - cpu_start_;
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
  }

  std::vector<std::string> msgs_;
  int concurrency_;
  Clock::time_point until_;
  long limit_ = 0;
  double cpu_start_ = 0;
  std::map<int, Req> live_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  EnvoySide envoy_;  // last: its thread stops before the state above goes
};

void Store() {
  auto tx = qx::storage::core::ReadWriteConnection(platform::Context::Background(), "bench");
  if (!tx) std::exit(1);
  qx::storage::core::ReadWriteScope scope(*tx);
  if (!qx::storage::core::SaveSecret(*tx, qx::config::Secret{"tok", {}, "T0KEN"})) std::exit(1);
  qx::config::CallingApi a;
  a.Id = "a";
  a.Target = "127.0.0.1:9";
  qx::config::ApplyHeader h;
  h.Id = "Authorization";
  h.Secret = "tok";
  a.ApplyHeader = {h};
  if (!qx::storage::core::SaveCallingApi(*tx, a)) std::exit(1);
}

void Print(const char* name, const Summary& s, double rate, double raw_p50, double raw_p99) {
  auto [threads, rss] = ThreadsAndRss();
  std::printf("%-34s p50 %8.1f us (%5.1fx)  p99 %8.1f us (%5.1fx)  %9.0f streams/s  threads %3ld  RSS %7.1f MB\n", name,
              s.p50, raw_p50 > 0 ? s.p50 / raw_p50 : 0, s.p99, raw_p99 > 0 ? s.p99 / raw_p99 : 0, rate, threads,
              rss / 1024.0);
  std::fflush(stdout);
}

// Warms the server up; the sizes of the four answers (empty when the warm-up failed).
std::vector<size_t> WarmUp(const std::string& sock, const std::vector<std::string>& msgs) {
  Runner warm(sock, msgs, 4);
  warm.Run(Clock::now() + std::chrono::milliseconds(300));
  if (warm.answer_sizes.size() < 4 || warm.failed > 0) {
    std::fprintf(stderr, "warm-up failed (%ld failures)\n", warm.failed);
    return {};
  }
  return warm.answer_sizes;
}

// The C++ gRPC peer (extproc_grpc_peer beside this binary) as a child process on a socket
// of its own; not ok() where it was not built.
class GrpcPeer {
 public:
  explicit GrpcPeer(const fs::path& dir) {
    std::error_code ec;
    const fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path() / "extproc_grpc_peer";
    if (ec || !fs::exists(bin)) return;
    sock_ = (dir / "grpc.sock").string();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = bin.string();
    char* args[] = {path.data(), sock_.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, args, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    char buf[16];
    const ssize_t n = pid_ > 0 ? read(out[0], buf, sizeof buf) : 0;  // "ready" once it listens
    close(out[0]);
    if (n < 5) Stop();
  }
  ~GrpcPeer() { Stop(); }
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& sock() const { return sock_; }

 private:
  void Stop() {
    if (in_ >= 0) close(in_);  // the peer ends when its standard input closes
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  int in_ = -1;
  std::string sock_;
};

struct Load {
  double rate = 0;            // streams per second
  double cpu_per_stream = 0;  // the server's, us
  double cores = 0;           // the server's CPU over the time
  long failed = 0;
  Summary latency;
};

// conns connections with per_conn streams each for `time`. The server's CPU is that of
// process `server` or, when 0, of this process less the connections' threads.
Load RunLoad(const std::string& sock, const std::vector<std::string>& msgs, int conns, int per_conn,
             std::chrono::milliseconds time, pid_t server) {
  // Each connection is made by its own thread and used at once: the server closes
  // connections left idle for a while.
  std::vector<std::unique_ptr<Runner>> runners(conns);
  const auto server_cpu = [server] { return server > 0 ? ChildCpu(server) : ProcessCpu(); };
  const double cpu0 = server_cpu();
  const auto t0 = Clock::now();
  const auto until = t0 + time;
  std::vector<std::thread> ts;
  for (auto& r : runners) {
    ts.emplace_back([&r, &sock, &msgs, per_conn, until] {
      r = std::make_unique<Runner>(sock, msgs, per_conn);
      r->Run(until);
    });
  }
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = server_cpu() - cpu0;
  std::vector<double> all;
  long n = 0;
  Load load;
  for (auto& r : runners) {
    all.insert(all.end(), r->latencies.begin(), r->latencies.end());
    n += r->done;
    load.failed += r->failed;
    if (server == 0) cpu -= r->cpu_us;
  }
  load.rate = n / elapsed;
  load.cpu_per_stream = n > 0 ? cpu / n : 0;
  load.cores = cpu / elapsed / 1e6;
  load.latency = Summarise(std::move(all));
  return load;
}

// Rounds per second of `callers` raw ping-pongs at once, each on a connection of its own.
double RawRate(const fs::path& dir, const std::vector<bench::RawPingPong::Exchange>& exchanges, int callers,
               std::chrono::milliseconds time) {
  std::vector<std::unique_ptr<bench::RawPingPong>> raws;
  for (int i = 0; i < callers; ++i) {
    raws.push_back(
        std::make_unique<bench::RawPingPong>((dir / ("raw-many-" + std::to_string(i) + ".sock")).string(), exchanges));
  }
  std::atomic<long> rounds{0};
  const auto t0 = Clock::now();
  const auto until = t0 + time;
  std::vector<std::thread> ts;
  for (auto& raw : raws) {
    ts.emplace_back([&raw, &rounds, until] {
      std::vector<double> us;
      while (Clock::now() < until) raw->Run(20, us);
      rounds += static_cast<long>(us.size());
    });
  }
  for (auto& t : ts) t.join();
  return rounds.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool open_only = only == "open", conns_only = only == "conns";
  const auto per_case = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  char tmpl[] = "/tmp/extproc_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  platform::log::SetLevel(platform::log::Level::kError);
  if (!qx::base::Setup(0, dir.string(), dir.string())) return 1;
  if (!qx::storage::core::Setup(nullptr)) return 1;
  if (!qx::storage::traffic::SetupFile((dir / "traffic.db").string(), nullptr)) return 1;
  qx::config::names::Setup({.store = &qx::storage::NamesConfigStore(), .cache = &qx::storage::NamesResolutionCache()});
  Store();
  qx::base::Completion done, recorder_done;
  platform::WaitGroup wg;
  auto recorder_stop = qx::storage::traffic::Run(recorder_done, wg, "traffic recorder", {});
  auto stop = qx::envoy::controller::Run(done, wg, "envoy controller", {});
  const std::string sock = qx::base::ControllerSocketName();
  for (int i = 0; i < 1000 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("extproc_bench: %.1f s per case; ratios against the raw ping-pong of the same bytes\n", seconds);
  for (bool calling : {true, false}) {
    if (open_only || conns_only) break;
    const auto msgs = Messages(calling);
    // Warm up, and learn the answers' sizes for the raw ping-pong.
    const std::vector<size_t> answers = WarmUp(sock, msgs);
    if (answers.empty()) return 1;
    std::printf("\n%s mode (message bytes %zu/%zu/%zu/%zu, answers %zu/%zu/%zu/%zu)\n", calling ? "calling" : "default",
                msgs[0].size(), msgs[1].size(), msgs[2].size(), msgs[3].size(), answers[0], answers[1], answers[2],
                answers[3]);

    // 1. One stream at a time, in turns with the raw ping-pong (and its two-core form).
    std::vector<double> raw_us, raw2_us, one_us;
    long one_done = 0;
    Clock::duration one_time{};
    {
      std::vector<bench::RawPingPong::Exchange> exchanges;
      for (size_t i = 0; i < 4; ++i) exchanges.push_back({Frame(msgs[i]), answers[i] + 5});
      std::optional<bench::RawPingPong> raw2;
      // Only where this process may run on both cores (taskset may have taken them away).
      cpu_set_t allowed;
      if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_ISSET(0, &allowed) && CPU_ISSET(1, &allowed)) {
        raw2.emplace((dir / "raw2.sock").string(), exchanges, bench::RawPingPong::Cores{0, 1});
      }
      bench::RawPingPong raw((dir / "raw.sock").string(), std::move(exchanges));
      const auto end = Clock::now() + per_case;
      while (Clock::now() < end) {
        raw.Run(200, raw_us);
        if (raw2) raw2->Run(50, raw2_us);
        // A connection per turn: the controller closes one left idle for 200 ms, which a
        // loaded machine's ping-pong turns can take. Its first request is not counted.
        Runner one(sock, msgs, 1);
        one.Run(Clock::time_point::max(), 1);
        one.latencies.clear();
        const long first = one.done;
        auto t0 = Clock::now();
        one.Run(Clock::time_point::max(), 200);
        one_time += Clock::now() - t0;
        if (one.failed > 0) {
          std::fprintf(stderr, "failures: %ld\n", one.failed);
          return 1;
        }
        one_us.insert(one_us.end(), one.latencies.begin(), one.latencies.end());
        one_done += one.done - first;
      }
    }
    const Summary raw = Summarise(raw_us);
    Print("raw ping-pong (4 exchanges)", raw, 1e6 / raw.p50, 0, 0);
    const Summary one = Summarise(one_us);
    Print("1 stream on 1 connection", one, one_done / std::chrono::duration<double>(one_time).count(), raw.p50,
          raw.p99);
    if (!raw2_us.empty()) {
      const Summary raw2 = Summarise(raw2_us);
      Print("raw ping-pong on two cores", raw2, 1e6 / raw2.p50, 0, 0);
      std::printf("  1 stream against it: p50 %.1fx, p99 %.1fx\n", one.p50 / raw2.p50, one.p99 / raw2.p99);
    }

    // 2. Concurrent streams.
    struct Case {
      const char* name;
      int conns, per_conn;
    };
    for (const Case& c : {Case{"16 streams on 1 connection", 1, 16}, Case{"64 streams on 1 connection", 1, 64},
                          Case{"64 streams on 16 connections", 16, 4}}) {
      std::vector<std::unique_ptr<Runner>> runners;
      for (int i = 0; i < c.conns; ++i) runners.push_back(std::make_unique<Runner>(sock, msgs, c.per_conn));
      const auto t0 = Clock::now();
      const auto until = t0 + per_case;
      std::vector<std::thread> ts;
      for (auto& r : runners) ts.emplace_back([&r, until] { r->Run(until); });
      for (auto& t : ts) t.join();
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<double> all;
      long n = 0, failed = 0;
      for (auto& r : runners) {
        all.insert(all.end(), r->latencies.begin(), r->latencies.end());
        n += r->done;
        failed += r->failed;
      }
      if (failed > 0) std::printf("  (%ld failed)\n", failed);
      Print(c.name, Summarise(all), n / elapsed, raw.p50, raw.p99);
    }
  }

  // 3. Many connections: QX in both modes and the C++ gRPC peer in turns, case by case,
  // beside 64 raw ping-pongs at once.
  if (!open_only) {
    GrpcPeer peer(dir);
    const auto calling = Messages(true), dflt = Messages(false);
    const std::vector<size_t> answers = WarmUp(sock, calling);
    if (answers.empty() || WarmUp(sock, dflt).empty()) return 1;
    if (peer.ok() && WarmUp(peer.sock(), dflt).empty()) return 1;
    std::vector<bench::RawPingPong::Exchange> exchanges;
    for (size_t i = 0; i < 4; ++i) exchanges.push_back({Frame(calling[i]), answers[i] + 5});
    const double raw64 = RawRate(dir, exchanges, 64, per_case);
    std::printf("\nmany connections (server CPU per stream; %% of 64 raw ping-pongs at once, %.0f rounds/s)%s\n", raw64,
                peer.ok() ? "" : "; no C++ gRPC peer (extproc_grpc_peer not built)");
    struct Case {
      const char* name;
      int conns, per_conn;
    };
    struct Server {
      const char* name;
      const std::string* sock;
      const std::vector<std::string>* msgs;
      pid_t pid;
    };
    std::vector<Server> servers = {{"QX calling", &sock, &calling, 0}, {"QX default", &sock, &dflt, 0}};
    if (peer.ok()) servers.push_back({"C++ gRPC, no work", &peer.sock(), &dflt, peer.pid()});
    for (const Case& c : {Case{"8 connections x 64 streams", 8, 64}, Case{"64 connections x 1 stream", 64, 1},
                          Case{"1 connection x 64 streams", 1, 64}}) {
      std::vector<double> rates;
      for (const Server& s : servers) {
        const Load l = RunLoad(*s.sock, *s.msgs, c.conns, c.per_conn, per_case, s.pid);
        rates.push_back(l.rate);
        auto [threads, rss] = ThreadsAndRss(s.pid);
        std::printf(
            "%-27s %-18s %8.0f streams/s (%4.1f%% raw)  p50 %7.1f us  p99 %7.1f us  CPU %6.1f us/stream  "
            "%4.2f cores  threads %3ld%s\n",
            c.name, s.name, l.rate, 100 * l.rate / raw64, l.latency.p50, l.latency.p99, l.cpu_per_stream, l.cores,
            threads, l.failed > 0 ? "  FAILED STREAMS" : "");
        std::fflush(stdout);
      }
      if (rates.size() == 3 && rates[2] > 0) {
        std::printf("%-27s QX against C++ gRPC: calling %.2fx, default %.2fx\n", "", rates[0] / rates[2],
                    rates[1] / rates[2]);
      }
    }
  }
  // Stops the controller and the recorder and removes the instance.
  auto finish = [&] {
    stop->Send(true);
    recorder_stop->Send(true);
    wg.Wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  };
  if (conns_only) return finish();

  // 4. 10,000 streams open at once: each gets its first answer and then waits.
  {
    const auto msgs = Messages(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto [idle_threads, idle_rss] = ThreadsAndRss();
    constexpr int kConns = 10, kPer = 1000;
    std::mutex mu;
    std::condition_variable cv;
    long answered = 0, closed = 0, failed = 0;
    std::vector<std::unique_ptr<EnvoySide>> conns;
    std::vector<std::vector<int>> ids(kConns);
    // Each connection's streams are opened as soon as it is made: the controller closes
    // connections left idle for 200 ms.
    const auto t0 = Clock::now();
    for (int c = 0; c < kConns; ++c) {
      conns.push_back(
          std::make_unique<EnvoySide>(sock, EnvoySide::Callbacks{.on_message =
                                                                     [&](int, std::string) {
                                                                       std::lock_guard lock(mu);
                                                                       ++answered;
                                                                       cv.notify_all();
                                                                     },
                                                                 .on_close =
                                                                     [&](int, const std::string& s, unsigned code) {
                                                                       std::lock_guard lock(mu);
                                                                       ++closed;
                                                                       if (s != "0" || code != 0) ++failed;
                                                                       cv.notify_all();
                                                                     }}));
      EnvoySide* e = conns[c].get();
      std::vector<int>* mine = &ids[c];
      e->Post([e, mine, &msgs] {
        for (int i = 0; i < kPer; ++i) {
          int id = e->Open();
          mine->push_back(id);
          e->Send(id, msgs[0]);
        }
      });
    }
    bool all_first;
    {
      std::unique_lock lock(mu);
      all_first = cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= kConns * kPer; });
    }
    const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [open_threads, open_rss] = ThreadsAndRss();
    for (int c = 0; c < kConns; ++c) {
      EnvoySide* e = conns[c].get();
      std::vector<int>* mine = &ids[c];
      e->Post([e, mine, &msgs] {
        for (int id : *mine) {
          for (int i = 1; i < 4; ++i) e->Send(id, msgs[i]);
          e->CloseSend(id);
        }
      });
    }
    bool all_done;
    {
      std::unique_lock lock(mu);
      all_done = cv.wait_for(lock, std::chrono::seconds(60), [&] { return closed >= kConns * kPer; });
    }
    std::printf(
        "\n10,000 open streams (default mode, 10 connections): first answers %s in %.2f s, all four %s "
        "(%ld answers, %ld failed)\n",
        all_first ? "all" : "NOT all", open_s, all_done ? "all" : "NOT all", answered, failed);
    std::printf("  threads idle %ld, with the streams open %ld (10 of them are the benchmark's connections)\n",
                idle_threads, open_threads);
    std::printf("  RSS idle %.1f MB, with the streams open %.1f MB: %.1f KB per open stream\n", idle_rss / 1024.0,
                open_rss / 1024.0, (open_rss - idle_rss) / 10000.0);
    conns.clear();
  }
  return finish();
}
