#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::config::names {

// Removes the resolver Setup installed.
void Reset();

}  // namespace qx::config::names
