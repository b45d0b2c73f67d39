#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <chrono>
#include <string>

namespace qx::ui::commands {

// Tests: the pause between failed certificate listings (1 s).
void SetCertificateStatusRetryPauseForTest(std::chrono::milliseconds pause);

}  // namespace qx::ui::commands
