#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::envoy::proxy {

// Forgets the last process and runner state. Only while no runner runs.
void ResetForTest();

}  // namespace qx::envoy::proxy
