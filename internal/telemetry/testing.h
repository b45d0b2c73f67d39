#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::telemetry {

// Forgetss a stopped reporter's queue.
void ResetForTest();

}  // namespace qx::telemetry
