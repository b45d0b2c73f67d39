#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::storage::traffic {

// Closes the pool and forgets the recorder's queue.
void ResetForTest();

}  // namespace qx::storage::traffic
