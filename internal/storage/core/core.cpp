/*
 * Stores configuration entities, settings and descriptors in one SQLite database, reached through
 * a single database object for the process. SetupFile has to succeed first, since it opens the
 * database and creates the tables that everything else reads and writes. Readers work on an Rx and
 * writers on a Tx, which the caller obtains here and passes in, so several operations can share
 * one connection. Entities are JSON rows keyed by their Id and saved after an id check, apart from
 * OAuth sessions; settings are plain text rows and descriptors are blobs. CheckPassphrase samples
 * the stored encrypted values to tell whether the configured passphrase fits them.
 */
#include "internal/storage/core/core.h"

#include <charconv>
#include <map>

#include "internal/base/base.h"
#include "internal/encoders/aes/aes.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "sqlite/sqliteh/sqliteh.h"

namespace qx::storage::core {
namespace {

using platform::Result;
using platform::Status;

constexpr const char* kACMEProviders = "acmeproviders";
constexpr const char* kBlocks = "blocks";
constexpr const char* kCallingApis = "callingapis";
constexpr const char* kCertificates = "certificates";
constexpr const char* kIngressHosts = "ingresshosts";
constexpr const char* kOAuthSessions = "oauthsessions";
constexpr const char* kSettings = "settings";
constexpr const char* kSecrets = "secrets";
constexpr const char* kServingApis = "servingapis";
constexpr const char* kUsers = "users";

constexpr int kPoolSize = 20;

// Built on first use and never deleted, so code that still runs while the process exits can't meet
// a destroyed database. The texts are format strings: a changed text has to keep its placeholders
// in the same order and of the same kinds.
xdb::Database& DB() {
  static xdb::Database* db = new xdb::Database(xdb::LogTexts{
      .read_write_opened = "Read/write connection opened for %s [RW=%d]",
      .read_write_closed = "Read/write connection closed for %s [RW=%d]",
      .read_only_opened = "Read-only connection opened for %s [RO=%d] ",
      .read_only_closed = "Read-only connection closed for %s [RO=%d]",
      .commit_failed = "error writing to database: %s",
  });
  return *db;
}

// Handed to Open as the setup step for connections. The busy timeout comes before the script so
// that the switch to WAL, which needs a lock of its own, can also wait up to a second instead of
// failing at once. With WAL, synchronous=NORMAL can lose the latest commits on a power cut but
// does not corrupt the database.
Status ConnectionSetup(sqlite::sqliteh::DB& db) {
  db.BusyTimeout(std::chrono::seconds(1));
  // WAL keeps readers from blocking the writer.
  return sqlite::sqlitepool::ExecScript(db, "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;");
}

// The descriptors table is spelled out because its value is a BLOB, unlike the JSON and text
// tables. A new JSON table needs its name here and also in the list that CheckPassphrase walks, or
// its encrypted values are not sampled.
std::vector<std::string> TableStatements() {
  return {
      xdb::CreateJsonTable(kACMEProviders),
      xdb::CreateJsonTable(kBlocks),
      xdb::CreateJsonTable(kCallingApis),
      xdb::CreateJsonTable(kCertificates),
      "CREATE TABLE IF NOT EXISTS descriptors (name TEXT PRIMARY KEY, value BLOB);",
      xdb::CreateJsonTable(kIngressHosts),
      xdb::CreateJsonTable(kOAuthSessions),
      xdb::CreateTextTable(kSettings),
      xdb::CreateJsonTable(kSecrets),
      xdb::CreateJsonTable(kServingApis),
      xdb::CreateJsonTable(kUsers),
  };
}

// Configuration entity ids become file names (the SFTP view, exports); only calling and
// serving API ids also become socket names, whose length is bounded.
enum class IdUse { kFileName, kSocketName };

// An id used as a socket name is checked together with the run directory, since the socket's path,
// not just the id, has to fit the system's limit. With no run directory set, an empty one is
// passed.
Status CheckId(std::string_view id, IdUse use) {
  if (use == IdUse::kFileName) return base::ValidateEntityName(id);
  std::string_view run_dir;
  if (!base::RunDirectory().empty()) run_dir = base::RunDirectory();
  return base::ValidateEntityId(id, run_dir);
}

template <class T>
Status SaveEntity(Tx& tx, const char* table, const T& v, IdUse use = IdUse::kFileName) {
  // The check comes before the write, so a refused id leaves the table untouched. Callers whose
  // ids become socket names have to pass kSocketName; the default applies the file name rule only.
  if (auto ok = CheckId(v.Id, use); !ok) return ok;
  return xdb::Save(tx, table, v, v.Id);
}

using xdb::ResetOnExit;
using xdb::WithMessage;
constexpr auto& Blob = xdb::BlobText;

// Erases the first operation with this id and leaves later duplicates in place. It returns
// straight after the erase because the iterator is no longer valid for the loop. An unknown id
// changes nothing and is not reported.
template <class Api>
void RemoveFirstOperation(Api& api, std::string_view operation_id) {
  for (auto it = api.Operations.begin(); it != api.Operations.end(); ++it) {
    if (it->Id == operation_id) {
      api.Operations.erase(it);
      return;
    }
  }
}

}  // namespace

// A failed open returns before any table statement runs. The statements are meant to run at every
// start: on an existing database, IF NOT EXISTS leaves the descriptors table and its rows as they
// are.
Status SetupFile(const std::string& filename, sqlite::sqliteh::Tracer* tracer) {
  if (auto ok = DB().Open(filename, kPoolSize, ConnectionSetup, tracer); !ok) return ok;
  return xdb::CreateTables(DB(), "table initialization", TableStatements());
}

Status Setup(sqlite::sqliteh::Tracer* tracer) { return SetupFile(base::BaseDirectory() + "/qx.db", tracer); }

void ResetForTest() { DB().Close(); }
const std::string& DBFileName() { return DB().FileName(); }

// A connection obtained here goes back through CloseReadWrite, and a read-only one through
// CloseReadOnly. WithTx takes the work as a function instead.
Result<Tx> ReadWriteConnection(const platform::Context& ctx, std::string_view label) {
  return DB().ReadWriteConnection(ctx, label);
}
platform::Status CloseReadWrite(Tx& tx) { return DB().CloseReadWrite(tx); }
Result<Rx> ReadOnlyConnection(const platform::Context& ctx, std::string_view label) {
  return DB().ReadOnlyConnection(ctx, label);
}
void CloseReadOnly(Rx& rx) { DB().CloseReadOnly(rx); }
int ReadOnlyConnectionCount() { return DB().ReadOnlyConnectionCount(); }
int ReadWriteConnectionCount() { return DB().ReadWriteConnectionCount(); }
Status WithTx(const platform::Context& ctx, std::string_view label, const std::function<Status(Tx&)>& fn,
              TxStep* failed) {
  return xdb::WithTx(DB(), ctx, label, fn, failed);
}

// --- entities ----------------------------------------------------------------------------

#define QX_ENTITY_READS(Type, Plural, table)                                                                    \
  Result<config::Type> Get##Type(Rx& rx, std::string_view id) { return xdb::Get<config::Type>(rx, table, id); } \
  Result<std::vector<config::Type>> List##Plural(Rx& rx) { return xdb::List<config::Type>(rx, table); }         \
  int64_t Count##Plural(Rx& rx) { return xdb::CountTableEntries(rx, table); }

// Each use defines three functions on one table: the Block line gives GetBlock, ListBlocks and
// CountBlocks, all on kBlocks. Type has to match a config type and Plural the names declared in
// the header.
QX_ENTITY_READS(ACMEProvider, ACMEProviders, kACMEProviders)
QX_ENTITY_READS(Block, Blocks, kBlocks)
QX_ENTITY_READS(CallingApi, CallingApis, kCallingApis)
QX_ENTITY_READS(Certificate, Certificates, kCertificates)
QX_ENTITY_READS(IngressHost, IngressHosts, kIngressHosts)
QX_ENTITY_READS(OAuthSession, OAuthSessions, kOAuthSessions)

#define QX_READABLE_LIST(Type, Plural, table) \
  Result<std::vector<config::Type>> ListReadable##Plural(Rx& rx) { return xdb::ListReadable<config::Type>(rx, table); }

QX_READABLE_LIST(Block, Blocks, kBlocks)
QX_READABLE_LIST(CallingApi, CallingApis, kCallingApis)
QX_READABLE_LIST(IngressHost, IngressHosts, kIngressHosts)
QX_READABLE_LIST(Secret, Secrets, kSecrets)
QX_READABLE_LIST(ServingApi, ServingApis, kServingApis)
QX_ENTITY_READS(Secret, Secrets, kSecrets)
QX_ENTITY_READS(ServingApi, ServingApis, kServingApis)
QX_ENTITY_READS(User, Users, kUsers)
#undef QX_ENTITY_READS

Status SaveACMEProvider(Tx& tx, const config::ACMEProvider& v) { return SaveEntity(tx, kACMEProviders, v); }
Status SaveBlock(Tx& tx, const config::Block& v) { return SaveEntity(tx, kBlocks, v); }
Status SaveCallingApi(Tx& tx, const config::CallingApi& v) {
  return SaveEntity(tx, kCallingApis, v, IdUse::kSocketName);
}
Status SaveCertificate(Tx& tx, const config::Certificate& v) { return SaveEntity(tx, kCertificates, v); }
// The reserved id and the empty id are refused here with their own messages, before the general
// file name check in SaveEntity.
Status SaveIngressHost(Tx& tx, const config::IngressHost& v) {
  if (auto ok = ValidateIngressHost(v); !ok) return ok;
  return SaveEntity(tx, kIngressHosts, v);
}
Status SaveSecret(Tx& tx, const config::Secret& v) { return SaveEntity(tx, kSecrets, v); }
Status SaveServingApi(Tx& tx, const config::ServingApi& v) {
  return SaveEntity(tx, kServingApis, v, IdUse::kSocketName);
}
Status SaveUser(Tx& tx, const config::User& v) { return SaveEntity(tx, kUsers, v); }
// Session ids are cookie values, never names of files or sockets.
Status SaveOAuthSession(Tx& tx, const OAuthSession& v) { return xdb::Save(tx, kOAuthSessions, v, v.Id); }

Status DeleteBlock(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kBlocks, id); }
Status DeleteAllBlocks(Tx& tx) { return xdb::DeleteAllEntries(tx, kBlocks); }
Status DeleteCallingApi(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kCallingApis, id); }
Status DeleteCertificate(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kCertificates, id); }
Status DeleteIngressHost(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kIngressHosts, id); }
Status DeleteOAuthSession(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kOAuthSessions, id); }
Status DeleteSecret(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kSecrets, id); }
// Looks at the stored text without parsing it as a secret, so a row whose JSON is malformed still
// counts as present. Empty text means absent, while a failed read is returned as an error and not
// as false.
Result<bool> HasSecret(Rx& rx, std::string_view id) {
  auto text = xdb::GetText(rx, kSecrets, id);
  if (!text) return std::unexpected(text.error());
  return !text->empty();
}
Status DeleteServingApi(Tx& tx, std::string_view id) { return xdb::DeleteEntry(tx, kServingApis, id); }

