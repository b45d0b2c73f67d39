#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include "internal/envoy/xds/xds.h"

namespace qx::envoy::xds {

// Replaces the configuration database as the source (tests); null restores it.
void SetReaderFactory(ReaderFactory factory);

// Forgets the handler and the reader factory.
void ResetForTest();

}  // namespace qx::envoy::xds
