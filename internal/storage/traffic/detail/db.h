#pragma once
// Inside the traffic directory only: the traffic database's process-wide handle.
#include "internal/storage/xdb/xdb.h"

namespace qx::storage::traffic::detail {
xdb::Database& DB();
// Forgets the recorder's queue (tests).
void ResetRecorder();
}  // namespace qx::storage::traffic::detail
