#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <chrono>
#include <string>

namespace qx::ui::commands {

// The pause between failed certificate listings (1 s).
void SetCertificateStatusRetryPauseForTest(std::chrono::milliseconds pause);

// The ACME authority's directory address (Let's Encrypt unless set): a test's own authority.
void SetACMEDirectoryAddress(std::string address);

// The Envoy release index's base address: a test's local server.
void SetEnvoyIndexAddress(std::string address);

}  // namespace qx::ui::commands
