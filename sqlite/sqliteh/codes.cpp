/*
 * Turns SQLite result codes into names and failure values, and names the column types, checkpoint
 * modes and transaction states. Two constant tables, one indexed by primary code and one listing
 * extended codes, feed both the name lookup and a map of ready-made failures. CodeAsError is the
 * gate for raw return codes: it lets the three success codes through and passes the rest to
 * ErrCode, which takes a failure from the map or builds one with CodeString's text. ErrCodeOf goes
 * the other way, from a failure back to its code. The map is built on first use and only read
 * afterwards.
 */
#include "sqlite/sqliteh/codes.h"

#include <array>
#include <string_view>
#include <unordered_map>

namespace sqlite::sqliteh {
namespace {

// The name is a view, so it must point at text that outlives the table, as the string literals
// below do.
struct NamedCode {
  Code code;
  std::string_view name;
};

// Primary codes 1..28 by value.
constexpr std::array<std::string_view, 29> kPrimaryNames = {
    "",
    "SQLITE_ERROR",
    "SQLITE_INTERNAL",
    "SQLITE_PERM",
    "SQLITE_ABORT",
    "SQLITE_BUSY",
    "SQLITE_LOCKED",
    "SQLITE_NOMEM",
    "SQLITE_READONLY",
    "SQLITE_INTERRUPT",
    "SQLITE_IOERR",
    "SQLITE_CORRUPT",
    "SQLITE_NOTFOUND",
    "SQLITE_FULL",
    "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL",
    "SQLITE_EMPTY",
    "SQLITE_SCHEMA",
    "SQLITE_TOOBIG",
    "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH",
    "SQLITE_MISUSE",
    "SQLITE_NOLFS",
    "SQLITE_AUTH",
    "SQLITE_FORMAT",
    "SQLITE_RANGE",
    "SQLITE_NOTADB",
    "SQLITE_NOTICE",
    "SQLITE_WARNING",
};

// The low byte keeps the primary code and the number goes above it: Ext(code::kBusy, 2) is 5 | 512
// = 517. Extended values therefore start at 256 and cannot collide with the primary codes.
constexpr Code Ext(Code primary, int n) { return primary | (n << 8); }

// Exactly the extended codes that read as their names; every other one is unknown.
constexpr NamedCode kExtended[] = {
    {Ext(code::kAbort, 2), "SQLITE_ABORT_ROLLBACK"},
    {Ext(code::kAuth, 1), "SQLITE_AUTH_USER"},
    {Ext(code::kBusy, 1), "SQLITE_BUSY_RECOVERY"},
    {Ext(code::kBusy, 2), "SQLITE_BUSY_SNAPSHOT"},
    {Ext(code::kCantOpen, 4), "SQLITE_CANTOPEN_CONVPATH"},
    {Ext(code::kCantOpen, 3), "SQLITE_CANTOPEN_FULLPATH"},
    {Ext(code::kCantOpen, 2), "SQLITE_CANTOPEN_ISDIR"},
    {Ext(code::kCantOpen, 1), "SQLITE_CANTOPEN_NOTEMPDIR"},
    {Ext(code::kConstraint, 1), "SQLITE_CONSTRAINT_CHECK"},
    {Ext(code::kConstraint, 2), "SQLITE_CONSTRAINT_COMMITHOOK"},
    {Ext(code::kConstraint, 3), "SQLITE_CONSTRAINT_FOREIGNKEY"},
    {Ext(code::kConstraint, 4), "SQLITE_CONSTRAINT_FUNCTION"},
    {Ext(code::kConstraint, 5), "SQLITE_CONSTRAINT_NOTNULL"},
    {Ext(code::kConstraint, 6), "SQLITE_CONSTRAINT_PRIMARYKEY"},
    {Ext(code::kConstraint, 10), "SQLITE_CONSTRAINT_ROWID"},
    {Ext(code::kConstraint, 7), "SQLITE_CONSTRAINT_TRIGGER"},
    {Ext(code::kConstraint, 8), "SQLITE_CONSTRAINT_UNIQUE"},
    {Ext(code::kConstraint, 9), "SQLITE_CONSTRAINT_VTAB"},
    {Ext(code::kCorrupt, 1), "SQLITE_CORRUPT_VTAB"},
    {Ext(code::kError, 1), "SQLITE_ERROR_MISSING_COLLSEQ"},
    {Ext(code::kError, 2), "SQLITE_ERROR_RETRY"},
    {Ext(code::kError, 3), "SQLITE_ERROR_SNAPSHOT"},
    {Ext(code::kIoErr, 13), "SQLITE_IOERR_ACCESS"},
    {Ext(code::kIoErr, 28), "SQLITE_IOERR_AUTH"},
    {Ext(code::kIoErr, 29), "SQLITE_IOERR_BEGIN_ATOMIC"},
    {Ext(code::kIoErr, 11), "SQLITE_IOERR_BLOCKED"},
    {Ext(code::kIoErr, 14), "SQLITE_IOERR_CHECKRESERVEDLOCK"},
    {Ext(code::kIoErr, 16), "SQLITE_IOERR_CLOSE"},
    {Ext(code::kIoErr, 30), "SQLITE_IOERR_COMMIT_ATOMIC"},
    {Ext(code::kIoErr, 26), "SQLITE_IOERR_CONVPATH"},
    {Ext(code::kIoErr, 10), "SQLITE_IOERR_DELETE"},
    {Ext(code::kIoErr, 23), "SQLITE_IOERR_DELETE_NOENT"},
    {Ext(code::kIoErr, 17), "SQLITE_IOERR_DIR_CLOSE"},
    {Ext(code::kIoErr, 5), "SQLITE_IOERR_DIR_FSYNC"},
    {Ext(code::kIoErr, 7), "SQLITE_IOERR_FSTAT"},
    {Ext(code::kIoErr, 4), "SQLITE_IOERR_FSYNC"},
    {Ext(code::kIoErr, 25), "SQLITE_IOERR_GETTEMPPATH"},
    {Ext(code::kIoErr, 15), "SQLITE_IOERR_LOCK"},
    {Ext(code::kIoErr, 24), "SQLITE_IOERR_MMAP"},
    {Ext(code::kIoErr, 12), "SQLITE_IOERR_NOMEM"},
    {Ext(code::kIoErr, 9), "SQLITE_IOERR_RDLOCK"},
    {Ext(code::kIoErr, 1), "SQLITE_IOERR_READ"},
    {Ext(code::kIoErr, 31), "SQLITE_IOERR_ROLLBACK_ATOMIC"},
    {Ext(code::kIoErr, 22), "SQLITE_IOERR_SEEK"},
    {Ext(code::kIoErr, 20), "SQLITE_IOERR_SHMLOCK"},
    {Ext(code::kIoErr, 21), "SQLITE_IOERR_SHMMAP"},
    {Ext(code::kIoErr, 18), "SQLITE_IOERR_SHMOPEN"},
    {Ext(code::kIoErr, 19), "SQLITE_IOERR_SHMSIZE"},
    {Ext(code::kIoErr, 2), "SQLITE_IOERR_SHORT_READ"},
    {Ext(code::kIoErr, 6), "SQLITE_IOERR_TRUNCATE"},
    {Ext(code::kIoErr, 8), "SQLITE_IOERR_UNLOCK"},
    {Ext(code::kIoErr, 27), "SQLITE_IOERR_VNODE"},
    {Ext(code::kIoErr, 3), "SQLITE_IOERR_WRITE"},
    {Ext(code::kLocked, 1), "SQLITE_LOCKED_SHAREDCACHE"},
    {Ext(code::kNotice, 2), "SQLITE_NOTICE_RECOVER_ROLLBACK"},
    {Ext(code::kNotice, 1), "SQLITE_NOTICE_RECOVER_WAL"},
    {Ext(code::kReadOnly, 5), "SQLITE_READONLY_CANTINIT"},
    {Ext(code::kReadOnly, 2), "SQLITE_READONLY_CANTLOCK"},
    {Ext(code::kReadOnly, 4), "SQLITE_READONLY_DBMOVED"},
    {Ext(code::kReadOnly, 6), "SQLITE_READONLY_DIRECTORY"},
    {Ext(code::kReadOnly, 1), "SQLITE_READONLY_RECOVERY"},
    {Ext(code::kReadOnly, 3), "SQLITE_READONLY_ROLLBACK"},
    {Ext(code::kWarning, 1), "SQLITE_WARNING_AUTOINDEX"},
};
// The header promises this number of named extended codes, so adding or removing a row stops the
// build until both are brought into line.
static_assert(std::size(kExtended) == 63);

// Returns an empty view for an unnamed code, which CodeString takes as its cue for the numbered
// fallback. Code 5 is answered by the primary table, 517 by the scan of kExtended, and 29 by
// neither.
std::string_view KnownName(Code c) {
  switch (c) {
    case code::kOk:
      return "SQLITE_OK(not an error)";
    case code::kRow:
      return "SQLITE_ROW(not an error)";
    case code::kDone:
      return "SQLITE_DONE(not an error)";
    default:
      break;
  }
  // The lower bound keeps negative codes from being used as an index and skips the empty entry at
  // 0, which only lines the names up with their values.
  if (c > 0 && c < static_cast<Code>(kPrimaryNames.size())) return kPrimaryNames[c];
  for (const auto& e : kExtended) {
    if (e.code == c) return e.name;
  }
  return {};
}

// The 64-bit parameter holds every code and enum value passed in, negative ones included: code 29
// gives "SQLITE_UNKNOWN_ERR(29)".
std::string Fallback(std::string_view prefix, int64_t v) {
  std::string s(prefix);
  s += '(';
  s += std::to_string(v);
  s += ')';
  return s;
}

// Failure values for the named codes, made once and shared.
const std::unordered_map<Code, platform::Error>& KnownErrors() {
  // A function-local static is initialised once even when several threads arrive together. The map
  // is deliberately never deleted, so failures can still be made while other static objects are
  // being destroyed at exit.
  static const auto* errors = [] {
    auto* m = new std::unordered_map<Code, platform::Error>();
    // Starts at 1 because entry 0 has no name and stands for success. With the loop below the map
    // holds 28 + 63 = 91 failures.
    for (Code c = 1; c < static_cast<Code>(kPrimaryNames.size()); ++c) {
      m->emplace(c, platform::Error(std::string(kPrimaryNames[c]), platform::ErrorKind::kSqlite, c));
    }
    for (const auto& e : kExtended) {
      m->emplace(e.code, platform::Error(std::string(e.name), platform::ErrorKind::kSqlite, e.code));
    }
    return m;
  }();
  return *errors;
}

}  // namespace

// The success codes get names too, with "(not an error)" in the text, so a log line showing one is
// not mistaken for a failure.
std::string CodeString(Code c) {
  if (auto name = KnownName(c); !name.empty()) return std::string(name);
  return Fallback("SQLITE_UNKNOWN_ERR", c);
}

// Builds a failure for whatever it is given, even 0, 100 or 101, which are not in the map and so
// take the second path. Callers holding a raw return code should go through CodeAsError, which
// filters those out.
platform::Error ErrCode(Code c) {
  const auto& known = KnownErrors();
  if (auto it = known.find(c); it != known.end()) return it->second;
  return platform::Error(CodeString(c), platform::ErrorKind::kSqlite, c);
}

platform::Status CodeAsError(Code c) {
  // ROW and DONE both count as success here, so a caller that must tell them apart, as Step does,
  // has to compare the code itself. NOTICE and WARNING are not exempt and become failures.
  if (c == code::kOk || c == code::kRow || c == code::kDone) return {};
  return std::unexpected(ErrCode(c));
}

std::optional<Code> ErrCodeOf(const platform::Error& err) {
  // The search is by kind, so a failure from another part of the program gives no code unless an
  // SQLite failure lies in its chain.
  if (const auto* e = err.Find(platform::ErrorKind::kSqlite)) return e->code();
  return std::nullopt;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// Values cast from SQLite's integers may lie outside the enum; they reach the last return, which
// does not show the number.
std::string String(ColumnType t) {
  switch (t) {
    case ColumnType::kInteger:
      return "SQLITE_INTEGER";
    case ColumnType::kFloat:
      return "SQLITE_FLOAT";
    case ColumnType::kText:
      return "SQLITE_TEXT";
    case ColumnType::kBlob:
      return "SQLITE_BLOB";
    case ColumnType::kNull:
      return "SQLITE_NULL";
  }
  return "UNKNOWN_SQLITE_DATATYPE";
}

// A mode outside the four named ones keeps its number in the text: 7 gives
// "SQLITE_CHECKPOINT_UNKNOWN(7)".
std::string String(Checkpoint c) {
  switch (c) {
    case Checkpoint::kPassive:
      return "SQLITE_CHECKPOINT_PASSIVE";
    case Checkpoint::kFull:
      return "SQLITE_CHECKPOINT_FULL";
    case Checkpoint::kRestart:
      return "SQLITE_CHECKPOINT_RESTART";
    case Checkpoint::kTruncate:
      return "SQLITE_CHECKPOINT_TRUNCATE";
  }
  return Fallback("SQLITE_CHECKPOINT_UNKNOWN", static_cast<int32_t>(c));
}

// The fallback matters for real results: sqlite3_txn_state returns -1 for a schema name it does
// not know, which would read "SQLITE_TXN_UNKNOWN(-1)".
std::string String(TxnState s) {
  switch (s) {
    case TxnState::kNone:
      return "SQLITE_TXN_NONE";
    case TxnState::kRead:
      return "SQLITE_TXN_READ";
    case TxnState::kWrite:
      return "SQLITE_TXN_WRITE";
  }
  return Fallback("SQLITE_TXN_UNKNOWN", static_cast<int32_t>(s));
}

}  // namespace sqlite::sqliteh
