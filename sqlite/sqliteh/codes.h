#pragma once
// SQLite's result codes, column types, checkpoint modes, transaction states and flags as
// plain values with their published numbering, and the failure value (an ErrCode) that
// every binding operation reports. Holds no SQLite header: any directory may include it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace sqlite::sqliteh {

// An SQLite result code, primary or extended.
using Code = int32_t;

// The codes callers test by value. Extended codes are primary | (n << 8).
namespace code {
inline constexpr Code kOk = 0;
inline constexpr Code kError = 1;
inline constexpr Code kInternal = 2;
inline constexpr Code kPerm = 3;
inline constexpr Code kAbort = 4;
inline constexpr Code kBusy = 5;
inline constexpr Code kLocked = 6;
inline constexpr Code kNoMem = 7;
inline constexpr Code kReadOnly = 8;
inline constexpr Code kInterrupt = 9;
inline constexpr Code kIoErr = 10;
inline constexpr Code kCorrupt = 11;
inline constexpr Code kNotFound = 12;
inline constexpr Code kFull = 13;
inline constexpr Code kCantOpen = 14;
inline constexpr Code kProtocol = 15;
inline constexpr Code kEmpty = 16;
inline constexpr Code kSchema = 17;
inline constexpr Code kTooBig = 18;
inline constexpr Code kConstraint = 19;
inline constexpr Code kMismatch = 20;
inline constexpr Code kMisuse = 21;
inline constexpr Code kNoLfs = 22;
inline constexpr Code kAuth = 23;
inline constexpr Code kFormat = 24;
inline constexpr Code kRange = 25;
inline constexpr Code kNotADb = 26;
inline constexpr Code kNotice = 27;
inline constexpr Code kWarning = 28;
inline constexpr Code kRow = 100;
inline constexpr Code kDone = 101;
}  // namespace code

// The code's name: "SQLITE_BUSY", "SQLITE_OK(not an error)", the 63 named extended codes,
// and "SQLITE_UNKNOWN_ERR(<n>)" for every other value.
std::string CodeString(Code c);

// The failure that carries a code: kind kSqlite, code() = c, text = CodeString(c).
platform::Error ErrCode(Code c);
// No failure for 0 (OK), 100 (ROW) and 101 (DONE); otherwise ErrCode(c).
platform::Status CodeAsError(Code c);
// The code of the first SQLite failure in err's cause chain, if any.
std::optional<Code> ErrCodeOf(const platform::Error& err);

// SQLite's fundamental datatypes.
enum class ColumnType : uint8_t {
  kInteger = 1,
  kFloat = 2,
  kText = 3,
  kBlob = 4,
  kNull = 5,
};
// "SQLITE_INTEGER" ... "SQLITE_NULL"; "UNKNOWN_SQLITE_DATATYPE" for any other value.
std::string String(ColumnType t);

// Write-ahead-log checkpoint modes.
enum class Checkpoint : int32_t { kPassive = 0, kFull = 1, kRestart = 2, kTruncate = 3 };
// "SQLITE_CHECKPOINT_PASSIVE" ...; "SQLITE_CHECKPOINT_UNKNOWN(<n>)" otherwise.
std::string String(Checkpoint c);

// Transaction state of a schema.
enum class TxnState : int32_t { kNone = 0, kRead = 1, kWrite = 2 };
// "SQLITE_TXN_NONE" ...; "SQLITE_TXN_UNKNOWN(<n>)" otherwise.
std::string String(TxnState s);

// sqlite3_open_v2 flags, published values.
using OpenFlags = int32_t;
namespace open_flags {
inline constexpr OpenFlags kReadOnly = 0x00000001;
inline constexpr OpenFlags kReadWrite = 0x00000002;
inline constexpr OpenFlags kCreate = 0x00000004;
inline constexpr OpenFlags kUri = 0x00000040;
inline constexpr OpenFlags kMemory = 0x00000080;
inline constexpr OpenFlags kNoMutex = 0x00008000;
inline constexpr OpenFlags kFullMutex = 0x00010000;
inline constexpr OpenFlags kSharedCache = 0x00020000;
inline constexpr OpenFlags kPrivateCache = 0x00040000;
inline constexpr OpenFlags kWal = 0x00080000;
inline constexpr OpenFlags kNoFollow = 0x01000000;
}  // namespace open_flags

// Every connection of the system: read-write, create, URI names, no per-connection
// mutex (one thread at a time uses a connection), WAL flag.
inline constexpr OpenFlags OpenFlagsDefault =
    open_flags::kReadWrite | open_flags::kCreate | open_flags::kUri | open_flags::kNoMutex | open_flags::kWal;
static_assert(OpenFlagsDefault == 557126);

// sqlite3_prepare_v3 flags.
using PrepareFlags = int32_t;
namespace prepare_flags {
inline constexpr PrepareFlags kNone = 0;
inline constexpr PrepareFlags kPersistent = 1;
inline constexpr PrepareFlags kNormalize = 2;
inline constexpr PrepareFlags kNoVtab = 4;
}  // namespace prepare_flags

}  // namespace sqlite::sqliteh
