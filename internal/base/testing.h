#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::base {

// Forgets the values of an earlier Setup and release its lock.
void ResetForTest();

}  // namespace qx::base
