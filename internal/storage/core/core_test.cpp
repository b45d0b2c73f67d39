/*
 * Exercises the configuration database through its typed operations, against a real database file
 * in a temporary directory. The fixture opens an instance for each test, and its Write and Read
 * helpers each run a callback in one transaction, so what a Write stores is committed before the
 * next Read looks at it. Where the typed operations would hide the stored form, or could not
 * produce a broken row, a test goes to the xdb text layer or to plain SQL. The pool, the
 * passphrase, the log hook and the base settings are process-wide, so TearDown resets them between
 * tests.
 */
#include "internal/storage/core/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/encoders/aes/aes.h"
#include "internal/encoders/aes/testing.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::storage::core {
namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;
const platform::Context kBg = platform::Context::Background();

class CoreTest : public testing::Test {
 protected:
  void SetUp() override { Open(0); }
  void TearDown() override {
    ResetForTest();
    encoders::aes::ResetForTest();
    // Tests install hooks that capture their own locals by reference. A hook left in place would
    // write to dead variables when a later test logs.
    platform::log::SetHook(nullptr);
    base::ResetForTest();
  }
  // Closes the pool before the base settings change, because the database path is derived from the
  // base directory. A test may call it again midway to continue under another base id.
  void Open(int base_id) {
    ResetForTest();
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(base_id, root_.str(), root_.str()).has_value());
    auto ok = core::Setup(nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  // An ASSERT that fails inside f only returns from f, so the scope still commits what was written
  // up to then. The scope drops the commit's own result, so a failed commit shows only in what a
  // later Read finds.
  template <class F>
  void Write(F f) {
    auto tx = ReadWriteConnection(kBg, "test write");
    ASSERT_TRUE(tx.has_value());
    ReadWriteScope scope(*tx);
    f(*tx);
  }
  template <class F>
  void Read(F f) {
    auto rx = ReadOnlyConnection(kBg, "test read");
    ASSERT_TRUE(rx.has_value());
    ReadOnlyScope scope(*rx);
    f(*rx);
  }
  // The stored value column of one row, as the file holds it.
  std::string StoredValue(const std::string& table, const std::string& id) {
    // A failed read gives "?", which no stored JSON value equals, so it cannot pass for a match.
    std::string v;
    Read([&](Rx& rx) { v = xdb::GetText(rx, table, id).value_or("?"); });
    return v;
  }
  // As a member it outlives TearDown, so the pool is closed before the directory object is
  // destroyed.
  platform::testsupport::TempDir root_;
};

// A fresh instance gets "qx.db" (0600, WAL) with the eleven tables; a second Setup changes nothing.
TEST_F(CoreTest, SetupCreatesTablesOnceWithPrivateWalFile) {
  EXPECT_EQ(DBFileName(), base::BaseDirectory() + "/qx.db");
  // The count starts at -1, so a query that fails an ASSERT inside the callback cannot pass for a
  // real number of tables.
  auto tables = [&] {
    int64_t n = -1;
    Read([&](Rx& rx) {
      // SQLite keeps a read open while a stepped statement has not been reset, so the statement is
      // reset before the scope ends the transaction.
      auto stmt = rx.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE((*stmt)->Step({}).value_or(false));
      n = (*stmt)->ColumnInt64(0);
      (*stmt)->ResetAndClear();
    });
    return n;
  };
  EXPECT_EQ(tables(), 11);
  // This row is the witness for the second Setup: had that dropped or recreated the tables, the
  // count after it would be 0 instead of 1.
  Write([](Tx& tx) { ASSERT_TRUE(SaveSecret(tx, {.Id = "s", .Value = "v"}).has_value()); });
  ASSERT_TRUE(core::Setup(nullptr).has_value());
  EXPECT_EQ(tables(), 11);
  Read([](Rx& rx) { EXPECT_EQ(CountSecrets(rx), 1); });
  // In WAL mode committed rows can sit in the -wal file until a checkpoint copies them over, so it
  // has to be as private as the database file.
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat((DBFileName() + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type bits that st_mode also carries and keeps the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// An existing database file with a wider mode is narrowed to 0600 when opened.
TEST_F(CoreTest, ExistingFileIsNarrowed) {
  // The pool is closed first so that the Setup below has to open the file again and meets the
  // wider mode.
  ResetForTest();
  ASSERT_EQ(::chmod(DBFileName().c_str(), 0644), 0);
  ASSERT_TRUE(core::Setup(nullptr).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(DBFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Three secrets are saved under two ids. The second save of "b" must replace the first, so the
// list holds two rows and "b" has the later value.
TEST_F(CoreTest, EntitiesSaveGetListDelete) {
  Write([](Tx& tx) {
    ASSERT_TRUE(SaveSecret(tx, {.Id = "b", .Value = "first"}).has_value());
    ASSERT_TRUE(SaveSecret(tx, {.Id = "b", .Value = "second"}).has_value());
    ASSERT_TRUE(SaveSecret(tx, {.Id = "a", .Value = "x"}).has_value());
    ASSERT_TRUE(SaveCallingApi(tx, {.Id = "api", .Target = "https://example.com"}).has_value());
  });
  Read([](Rx& rx) {
    auto list = ListSecrets(rx);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Id, "a");  // id order
    EXPECT_EQ((*list)[1].Value, "second");
    EXPECT_EQ(GetCallingApi(rx, "api")->Target, "https://example.com");
    auto missing = GetCallingApi(rx, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().message(), HasSubstr("unexpected end of JSON input"));
    EXPECT_EQ(GetSetting(rx, "nothing").value_or("?"), "");
    EXPECT_EQ(CountCallingApis(rx), 1);
  });
  // The exact text pins the stored format: two-space indent, and only the fields that were set.
  // The API's other fields are left out, not written as empty values.
  EXPECT_EQ(StoredValue("callingapis", "api"), "{\n  \"id\": \"api\",\n  \"target\": \"https://example.com\"\n}");
  Write([](Tx& tx) {
    ASSERT_TRUE(DeleteSecret(tx, "a").has_value());
    ASSERT_TRUE(DeleteSecret(tx, "missing").has_value());
  });
  Read([](Rx& rx) { EXPECT_EQ(CountSecrets(rx), 1); });
}

// Ids become socket and file names: unsafe ones are refused, and the error names the id.
TEST_F(CoreTest, UnsafeIdsAreRefused) {
  Write([](Tx& tx) {
    // A slash or ".." would lead out of a directory, an empty id names nothing, and 150 characters
    // is longer than the 93 that the next test shows refused for API ids.
    for (const std::string& id : std::vector<std::string>{"a/b", "..", "", std::string(150, 'x')}) {
      SCOPED_TRACE(id);
      auto r = SaveServingApi(tx, {.Id = id, .Backend = "b"});
      ASSERT_FALSE(r.has_value());
      // Every string contains the empty string, so for the empty id this check would prove
      // nothing.
      if (!id.empty()) {
        EXPECT_THAT(r.error().message(), HasSubstr(id));
      }
    }
  });
  // Write has committed its transaction by now, so a count of 0 shows that the refused saves wrote
  // nothing.
  Read([](Rx& rx) { EXPECT_EQ(CountServingApis(rx), 0); });
}

// Only calling and serving API ids become socket names: a long id is refused for them
// alone, while names that escape a directory are refused for every kind.
TEST_F(CoreTest, SocketPathLimitAppliesOnlyToApiIds) {
  // Long enough for the socket path check to refuse it, yet still accepted as the name of the
  // other kinds.
  const std::string long_id(93, 'h');
  using Save = std::function<platform::Status(Tx&, const std::string&)>;
  struct Case {
    const char* kind;
    // Each kind has its own entity type and save function. The lambdas below hide that behind one
    // signature taking only the id, so one loop can check them all.
    Save save;
    bool socket_name;
  };
  const Case cases[] = {
      {"calling", [](Tx& tx, const std::string& id) { return SaveCallingApi(tx, {.Id = id}); }, true},
      {"serving", [](Tx& tx, const std::string& id) { return SaveServingApi(tx, {.Id = id, .Backend = "b"}); }, true},
      {"ingress", [](Tx& tx, const std::string& id) { return SaveIngressHost(tx, {.Id = id, .Backend = "b"}); }, false},
      {"secret", [](Tx& tx, const std::string& id) { return SaveSecret(tx, {.Id = id, .Value = "v"}); }, false},
      {"user", [](Tx& tx, const std::string& id) { return SaveUser(tx, {.Id = id}); }, false},
      {"block", [](Tx& tx, const std::string& id) { return SaveBlock(tx, {.Id = id}); }, false},
      {"certificate", [](Tx& tx, const std::string& id) { return SaveCertificate(tx, {.Id = id}); }, false},
      {"acme", [](Tx& tx, const std::string& id) { return SaveACMEProvider(tx, {.Id = id}); }, false},
  };
  Write([&](Tx& tx) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind);
      auto saved = c.save(tx, long_id);
      // The long id must be saved exactly when it does not become a socket name: "secret" has
      // socket_name false and expects success, "serving" has it true and expects a refusal.
      EXPECT_EQ(saved.has_value(), !c.socket_name);
      if (!saved) {
        EXPECT_THAT(saved.error().message(), HasSubstr("its socket path would be"));
      }
      // The slash is refused for all kinds in the table, whatever socket_name says, and the error
      // must quote the id.
      auto escaped = c.save(tx, "a/b");
      ASSERT_FALSE(escaped.has_value());
      EXPECT_THAT(escaped.error().message(), HasSubstr("\"a/b\""));
    }
  });
  // All saves shared one transaction. A refusal in it must not undo its neighbours: the long
  // secret and ingress host are stored, while no calling API is.
  Read([&](Rx& rx) {
    EXPECT_TRUE(GetSecret(rx, long_id).has_value());
    EXPECT_TRUE(GetIngressHost(rx, long_id).has_value());
    EXPECT_EQ(CountCallingApis(rx), 0);
  });
}

// "qx" is the certificate authority's record, never an ingress host.
TEST_F(CoreTest, ReservedIngressHostIdIsRefused) {
  Write([](Tx& tx) {
    auto r = SaveIngressHost(tx, {.Id = "qx", .Backend = "internal:echo"});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("\"qx\" is reserved"));
    // The same backend under another id is accepted, which shows that the id alone caused the
    // refusal above.
    EXPECT_TRUE(SaveIngressHost(tx, {.Id = "www", .Backend = "internal:echo"}).has_value());
  });
}

// The whole text has to be a number: "12a" gives the default 443, not 12. The default depends on
// the key, so a missing "http-port" gives 80 and a key without a default gives 0.
TEST_F(CoreTest, PortValues) {
  struct Case {
    const char* key;
    std::optional<std::string> stored;
    uint32_t want;
  };
  const Case cases[] = {
      {"https-port", std::nullopt, 443}, {"https-port", "8443", 8443}, {"https-port", "abc", 443},
      {"https-port", "12a", 443},        {"http-port", "", 80},        {"http-port", std::nullopt, 80},
      {"other", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored.value_or("<none>"));
    Write([&](Tx& tx) {
      // The cases share one database, so a missing value has to be made by deleting the row. The
      // second "http-port" case, for example, follows one that stored an empty text.
      auto st = c.stored ? SaveSetting(tx, c.key, *c.stored) : xdb::DeleteEntry(tx, "settings", c.key);
      ASSERT_TRUE(st.has_value());
    });
    Read([&](Rx& rx) { EXPECT_EQ(PortValue(rx, c.key), c.want); });
  }
  // No "ssh-port" is stored, so the default 2200 plus base id 3 gives 2203.
  Open(3);
  EXPECT_EQ(SSHPortValue(), 2203);
}

TEST_F(CoreTest, DeleteOperationForApiRemovesOnlyTheFirstMatch) {
  config::ServingApi api{.Id = "s", .Backend = "b"};
  api.Operations = {{.Id = "x", .Method = "GET", .Path = "/1"},
                    {.Id = "y", .Method = "GET", .Path = "/2"},
                    {.Id = "x", .Method = "GET", .Path = "/3"}};
  Write([&](Tx& tx) {
    ASSERT_TRUE(DeleteServingApiOperationForApi(tx, api, "unknown").has_value());  // saved unchanged
  });
  // Nothing else has stored "s", so finding it equal to api shows that the call saves even when no
  // operation matched.
  Read([&](Rx& rx) { EXPECT_EQ(*GetServingApi(rx, "s"), api); });
  // The function takes the API by value, so api still holds all three operations here. Removing
  // "x" takes out "/1" and leaves "/2" and "/3" in their order.
  Write([&](Tx& tx) { ASSERT_TRUE(DeleteServingApiOperationForApi(tx, api, "x").has_value()); });
  Read([&](Rx& rx) {
    auto got = GetServingApi(rx, "s");
    ASSERT_EQ(got->Operations.size(), 2u);
    EXPECT_EQ(got->Operations[0].Path, "/2");
    EXPECT_EQ(got->Operations[1].Path, "/3");
  });
}

// With a passphrase every value is stored encrypted ("!..."); a later start without it
// cannot list them and warns once per encrypted row.
TEST_F(CoreTest, PassphraseEncryptsStoredValues) {
  // Saved before the passphrase is set, so that the table later holds a plain row beside encrypted
  // ones.
  Write([](Tx& tx) { ASSERT_TRUE(SaveSecret(tx, {.Id = "plain", .Value = "p"}).has_value()); });
  encoders::aes::SetPassphrase("pw");
  Write([](Tx& tx) {
    ASSERT_TRUE(SaveSecret(tx, {.Id = "s1", .Value = "v1"}).has_value());
    ASSERT_TRUE(SaveSecret(tx, {.Id = "s2", .Value = "v2"}).has_value());
    ASSERT_TRUE(SaveSetting(tx, "host-name", "h").has_value());
  });
  Read([](Rx& rx) {
    EXPECT_EQ(GetSecret(rx, "s1")->Value, "v1");
    EXPECT_EQ(ListSecrets(rx)->size(), 3u);  // plain and encrypted side by side
    EXPECT_EQ(GetSetting(rx, "host-name").value_or(""), "h");
  });
  // Acts as a restart without a passphrase: the process forgets it, while the rows in the file
  // stay encrypted.
  encoders::aes::ResetForTest();
  Read([](Rx& rx) {
    std::string raw;
    // Plain SQL shows the column as it is stored, with no decryption in between.
    auto stmt = rx.Prepare("SELECT value FROM secrets WHERE id = 's1'");
    ASSERT_TRUE((*stmt)->Step({}).value_or(false));
    EXPECT_EQ((*stmt)->ColumnText(0).substr(0, 1), "!");
    (*stmt)->ResetAndClear();
    // Setting a passphrase does not rewrite rows that are already stored, so this one is still
    // clear text.
    EXPECT_EQ(xdb::GetText(rx, "secrets", "plain").value_or(""), "{\n  \"id\": \"plain\",\n  \"value\": \"p\"\n}");
  });
  std::atomic<int> warnings = 0;
  platform::log::SetHook([&](platform::log::Level level, std::string_view line) {
    if (level == platform::log::Level::kWarn && line.find("error decrypting string") != std::string_view::npos)
      ++warnings;
  });
  Read([](Rx& rx) {
    EXPECT_FALSE(ListSecrets(rx).has_value());
    auto one = GetSecret(rx, "s1");
    ASSERT_FALSE(one.has_value());
    EXPECT_THAT(one.error().message(), HasSubstr("database is encrypted and requires a passphrase"));
  });
  // The total covers the list and the single read together.
  EXPECT_EQ(warnings.load(), 2);
}

TEST_F(CoreTest, SessionsAndDescriptors) {
  OAuthSession s{.Id = "sid", .Host = "h"};
  s.OAuthCredentials.push_back({.Provider = "google", .AccessToken = "tok"});
  Write([&](Tx& tx) {
    ASSERT_TRUE(SaveOAuthSession(tx, s).has_value());
    // The length is given explicitly because the value contains a zero byte, where a C string
    // would end. The blob must come back with all three bytes.
    ASSERT_TRUE(SaveDescriptor(tx, "b.proto", std::string("\x0a\x00\x01", 3)).has_value());
    // Saved after "b.proto" but expected first below, so the list is in name order and not in the
    // order of saving.
    ASSERT_TRUE(SaveDescriptor(tx, "a.proto", "x").has_value());
  });
  Read([](Rx& rx) {
    EXPECT_EQ(GetOAuthSessionSecret(rx, "sid", "google").value_or(""), "tok");
    auto none = GetOAuthSessionSecret(rx, "sid", "github");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "credential not found");
    EXPECT_EQ(GetDescriptor(rx, "b.proto")->Value, std::string("\x0a\x00\x01", 3));
    auto missing = GetDescriptor(rx, "c.proto");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "there is no descriptor for c.proto");
    auto all = ListDescriptors(rx);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].Name, "a.proto");
  });
  // Called outside Read because it opens a transaction of its own, and it sees the session since
  // the Write above has committed.
  EXPECT_EQ(EntityCounts().OAuthSessions, 1);
}