// The api is taken by value, so the caller's object keeps the operation. The whole row is then
// rewritten from this copy: what the passed api holds replaces what the table holds. The save also
// repeats the socket name check, so an id that fails it makes the removal fail too.
Status DeleteCallingApiOperationForApi(Tx& tx, config::CallingApi api, std::string_view operation_id) {
  RemoveFirstOperation(api, operation_id);
  return SaveCallingApi(tx, api);
}

Status DeleteServingApiOperationForApi(Tx& tx, config::ServingApi api, std::string_view operation_id) {
  RemoveFirstOperation(api, operation_id);
  return SaveServingApi(tx, api);
}

// Keeps three outcomes apart: a certificate, nullopt when there is no text under the id, and an
// error when the read or the JSON parsing fails. Callers can thus treat a missing certificate as
// normal without hiding a damaged one.
Result<std::optional<config::Certificate>> FindCertificate(Rx& rx, std::string_view id) {
  auto text = xdb::GetText(rx, kCertificates, id);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::nullopt;
  auto cert = config::FromJson<config::Certificate>(*text);
  if (!cert) return std::unexpected(cert.error());
  return std::optional<config::Certificate>(std::move(*cert));
}

Result<std::vector<OAuthSession>> ListReadableOAuthSessions(Rx& rx) {
  return xdb::ListReadable<OAuthSession>(
      rx, kOAuthSessions, [](std::string_view, const xdb::Row& row, const platform::Error& e) {
        // The row is named by its rowid because a session id is a cookie value and would end up in
        // the log.
        platform::log::Warnf("oauth session in row %d cannot be read, skipped: %s", row.rowid, e);
      });
}

