// Rebuilding and encoding the complete cluster and listener sets, as every Update and
// every discovery response does, for N calling APIs (a mix of TLS targets on sockets,
// local targets on ports, and JWT requirements).
//   FromDatabase: list the APIs in read-only transactions of a real database file, build,
//                 wrap and encode both discovery responses.
//   BuildersOnly: the same without the database (records held in memory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/base.h"
#include "internal/envoy/xds/modes/calling/calling.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/response.h"
#include "internal/storage/core/core.h"

namespace {

namespace fs = std::filesystem;
using qx::envoy::modes::Reader;

std::vector<qx::config::CallingApi> Apis(int n) {
  std::vector<qx::config::CallingApi> out;
  for (int i = 0; i < n; ++i) {
    qx::config::CallingApi a;
    char id[32];
    std::snprintf(id, sizeof id, "api%05d", i);
    a.Id = id;
    switch (i % 3) {
      case 0:
        a.Target = std::string(id) + ".example.com";
        break;
      case 1:
        a.Target = "localhost:" + std::to_string(10000 + i);
        a.Port = 20000 + i;
        break;
      default:
        a.Target = "secure.example.com";
        a.RequireJwt.emplace();
        a.RequireJwt->JwksUrl = "https://keys" + std::to_string(i % 10) + ".example.com/jwks.json";
    }
    out.push_back(std::move(a));
  }
  return out;
}

class DatabaseReader : public Reader {
 public:
  explicit DatabaseReader(qx::storage::core::Rx rx) : rx_(std::move(rx)) {}
  ~DatabaseReader() override { qx::storage::core::CloseReadOnly(rx_); }
  platform::Result<std::vector<qx::config::CallingApi>> ListCallingApis() override {
    return qx::storage::core::ListCallingApis(rx_);
  }
  platform::Result<std::vector<qx::config::OAuthSession>> ListOAuthSessions() override {
    return qx::storage::core::ListOAuthSessions(rx_);
  }
  platform::Result<std::vector<qx::config::ServingApi>> ListServingApis() override {
    return qx::storage::core::ListServingApis(rx_);
  }
  platform::Result<std::vector<qx::encoders::protodescriptor::DescriptorRow>> ListDescriptors() override {
    return std::vector<qx::encoders::protodescriptor::DescriptorRow>{};
  }
  platform::Result<std::vector<qx::config::IngressHost>> ListIngressHosts() override {
    return qx::storage::core::ListIngressHosts(rx_);
  }
  platform::Result<std::vector<qx::config::Block>> ListBlocks() override { return qx::storage::core::ListBlocks(rx_); }
  platform::Result<qx::config::Certificate> GetCertificate(std::string_view id) override {
    return qx::storage::core::GetCertificate(rx_, id);
  }
  uint32_t PortValue(std::string_view key) override { return qx::storage::core::PortValue(rx_, key); }
  platform::Result<qx::config::names::Backend> ResolveBackend(const platform::Context& ctx,
                                                              std::string_view reference) override {
    return qx::config::names::ResolveBackend(ctx, reference);
  }
  void SendToProgram(const platform::Error&) override {}

 private:
  qx::storage::core::Rx rx_;
};

// The discovery response's bytes, as a stream sends them.
template <class M>
size_t Encode(const std::vector<M>& set) {
  std::vector<const google::protobuf::MessageLite*> resources;
  resources.reserve(set.size());
  for (const auto& m : set) resources.push_back(&m);
  const std::string type_url = "type.googleapis.com/" + std::string(M::descriptor()->full_name());
  return qx::envoy::xds::EncodeResponse("2", type_url, resources)->size();
}

struct Home {
  fs::path root;
  explicit Home(int n, bool database) {
    root = fs::temp_directory_path() / ("xds_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    qx::base::ResetForTest();
    (void)qx::base::Setup(0, root.string(), root.string());
    if (!database) return;
    (void)qx::storage::core::Setup(nullptr);
    auto tx = qx::storage::core::ReadWriteConnection(platform::Context::Background(), "bench");
    qx::storage::core::ReadWriteScope scope(*tx);
    for (const auto& a : Apis(n)) (void)qx::storage::core::SaveCallingApi(*tx, a);
  }
  ~Home() {
    qx::storage::core::ResetForTest();
    qx::base::ResetForTest();
    fs::remove_all(root);
  }
};

void FromDatabase(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home home(n, true);
  const auto ctx = platform::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    {
      auto rx = qx::storage::core::ReadOnlyConnection(ctx, "xds make clusters");
      DatabaseReader r(std::move(*rx));
      bytes = Encode(qx::envoy::modes::calling::Clusters(ctx, r));
    }
    {
      auto rx = qx::storage::core::ReadOnlyConnection(ctx, "xds make listeners");
      DatabaseReader r(std::move(*rx));
      bytes += Encode(qx::envoy::modes::calling::Listeners(r));
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(n);
}

void BuildersOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home home(n, false);
  qx::envoy::modes::FixedReader r;
  r.calling_apis = Apis(n);
  const auto ctx = platform::Context::Background();
  for (auto _ : state) {
    size_t bytes = Encode(qx::envoy::modes::calling::Clusters(ctx, r));
    bytes += Encode(qx::envoy::modes::calling::Listeners(r));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(n);
}

// Phases, to see where time goes.
void PhaseClusters(benchmark::State& state) {
  Home home(0, false);
  qx::envoy::modes::FixedReader r;
  r.calling_apis = Apis(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::envoy::modes::calling::Clusters(platform::Context::Background(), r));
  state.SetComplexityN(state.range(0));
}
void PhaseListeners(benchmark::State& state) {
  Home home(0, false);
  qx::envoy::modes::FixedReader r;
  r.calling_apis = Apis(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qx::envoy::modes::calling::Listeners(r));
  state.SetComplexityN(state.range(0));
}
void PhaseEncodeListeners(benchmark::State& state) {
  Home home(0, false);
  qx::envoy::modes::FixedReader r;
  r.calling_apis = Apis(static_cast<int>(state.range(0)));
  auto set = qx::envoy::modes::calling::Listeners(r);
  for (auto _ : state) benchmark::DoNotOptimize(Encode(set));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(PhaseClusters)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PhaseListeners)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PhaseEncodeListeners)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK(FromDatabase)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BuildersOnly)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
