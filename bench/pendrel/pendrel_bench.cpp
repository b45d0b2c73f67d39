// Pendrel latency and throughput over a unix socket, printed as a table:
//   - round trip of a small message on one bidirectional stream (p50, p99), beside a raw
//     unix-socket ping-pong of the same bytes;
//   - unary calls per second with 1, 16 and 256 concurrent callers.
// Run from a release build: build/release/bench/pendrel_bench [reactor threads, default 2]
// [bidi: the round trips only]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/raw_pingpong.h"
#include "pendrel/pendrel.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "test.pb.h"

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;
using pendrel::test::Ping;
using pendrel::test::Pong;

// Measures an echo service that main hosts in this same process, so client and server share one
// reactor and the machine's cores. Two handlers return the text they get: one on a bidirectional
// stream, one per unary call. The round trips come first, in turns with a raw socket exchange of
// equal size, and their sorted timings become percentiles. The unary part then starts caller
// threads that share one client and counts finished calls. The server has to listen before a
// client is made, and the socket directory goes last, after shutdown.
constexpr int kRoundTrips = 20000;
// Should divide kRoundTrips: 20,000 / 500 gives 40 turns for each side, while 600 would run 34
// turns and 20,400 round trips.
constexpr int kTurn = 500;
constexpr auto kUnaryRun = std::chrono::seconds(2);

struct Percentiles {
  double p50_us, p99_us;
};

// Sorts the caller's vector in place and picks by index, without interpolation: 20,000 samples
// give entries 10,000 and 19,800. The vector must not be empty.
Percentiles Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// One bidirectional stream to the echo handler.
class BidiRoundTrip {
 public:
  BidiRoundTrip(http::Reactor& reactor, const std::string& sock, const Ping& ping)
      : client_(reactor, {.unix_socket = sock}), ping_(ping) {
    // The stream is opened on the plain HTTP client, so the gRPC content type has to be set by
    // hand. The path in the URL must match the one that main registers.
    http::Headers h;
    h.Set("Content-Type", "application/grpc");
    auto s = client_.Open(platform::Context::Background(), "POST", "http://socket/bench.Echo/Update", h);
    if (!s) std::exit(1);
    stream_ = std::move(*s);
  }
  // Ends the sending side, which makes the handler's next Receive come back empty so that its loop
  // can return.
  ~BidiRoundTrip() { stream_->CloseSend(); }
  // Appends n timings to us. One message is in flight at a time, so this gives latency and says
  // nothing about throughput. Each span includes encoding the Ping and decoding the Pong.
  void Run(int n, std::vector<double>& us) {
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (!pendrel::Send(*stream_, ping_)) std::exit(1);
      Pong pong;
      if (!pendrel::Receive(*stream_, &pong)) std::exit(1);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }

 private:
  // Declared before stream_, so the stream is destroyed first, while its client still exists.
  http::Client client_;
  Ping ping_;
  std::unique_ptr<http::ClientStream> stream_;
};

// Each thread sends its next call once the last one has returned, so at most this many calls are
// in flight.
double UnaryCallsPerSecond(http::Reactor& reactor, const std::string& sock, int callers, const Ping& ping) {
  pendrel::Client client = pendrel::NewClient({.Address = "unix:" + sock, .reactor = &reactor});
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < callers; ++i) {
    // Capturing by reference is fine because the threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      // Relaxed order is enough: the flag guards no other data, and join makes the final count
      // visible to this thread.
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = pendrel::CallUnary<Pong>(platform::Context::Background(), client, "/bench.Echo/Get",
                                          pendrel::NewRequest(ping));
        if (r.err) std::exit(1);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(kUnaryRun);
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so calls still running when stop was set count in both the total and
  // the time.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  client.Close();
  return static_cast<double>(calls.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int reactor_threads = argc > 1 ? std::atoi(argv[1]) : 2;
  // The process id keeps the sockets of parallel runs apart.
  std::string dir = std::filesystem::temp_directory_path() / ("pendrel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  http::Reactor reactor(reactor_threads);
  http::Router router;
  router.Handle("/bench.Echo/Update",
                pendrel::HandleBidiStreaming<Ping, Pong>(
                    [](const platform::Context&, pendrel::BidiStream<Ping, Pong>& s) -> platform::Status {
                      for (;;) {
                        auto m = s.Receive();
                        // An empty receive ends the stream with a default Status; a failed send
                        // below is handed back as it is.
                        if (!m) return {};
                        Pong p;
                        p.set_text(m->text());
                        if (auto r = s.Send(p); !r) return r;
                      }
                    }));
  router.Handle(
      "/bench.Echo/Get",
      pendrel::HandleUnary<Ping, Pong>(
          [](const platform::Context&, const pendrel::Request<Ping>& req) -> platform::Result<pendrel::Response<Pong>> {
            Pong p;
            p.set_text(req.Msg.text());
            return pendrel::NewResponse(p);
          }));
  auto server = pendrel::NewServer(reactor, router.AsHandler());
  std::string sock = dir + "/grpc.sock";
  if (!server->ListenUnix(sock) || !server->Start()) return 1;

  Ping ping;
  ping.set_text("hello, pendrel");  // a small message
  // gRPC puts 5 bytes before each message, a compression flag and a four-byte length, so a 16-byte
  // message would make a 21-byte frame. HTTP/2 framing is not counted.
  size_t frame_bytes = 5 + ping.ByteSizeLong();

  // Both round trips in turns of kTurn, so that both see the same load on the machine.
  std::vector<double> raw_us, bidi_us;
  // Reserved up front so that no reallocation falls between the round trips.
  raw_us.reserve(kRoundTrips);
  bidi_us.reserve(kRoundTrips);
  {
    // Sends filler as long as the gRPC frame, since the length matters here and not the content.
    // The block closes this socket and the stream before the unary runs begin.
    bench::RawPingPong raw_pp(dir + "/raw.sock", {{std::string(frame_bytes, 'x'), frame_bytes}});
    BidiRoundTrip bidi_rt(reactor, sock, ping);
    for (int done = 0; done < kRoundTrips; done += kTurn) {
      raw_pp.Run(kTurn, raw_us);
      bidi_rt.Run(kTurn, bidi_us);
    }
  }
  Percentiles raw = Summarise(raw_us);
  Percentiles bidi = Summarise(bidi_us);
  std::printf("reactor threads: %d\nround trip of a %zu-byte frame, %d round trips\n", reactor_threads, frame_bytes,
              kRoundTrips);
  std::printf("  %-28s p50 %8.1f us  p99 %8.1f us\n", "raw unix-socket ping-pong", raw.p50_us, raw.p99_us);
  std::printf("  %-28s p50 %8.1f us  p99 %8.1f us  (p50 %.1fx raw)\n", "pendrel bidi stream", bidi.p50_us, bidi.p99_us,
              bidi.p50_us / raw.p50_us);
  if (argc > 2 && std::string_view(argv[2]) == "bidi") {
    (void)server->Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("unary calls per second over %lld s\n", static_cast<long long>(kUnaryRun.count()));
  for (int callers : {1, 16, 256}) {
    std::printf("  %3d callers %10.0f calls/s\n", callers, UnaryCallsPerSecond(reactor, sock, callers, ping));
    std::fflush(stdout);
  }
  (void)server->Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