// Returns the access token of the first credential for the provider. A session that can't be
// loaded gives its own error, while a session without such a credential gives kNotFound.
Result<std::string> GetOAuthSessionSecret(Rx& rx, std::string_view session_id, std::string_view provider) {
  auto session = GetOAuthSession(rx, session_id);
  if (!session) return std::unexpected(session.error());
  for (const auto& cred : session->OAuthCredentials) {
    if (cred.Provider == provider) return cred.AccessToken;
  }
  return platform::Fail("credential not found", platform::ErrorKind::kNotFound);
}

// --- settings ------------------------------------------------------------------------------

Result<std::string> GetSetting(Rx& rx, std::string_view key) { return xdb::GetText(rx, kSettings, key); }
Status SaveSetting(Tx& tx, std::string_view key, std::string_view text) {
  return xdb::SaveText(tx, kSettings, key, text);
}

// Never fails: a read error, an absent setting or text that is not a plain number all give the
// key's default, which is 0 for an unknown key.
uint32_t PortValue(Rx& rx, std::string_view key) {
  uint32_t def = 0;
  if (key == "http-port")
    def = 80;
  else if (key == "https-port")
    def = 443;
  else if (key == "ssh-port")
    def = 2200;
  auto text = GetSetting(rx, key);
  if (!text || text->empty()) return def;
  uint32_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // The whole text has to be digits. "8080" gives 8080; "8080x" stops at the x, so ptr is not end
  // and the default is used; "-1" and a number too large for 32 bits set ec.
  if (ec != std::errc() || ptr != end) return def;
  return v;
}

