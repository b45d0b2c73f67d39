#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
namespace qx::encoders::aes {

// Forgetss the passphrase (wiping it) and the cached keys. The salt stays.
void ResetForTest();

}  // namespace qx::encoders::aes
