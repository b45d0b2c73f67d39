// Stored-value encryption of a typical entity text (about 1 KiB of JSON). With the key
// cached per salt, a value costs one AES pass, not a 4096-round key derivation.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/encoders/aes/aes.h"
#include "internal/encoders/aes/testing.h"

namespace {

const std::string kText(1024, 'x');

void BM_EncryptString(benchmark::State& state) {
  qx::encoders::aes::SetPassphrase("bench passphrase");
  for (auto _ : state) benchmark::DoNotOptimize(qx::encoders::aes::EncryptString(kText));
  qx::encoders::aes::ResetForTest();
}
BENCHMARK(BM_EncryptString);

void BM_DecryptString(benchmark::State& state) {
  qx::encoders::aes::SetPassphrase("bench passphrase");
  const std::string stored = *qx::encoders::aes::EncryptString(kText);
  for (auto _ : state) benchmark::DoNotOptimize(qx::encoders::aes::DecryptString(stored));
  qx::encoders::aes::ResetForTest();
}
BENCHMARK(BM_DecryptString);

// The cost that caching avoids: a fresh passphrase empties the cache every time.
void BM_EncryptStringUncached(benchmark::State& state) {
  for (auto _ : state) {
    qx::encoders::aes::SetPassphrase("bench passphrase");
    benchmark::DoNotOptimize(qx::encoders::aes::EncryptString(kText));
  }
  qx::encoders::aes::ResetForTest();
}
BENCHMARK(BM_EncryptStringUncached);

}  // namespace

BENCHMARK_MAIN();