// The base id is added to a stored port as well as to the default: with base id 3, an unset port
// gives 2203 and a stored 2022 gives 2025. When no connection can be had the result is 0, without
// the base id.
int SSHPortValue() {
  auto rx = ReadOnlyConnection(platform::Context::Background(), "read ssh port");
  if (!rx) return 0;
  ReadOnlyScope scope(*rx);
  return static_cast<int>(PortValue(*rx, "ssh-port")) + base::BaseId();
}

// --- descriptors -----------------------------------------------------------------------------

Status SaveDescriptor(Tx& tx, std::string_view name, std::string_view bytes) {
  auto stmt =
      tx.Prepare("INSERT INTO descriptors (name, value) VALUES ($n, $v) ON CONFLICT(name) DO UPDATE SET value=$v;");
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  // SQLite numbers named parameters by first appearance, so $n is 1 and $v is 2. The second $v in
  // the update part shares that number and needs no bind of its own.
  if (auto ok = (*stmt)->BindText64(1, name); !ok) return ok;
  std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (auto ok = (*stmt)->BindBlob64(2, blob); !ok) return ok;
  if (auto r = (*stmt)->Step({}); !r) return std::unexpected(WithMessage(**stmt, r.error()));
  return {};
}

Result<Descriptor> GetDescriptor(Rx& rx, std::string_view name) {
  auto stmt = rx.Prepare("SELECT value from descriptors where name = $n");
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  if (auto ok = (*stmt)->BindText64(1, name); !ok) return std::unexpected(ok.error());
  auto row = (*stmt)->Step({});
  if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
  Descriptor d{std::string(name), *row ? Blob((*stmt)->ColumnBlob(0)) : std::string()};
  // A missing row and a row with an empty value look the same here, and both give kNotFound.
  // ListDescriptors does return a row with an empty value, so the two can differ for the same
  // name.
  if (d.Value.empty()) {
    return platform::Fail(platform::Sprintf("there is no descriptor for %s", name), platform::ErrorKind::kNotFound);
  }
  return d;
}

// An empty table gives an empty list, not an error. An error partway drops the rows gathered so
// far, so a caller never takes a partial list for a full one.
Result<std::vector<Descriptor>> ListDescriptors(Rx& rx) {
  auto stmt = rx.Prepare("SELECT name, value from descriptors order by name");
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  std::vector<Descriptor> out;
  for (;;) {
    auto row = (*stmt)->Step({});
    if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
    if (!*row) break;
    out.push_back({(*stmt)->ColumnText(0), Blob((*stmt)->ColumnBlob(1))});
  }
  return out;
}

// --- passphrase ----------------------------------------------------------------------------------

