#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::storage::core {

// Closes the pool.
void ResetForTest();

}  // namespace qx::storage::core
