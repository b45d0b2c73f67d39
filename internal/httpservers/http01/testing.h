#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <string>

namespace qx::httpservers::http01 {

// Where the plain log lines go (standard error when unset).
void SetLogSinkForTest(void (*sink)(const std::string& line));

}  // namespace qx::httpservers::http01