// The readers of a configuration rebuild: a row that does not read is skipped with a
// warning naming its row number (never the session id, a cookie value), and a missing
// certificate is told apart from one that cannot be read.
TEST_F(CoreTest, ReadableSessionsAndFoundCertificates) {
  Write([](Tx& tx) {
    ASSERT_TRUE(SaveOAuthSession(tx, {.Id = "a-good", .Host = "h"}).has_value());
    // Written through the text layer, as a typed save serializes its own JSON and could not store
    // a broken value. The id sorts between the two good ones, so a reader that stopped at the
    // first bad row would lose "c-good".
    ASSERT_TRUE(xdb::SaveText(tx, "oauthsessions", "b-secret-cookie", "{ not json").has_value());
    ASSERT_TRUE(SaveOAuthSession(tx, {.Id = "c-good", .Host = "h"}).has_value());
    ASSERT_TRUE(SaveCertificate(tx, {.Id = "x.example.com", .Contents = "pem"}).has_value());
    ASSERT_TRUE(xdb::SaveText(tx, "certificates", "broken.example.com", "[").has_value());
  });
  std::vector<std::string> warnings;
  platform::log::SetHook([&](platform::log::Level level, std::string_view line) {
    if (level == platform::log::Level::kWarn) warnings.emplace_back(line);
  });
  Read([](Rx& rx) {
    EXPECT_FALSE(ListOAuthSessions(rx).has_value());
    auto sessions = ListReadableOAuthSessions(rx);
    ASSERT_TRUE(sessions.has_value());
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[0].Id, "a-good");
    EXPECT_EQ((*sessions)[1].Id, "c-good");

    EXPECT_EQ(FindCertificate(rx, "x.example.com").value()->Contents, "pem");
    auto missing = FindCertificate(rx, "y.example.com");
    ASSERT_TRUE(missing.has_value());
    // The outer result says whether the read worked, the inner optional whether the row exists. A
    // missing row is a success holding nothing, a broken one is an error.
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(FindCertificate(rx, "broken.example.com").has_value());
  });
  platform::log::SetHook(nullptr);
  // The strict list and the failed certificate read also ran under the hook. They report through
  // their results, so the one warning comes from the readable list.
  ASSERT_EQ(warnings.size(), 1u);
  // Rows are counted from 1 in id order: "a-good" is row 1 and the broken session row 2.
  EXPECT_THAT(warnings[0], HasSubstr("oauth session in row 2 cannot be read, skipped"));
  EXPECT_THAT(warnings[0], testing::Not(HasSubstr("b-secret-cookie")));
}

