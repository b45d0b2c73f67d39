// Read+decode speed of a configuration file with 1,000 calling APIs (goal: >= 20 MB/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/config/hcl/hcl.h"

namespace {

// 1,000 calling APIs, each with headers, a query parameter, a JWT check and operations;
// one certificate with a PEM heredoc. Written by the writer, so it is the canonical form.
std::string GeneratedFile() {
  qx::config::Config c;
  c.Name = "bench";
  c.HTTPPort = 8080;
  // The aggregate is filled by position, so a new or moved member in the certificate type would
  // shift these values.
  c.Certificates = {{"www.example.com", "www", std::nullopt, std::nullopt, std::nullopt,
                     "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"}};
  for (int i = 0; i < 1000; ++i) {
    qx::config::CallingApi api;
    std::string n = std::to_string(i);
    api.Id = "api-" + n;
    api.Name = "Calling API number " + n;
    api.Target = "api" + n + ".example.com:443";
    // Even numbers are insecure and odd ones are not, so both values of the flag occur in the
    // file.
    api.Insecure = i % 2 == 0;
    api.Port = static_cast<uint32_t>(9000 + i);
    api.Protocol = "http1";
    // These headers are also filled by position: the first sets the third member and the second
    // sets the fourth and fifth, so the file holds both a plain value and a nested list.
    api.ApplyHeader = {{"Authorization", std::nullopt, "token-" + n, std::nullopt, std::nullopt},
                       {"X-Goog", std::nullopt, std::nullopt, "sa" + n + "@example.iam.gserviceaccount.com",
                        std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform"}}};
    api.ApplyQuery = {{"key", "k" + n, std::nullopt}};
    api.RequireJwt = qx::config::JwtAuth{"https://auth.example.com/jwks/" + n};
    for (int k = 0; k < 3; ++k) {
      qx::config::ApiOperation op;
      op.Id = "op" + std::to_string(k);
      // Operation 0 is a GET, 1 and 2 are POSTs; over 1,000 APIs that makes 3,000 operation
      // blocks.
      op.Method = k == 0 ? "GET" : "POST";
      op.Path = "/v1/items/" + std::to_string(k);
      // The embedded quotes put strings that need escaping into the measured work.
      op.Description = "Operation \"" + std::to_string(k) + "\" of API " + n;
      api.Operations.push_back(std::move(op));
    }
    c.CallingApis.push_back(std::move(api));
  }
  return qx::config::hcl::WriteToBytes(c);
}

// The text is built once before the loop, so the time covers reading and decoding alone.
void BM_ReadBytes(benchmark::State& state) {
  const std::string file = GeneratedFile();
  for (auto _ : state) {
    auto config = qx::config::hcl::ReadBytes(file, "bench.hcl");
    if (!config) {
      state.SkipWithError(config.error().message().c_str());
      // SkipWithError does not leave the loop by itself, so the return is needed before config is
      // used.
      return;
    }
    benchmark::DoNotOptimize(config->CallingApis.size());
  }
  // Total bytes over all iterations, from which the library derives the bytes per second to hold
  // against the goal.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

void BM_WriteToBytes(benchmark::State& state) {
  // The input is a configuration that went through the reader, and this parse stays outside the
  // timed loop.
  auto config = qx::config::hcl::ReadBytes(GeneratedFile(), "bench.hcl");
  if (!config) {
    state.SkipWithError(config.error().message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = qx::config::hcl::WriteToBytes(*config);
    // The same configuration is written on each pass, so the size of the last output stands for
    // all of them in the byte count.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteToBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