namespace {

// Strict check: the lead byte tells how many continuation bytes follow, and each adds six bits to
// the code point. For E2 82 AC, more is 2 and cp goes from 2 to 0x82 to 0x20AC, which is in range,
// so i advances by 3. An empty string passes.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      more = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + more, so equality already means the sequence is cut off. This
    // has to come before the loop that reads those bytes.
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin, indexed by more, holds the smallest code point that needs that length, which rejects
    // overlong forms: C0 80 decodes to 0, below 0x80. The upper bound is needed because F5 to F7
    // pass as lead bytes, and surrogates are not valid in UTF-8.
    if (cp < kMin[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

// Succeeds as soon as one stored value decrypts to UTF-8 text, so a database with values from
// several passphrases passes if the current one fits a sampled value. Without a passphrase there
// is nothing to check.
Status CheckPassphrase(const platform::Context& ctx) {
  if (!encoders::aes::HasPassphrase()) return {};
  auto rx = ReadOnlyConnection(ctx, "check passphrase");
  if (!rx) return std::unexpected(rx.error());
  ReadOnlyScope scope(*rx);
  // A few values of each salt (one per run that wrote) are tried: a wrong passphrase
  // rarely passes the padding check, and then hardly ever yields UTF-8 text.
  constexpr int kTriesPerSalt = 3;
  std::map<std::string, int, std::less<>> tried;
  int64_t encrypted = 0;
  for (const char* table : {kACMEProviders, kBlocks, kCallingApis, kCertificates, kIngressHosts, kOAuthSessions,
                            kSettings, kSecrets, kServingApis, kUsers}) {
    // The table name is formatted into the text because SQLite can't bind identifiers; the names
    // come from the constants above. The leading '!' marks an encrypted value, so plain rows are
    // not fetched.
    auto stmt = rx->Prepare(platform::Sprintf("SELECT value FROM %s WHERE substr(value, 1, 1) = '!'", table));
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset{*stmt};
    for (;;) {
      auto row = (*stmt)->Step({});
      if (!row) return std::unexpected(WithMessage(**stmt, row.error()));
      if (!*row) break;
      ++encrypted;
      const std::string stored = (*stmt)->ColumnText(0);
      // The tally key is the part before the first colon. A value without a colon is its own key,
      // since find then gives npos and substr takes the whole text.
      int& tries = tried[stored.substr(0, stored.find(':'))];
      // Goes on to the next row instead of leaving the loop, since values with another salt may
      // follow in the same table. With five values of one salt, three are tried and two only
      // counted.
      if (tries >= kTriesPerSalt) continue;
      ++tries;
      if (auto text = encoders::aes::DecryptString(stored); text && IsUtf8(*text)) return {};
    }
  }
  // With nothing encrypted, no stored value can contradict the passphrase, so a new or plain
  // database accepts it.
  if (encrypted == 0) return {};
  return platform::Fail(
      platform::Sprintf("wrong passphrase: it decrypts none of the %d encrypted values in %s", encrypted, DBFileName()),
      platform::ErrorKind::kEncryption);
}

// --- counts, validation ------------------------------------------------------------------------

Counts EntityCounts() {
  Counts c;
  auto rx = ReadOnlyConnection(platform::Context::Background(), "count entities");
  // When no connection can be had, the counts are returned as constructed, and the failure is not
  // reported to the caller.
  if (!rx) return c;
  ReadOnlyScope scope(*rx);
  c.ACMEProviders = CountACMEProviders(*rx);
  c.Blocks = CountBlocks(*rx);
  c.CallingApis = CountCallingApis(*rx);
  c.Certificates = CountCertificates(*rx);
  c.IngressHosts = CountIngressHosts(*rx);
  c.OAuthSessions = CountOAuthSessions(*rx);
  c.Secrets = CountSecrets(*rx);
  c.ServingApis = CountServingApis(*rx);
  c.Users = CountUsers(*rx);
  return c;
}

// OAuth clients have no table of their own but sit inside the ingress hosts, so the hosts are
// loaded and their lists added up: hosts with 2, 0 and 3 clients give 5. A failed read also gives
// 0.
int64_t CountOAuthClients(Rx& rx) {
  auto hosts = ListIngressHosts(rx);
  if (!hosts) return 0;
  int64_t n = 0;
  for (const auto& h : *hosts) n += static_cast<int64_t>(h.OAuthClients.size());
  return n;
}

// A host holds at most one such client, so this is the number of hosts that have one; a failed
// read gives 0 here too.
int64_t CountATProtoClients(Rx& rx) {
  auto hosts = ListIngressHosts(rx);
  if (!hosts) return 0;
  int64_t n = 0;
  for (const auto& h : *hosts) n += h.ATProtoClient.has_value() ? 1 : 0;
  return n;
}

namespace {
Status IdNotEmpty(const std::string& id) {
  if (id.empty()) return platform::Fail("ID cannot be empty", platform::ErrorKind::kInvalidArgument);
  return {};
}
}  // namespace

// The save functions of the two API types don't call these validators but rely on CheckId; only
// SaveIngressHost calls its validator itself.
Status ValidateCallingApi(const config::CallingApi& v) { return IdNotEmpty(v.Id); }
Status ValidateServingApi(const config::ServingApi& v) { return IdNotEmpty(v.Id); }
// "qx" names the certificate authority's own record.
Status ValidateIngressHost(const config::IngressHost& v) {
  if (v.Id == "qx") {
    return platform::Fail("ingress host id \"qx\" is reserved", platform::ErrorKind::kInvalidArgument);
  }
  return IdNotEmpty(v.Id);
}

std::string Version(Rx& rx) { return xdb::Version(rx); }

}  // namespace qx::storage::core
