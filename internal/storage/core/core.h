#pragma once
// The configuration database "qx.db" in the instance directory: its tables, its pool of
// 20 connections (WAL, busy time-out 1 s), labelled transactions with live counters, and
// the typed operations through which every subsystem reads and writes configuration.
// Entity and session values are stored as two-space JSON, encrypted when a passphrase is
// set (internal/encoders/aes); settings are stored texts; descriptors are plain blobs.
//
// Threads: every operation blocks (pool waits, SQLite I/O); call from worker threads.
// A transaction belongs to the thread that opened it; every opener closes what it opened
// (CloseReadWrite always commits; there is no rollback of a write transaction). A caller
// that reports a change to the operator commits before it reports success.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "sqlite/sqlitepool/pool.h"

namespace qx::storage::core {

using Rx = sqlite::sqlitepool::Rx;
using Tx = sqlite::sqlitepool::Tx;
using config::OAuthSession;

// An uploaded protobuf descriptor file: its name and one serialized FileDescriptorProto.
struct Descriptor {
  std::string Name;
  std::string Value;  // bytes
};

// Row counts of the entity tables; JSON keys as in the status report.
struct Counts {
  int64_t ACMEProviders = 0;  // "acmeproviders"
  int64_t Blocks = 0;         // "blocks"
  int64_t Certificates = 0;   // "certificates"
  int64_t CallingApis = 0;    // "callingapis"
  int64_t IngressHosts = 0;   // "ingresshosts"
  int64_t OAuthSessions = 0;  // "oauthsessions"
  int64_t Secrets = 0;        // "secrets"
  int64_t ServingApis = 0;    // "servingapis"
  int64_t Users = 0;          // "users"
};

// Process-wide: one qx.db pool per running qx; every worker and screen shares it.
// Opens "qx.db" in the instance directory and creates its tables. `tracer` may be null
// and must outlive the process's use of the database.
platform::Status Setup(sqlite::sqliteh::Tracer* tracer);
// Opens a database at `filename` (tests, benchmarks).
platform::Status SetupFile(const std::string& filename, sqlite::sqliteh::Tracer* tracer);
const std::string& DBFileName();

// Labelled transactions.
platform::Result<Tx> ReadWriteConnection(const platform::Context& ctx, std::string_view label);
// Commits; a failure ("error writing to database: %s") is logged and returned, and nothing
// of the transaction is stored. Nothing for an ended transaction.
platform::Status CloseReadWrite(Tx& tx);
platform::Result<Rx> ReadOnlyConnection(const platform::Context& ctx, std::string_view label);
void CloseReadOnly(Rx& rx);
int ReadOnlyConnectionCount();
int ReadWriteConnectionCount();
// Runs `fn` in one write transaction labelled `label` and commits whatever it returned
// (what it wrote before a failure stays stored). The first error: the begin's, `fn`'s,
// then the commit's (also logged as above); `failed`, when given, says which.
using TxStep = xdb::TxStep;
platform::Status WithTx(const platform::Context& ctx, std::string_view label,
                        const std::function<platform::Status(Tx&)>& fn, TxStep* failed = nullptr);

// Closes the transaction it holds when it goes out of scope.
class ReadOnlyScope {
 public:
  explicit ReadOnlyScope(Rx& rx) : rx_(rx) {}
  ~ReadOnlyScope() { CloseReadOnly(rx_); }
  ReadOnlyScope(const ReadOnlyScope&) = delete;
  ReadOnlyScope& operator=(const ReadOnlyScope&) = delete;

 private:
  Rx& rx_;
};
// Commits the transaction it holds when it goes out of scope (a failure only logged), or
// earlier through Commit, whose failure the caller reports: a change the operator made
// whose commit failed is an error, never a success.
class ReadWriteScope {
 public:
  explicit ReadWriteScope(Tx& tx) : tx_(tx) {}
  ~ReadWriteScope() { (void)CloseReadWrite(tx_); }
  platform::Status Commit() { return CloseReadWrite(tx_); }
  ReadWriteScope(const ReadWriteScope&) = delete;
  ReadWriteScope& operator=(const ReadWriteScope&) = delete;