// The counters hold exactly the open transactions.
TEST_F(CoreTest, ConnectionCounters) {
  auto rx = ReadOnlyConnection(kBg, "a");
  // WAL mode lets a writer work beside an open reader, so one thread can hold both here, each on
  // its own connection.
  auto tx = ReadWriteConnection(kBg, "b");
  ASSERT_TRUE(rx.has_value() && tx.has_value());
  EXPECT_EQ(ReadOnlyConnectionCount(), 1);
  EXPECT_EQ(ReadWriteConnectionCount(), 1);
  CloseReadOnly(*rx);
  CloseReadOnly(*rx);  // ended: nothing happens
  CloseReadWrite(*tx);
  EXPECT_EQ(ReadOnlyConnectionCount(), 0);
  EXPECT_EQ(ReadWriteConnectionCount(), 0);
  // A caller that commits itself (to see the outcome) before its scope closes.
  {
    auto own = ReadWriteConnection(kBg, "c");
    ASSERT_TRUE(own.has_value());
    ReadWriteScope scope(*own);
    EXPECT_EQ(ReadWriteConnectionCount(), 1);
    // Commits on the transaction itself, not through CloseReadWrite. The counter must still be
    // back at 0 once the scope has closed.
    EXPECT_TRUE(own->Commit().has_value());
  }
  EXPECT_EQ(ReadWriteConnectionCount(), 0);
  EXPECT_FALSE(ValidateCallingApi({}).has_value());
  EXPECT_EQ(ValidateIngressHost({}).error().message(), "ID cannot be empty");
}

}  // namespace
}  // namespace qx::storage::core