 private:
  Tx& tx_;
};

// Entities. Save inserts or replaces by Id; the configuration entities' ids must pass
// base::ValidateEntityName (they become file names), calling and serving API ids
// base::ValidateEntityId (they also become socket names), and a refused id is named in
// the error. Get of a missing id fails with the JSON reader's error for empty input. List
// returns id order or the first error; ListReadable leaves out a row that cannot be read,
// with a warning naming its id (the listings the terminal UI shows). Delete of a missing id
// is no error. Count is 0 on error.
platform::Status SaveACMEProvider(Tx& tx, const config::ACMEProvider& v);
platform::Result<config::ACMEProvider> GetACMEProvider(Rx& rx, std::string_view id);
platform::Result<std::vector<config::ACMEProvider>> ListACMEProviders(Rx& rx);
int64_t CountACMEProviders(Rx& rx);

platform::Status SaveBlock(Tx& tx, const config::Block& v);
platform::Result<config::Block> GetBlock(Rx& rx, std::string_view id);
platform::Result<std::vector<config::Block>> ListBlocks(Rx& rx);
platform::Result<std::vector<config::Block>> ListReadableBlocks(Rx& rx);
platform::Status DeleteBlock(Tx& tx, std::string_view id);
platform::Status DeleteAllBlocks(Tx& tx);
int64_t CountBlocks(Rx& rx);

platform::Status SaveCallingApi(Tx& tx, const config::CallingApi& v);
platform::Result<config::CallingApi> GetCallingApi(Rx& rx, std::string_view id);
platform::Result<std::vector<config::CallingApi>> ListCallingApis(Rx& rx);
platform::Result<std::vector<config::CallingApi>> ListReadableCallingApis(Rx& rx);
platform::Status DeleteCallingApi(Tx& tx, std::string_view id);
// Removes the first operation with the id (the others keep their order) and saves the API,
// also when none matched.
platform::Status DeleteCallingApiOperationForApi(Tx& tx, config::CallingApi api, std::string_view operation_id);
int64_t CountCallingApis(Rx& rx);

platform::Status SaveCertificate(Tx& tx, const config::Certificate& v);
platform::Result<config::Certificate> GetCertificate(Rx& rx, std::string_view id);
platform::Result<std::vector<config::Certificate>> ListCertificates(Rx& rx);
// The stored certificate, or none when no row has the id.
platform::Result<std::optional<config::Certificate>> FindCertificate(Rx& rx, std::string_view id);
platform::Status DeleteCertificate(Tx& tx, std::string_view id);
int64_t CountCertificates(Rx& rx);

platform::Status SaveIngressHost(Tx& tx, const config::IngressHost& v);
platform::Result<config::IngressHost> GetIngressHost(Rx& rx, std::string_view id);
platform::Result<std::vector<config::IngressHost>> ListIngressHosts(Rx& rx);
platform::Result<std::vector<config::IngressHost>> ListReadableIngressHosts(Rx& rx);
platform::Status DeleteIngressHost(Tx& tx, std::string_view id);
int64_t CountIngressHosts(Rx& rx);

platform::Status SaveOAuthSession(Tx& tx, const OAuthSession& v);
platform::Result<OAuthSession> GetOAuthSession(Rx& rx, std::string_view id);
platform::Result<std::vector<OAuthSession>> ListOAuthSessions(Rx& rx);
// As ListOAuthSessions, except that a row that cannot be read is left out with a warning
// naming its row number (a session id is a cookie value and never logged).
platform::Result<std::vector<OAuthSession>> ListReadableOAuthSessions(Rx& rx);
platform::Status DeleteOAuthSession(Tx& tx, std::string_view id);
int64_t CountOAuthSessions(Rx& rx);
// The AccessToken of the session's first credential for the provider; "credential not found".
platform::Result<std::string> GetOAuthSessionSecret(Rx& rx, std::string_view session_id, std::string_view provider);

platform::Status SaveSecret(Tx& tx, const config::Secret& v);
platform::Result<config::Secret> GetSecret(Rx& rx, std::string_view id);
platform::Result<std::vector<config::Secret>> ListSecrets(Rx& rx);
platform::Result<std::vector<config::Secret>> ListReadableSecrets(Rx& rx);
platform::Status DeleteSecret(Tx& tx, std::string_view id);
// Whether a secret of that id is stored; fails when its row cannot be read.
platform::Result<bool> HasSecret(Rx& rx, std::string_view id);
int64_t CountSecrets(Rx& rx);

platform::Status SaveServingApi(Tx& tx, const config::ServingApi& v);
platform::Result<config::ServingApi> GetServingApi(Rx& rx, std::string_view id);
platform::Result<std::vector<config::ServingApi>> ListServingApis(Rx& rx);
platform::Result<std::vector<config::ServingApi>> ListReadableServingApis(Rx& rx);
platform::Status DeleteServingApi(Tx& tx, std::string_view id);
platform::Status DeleteServingApiOperationForApi(Tx& tx, config::ServingApi api, std::string_view operation_id);
int64_t CountServingApis(Rx& rx);

platform::Status SaveUser(Tx& tx, const config::User& v);
platform::Result<config::User> GetUser(Rx& rx, std::string_view id);
platform::Result<std::vector<config::User>> ListUsers(Rx& rx);
int64_t CountUsers(Rx& rx);

// Settings: stored texts of the "settings" table. A missing key is the empty text.
platform::Result<std::string> GetSetting(Rx& rx, std::string_view key);
platform::Status SaveSetting(Tx& tx, std::string_view key, std::string_view text);
// The setting as a decimal port, or the key's default ("http-port" 80, "https-port" 443,
// "ssh-port" 2200, else 0) when it is missing, empty or not a number. Never fails.
uint32_t PortValue(Rx& rx, std::string_view key);
// "ssh-port" plus the base id, in its own transaction "read ssh port"; 0 without one.
int SSHPortValue();

// Descriptors (never encrypted).
platform::Status SaveDescriptor(Tx& tx, std::string_view name, std::string_view bytes);
// "there is no descriptor for %s" for a missing or empty value.
platform::Result<Descriptor> GetDescriptor(Rx& rx, std::string_view name);
platform::Result<std::vector<Descriptor>> ListDescriptors(Rx& rx);

// Row counts in their own transaction "count entities"; all zero without one.
Counts EntityCounts();

// With a passphrase set: fails (kind kEncryption) when the database holds encrypted values
// and the passphrase opens none of them, so that nothing runs or is stored under a
// mistyped one. A value counts as opened when it decrypts to UTF-8 text. A database
// without encrypted values takes any passphrase; without a passphrase nothing is checked.
platform::Status CheckPassphrase(const platform::Context& ctx);
int64_t CountOAuthClients(Rx& rx);
int64_t CountATProtoClients(Rx& rx);

// "ID cannot be empty" when the Id is empty.
platform::Status ValidateCallingApi(const config::CallingApi& v);
platform::Status ValidateServingApi(const config::ServingApi& v);
platform::Status ValidateIngressHost(const config::IngressHost& v);

// The SQLite library version of a read transaction ("unknown" on failure).
std::string Version(Rx& rx);

}  // namespace qx::storage::core
