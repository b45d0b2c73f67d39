#include "internal/config/configstore/configstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/cache/cache.h"
#include "internal/config/hcl/hcl.h"
#include "internal/encoders/aes/aes.h"
#include "internal/encoders/aes/testing.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/testsupport/tempdir.h"

namespace qx::config::configstore {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using testing::HasSubstr;
const platform::Context kBg = platform::Context::Background();

class ConfigStoreTest : public testing::Test {
 protected:
  void SetUp() override { OpenHome("a"); }
  void TearDown() override {
    core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
    encoders::aes::ResetForTest();
  }
  void OpenHome(const std::string& name) {
    core::ResetForTest();
    base::ResetForTest();
    const auto dir = root_ / name;
    fs::create_directories(dir);
    ASSERT_TRUE(base::Setup(0, dir.string(), dir.string()).has_value());
    ASSERT_TRUE(core::Setup(nullptr).has_value());
  }
  platform::Status ApplyConfig(const Config& c) {
    auto tx = core::ReadWriteConnection(kBg, "test apply");
    EXPECT_TRUE(tx.has_value());
    core::ReadWriteScope scope(*tx);
    return Apply(*tx, c, "test");
  }
  template <class F>
  void Read(F f) {
    auto rx = core::ReadOnlyConnection(kBg, "test read");
    ASSERT_TRUE(rx.has_value());
    core::ReadOnlyScope scope(*rx);
    f(*rx);
  }
  // Every stored row of every entity table and the settings: table -> id -> text.
  std::map<std::string, std::map<std::string, std::string>> Dump() {
    std::map<std::string, std::map<std::string, std::string>> out;
    Read([&](core::Rx& rx) {
      for (const char* table : {"acmeproviders", "blocks", "callingapis", "certificates", "ingresshosts", "secrets",
                                "servingapis", "settings", "users"}) {
        auto stmt = rx.Prepare(std::string("SELECT id, value FROM ") + table);
        ASSERT_TRUE(stmt.has_value());
        while ((*stmt)->Step({}).value_or(false)) out[table][(*stmt)->ColumnText(0)] = (*stmt)->ColumnText(1);
        (*stmt)->ResetAndClear();
      }
    });
    return out;
  }
  platform::testsupport::TempDir root_;
};

TEST_F(ConfigStoreTest, ApplyUpsertsAndKeepsWhatItDoesNotMention) {
  Config first;
  first.Secrets = {{.Id = "kept", .Value = "1"}};
  ASSERT_TRUE(ApplyConfig(first).has_value());
  Config second;
  second.Name = "ignored";
  second.Secrets = {{.Id = "dup", .Value = "early"}, {.Id = "dup", .Value = "late"}};
  ASSERT_TRUE(ApplyConfig(second).has_value());
  auto rows = Dump();
  EXPECT_TRUE(rows["settings"].empty());  // no top-level attributes, and never `name`
  EXPECT_EQ(rows["secrets"].size(), 2u);
  Read([](core::Rx& rx) { EXPECT_EQ(core::GetSecret(rx, "dup")->Value, "late"); });
}

// A failing entity stops the apply with an error naming the id; the caches are emptied.
TEST_F(ConfigStoreTest, FailedApplyStillClearsCaches) {
  cache::SaveSecret("s", "v", cache::Generation());
  cache::SaveAddress("vault", "http://x", cache::Generation());
  Config bad;
  bad.CallingApis = {{.Id = "a/b", .Target = "t"}};
  auto r = ApplyConfig(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("a/b"));
  EXPECT_FALSE(cache::GetSecret("s"));
  EXPECT_FALSE(cache::GetAddress("vault"));
}

TEST_F(ConfigStoreTest, ExtractTopLevelSkipsUnreadableSettings) {
  {
    auto tx = core::ReadWriteConnection(kBg, "settings");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::SaveSetting(*tx, "http-port", "80a").has_value());
    ASSERT_TRUE(core::SaveSetting(*tx, "https-port", "8443").has_value());
    ASSERT_TRUE(core::SaveSetting(*tx, "host-name", "").has_value());
    ASSERT_TRUE(core::SaveSetting(*tx, "name", "mine").has_value());
    core::CloseReadWrite(*tx);
  }
  Config c;
  Read([&](core::Rx& rx) { ASSERT_TRUE(ExtractTopLevelConfig(c, rx).has_value()); });
  EXPECT_FALSE(c.HTTPPort.has_value());
  EXPECT_EQ(c.HTTPSPort, 8443u);
  EXPECT_FALSE(c.HostName.has_value());
  EXPECT_EQ(c.Name, "mine");
}

TEST_F(ConfigStoreTest, ExtractCertificates) {
  Config in;
  in.Certificates = {{.Id = "a.example", .Contents = "A"}, {.Id = "b.example", .Contents = "B"}};
  ASSERT_TRUE(ApplyConfig(in).has_value());
  Read([](core::Rx& rx) {
    Config one;
    ASSERT_TRUE(ExtractCertificates(one, rx, "b.example").has_value());
    ASSERT_EQ(one.Certificates.size(), 1u);
    EXPECT_EQ(one.Certificates[0].Contents, "B");
    Config all;
    ASSERT_TRUE(ExtractCertificates(all, rx, "").has_value());
    EXPECT_EQ(all.Certificates.size(), 2u);
    auto missing = ExtractCertificates(all, rx, "c.example");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "certificate not found for c.example");
  });
}

// Secrets stored under one passphrase and read under another: the export fails instead
// of coming out empty.
TEST_F(ConfigStoreTest, SecretsUnderWrongPassphraseFailTheExport) {
  encoders::aes::SetPassphrase("right");
  Config in;
  in.Secrets = {{.Id = "s", .Value = "v"}};
  ASSERT_TRUE(ApplyConfig(in).has_value());
  Read([](core::Rx& rx) {
    Config out;
    ASSERT_TRUE(ExtractSecrets(out, rx).has_value());
    EXPECT_EQ(out.Secrets.size(), 1u);
  });
  encoders::aes::SetPassphrase("wrong");
  Read([](core::Rx& rx) {
    Config out;
    EXPECT_FALSE(ExtractSecrets(out, rx).has_value());
    EXPECT_TRUE(out.Secrets.empty());
  });
}

// Stored configuration, extracted and written as HCL, then imported into a fresh home,
// gives the same stored records.
TEST_F(ConfigStoreTest, ExtractWriteImportGivesTheSameRecords) {
  auto parsed = config::hcl::Read("../hcl/testdata/full.hcl");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The HCL writer drops an `insecure` of false (it reads back as absent): store the
  // form that survives a round trip.
  for (auto& api : parsed->CallingApis) {
    if (api.Insecure == false) api.Insecure.reset();
  }
  ASSERT_TRUE(ApplyConfig(*parsed).has_value());
  auto before = Dump();
  Config extracted;
  Read([&](core::Rx& rx) {
    ASSERT_TRUE(ExtractBasicConfig(extracted, rx).has_value());
    ASSERT_TRUE(ExtractSecrets(extracted, rx).has_value());
    ASSERT_TRUE(ExtractCertificates(extracted, rx, "").has_value());
    extracted.Users = core::ListUsers(rx).value();
  });
  const std::string hcl = config::hcl::WriteToBytes(extracted);
  OpenHome("b");
  auto reread = config::hcl::ReadBytes(hcl, "export.hcl");
  ASSERT_TRUE(reread.has_value()) << reread.error().message() << "\n" << hcl;
  ASSERT_TRUE(ApplyConfig(*reread).has_value());
  auto after = Dump();
  EXPECT_FALSE(before["callingapis"].empty());
  before["settings"].erase("name");  // not a stored setting of an apply; extract reads it only
  EXPECT_EQ(before, after);
}

// One record of internal/config/testdata in its "full" or "empty" form, under `id`.
template <class T>
T Fixture(const std::string& name, const std::string& form) {
  std::ifstream in("../testdata/" + name + "_" + form + ".json");
  std::stringstream text;
  text << in.rdbuf();
  auto v = FromJson<T>(text.str());
  EXPECT_TRUE(v.has_value()) << name << "_" << form << ": " << (v ? "" : v.error().message());
  T record = v.value_or(T{});
  record.Id = name + "-" + form;
  return record;
}

// Every entity kind in its fullest and its emptiest form: both the full export and each
// record's own file (as the SFTP view writes them) read back, and imported into a new
// data home they give the same stored records.
TEST_F(ConfigStoreTest, EveryKindExportsAndImportsAgain) {
  Config in;
  for (const std::string form : {"full", "empty"}) {
    in.Users.push_back(Fixture<User>("user", form));
    in.Certificates.push_back(Fixture<Certificate>("certificate", form));
    in.ACMEProviders.push_back(Fixture<ACMEProvider>("acme_provider", form));
    in.Secrets.push_back(Fixture<Secret>("secret", form));
    in.CallingApis.push_back(Fixture<CallingApi>("calling_api", form));
    in.ServingApis.push_back(Fixture<ServingApi>("serving_api", form));
    in.IngressHosts.push_back(Fixture<IngressHost>("ingress_host", form));
    in.Blocks.push_back(Fixture<Block>("block", form));
  }
  ASSERT_TRUE(ApplyConfig(in).has_value());
  const auto before = Dump();
  ASSERT_EQ(before.at("users").size(), 2u);

  Config all;
  std::vector<std::string> files;  // one record each
  Read([&](core::Rx& rx) {
    ASSERT_TRUE(ExtractBasicConfig(all, rx).has_value());
    ASSERT_TRUE(ExtractSecrets(all, rx).has_value());
    ASSERT_TRUE(ExtractCertificates(all, rx, "").has_value());
    all.Users = core::ListUsers(rx).value();
  });
  auto each = [&](const auto& list, auto field) {
    for (const auto& record : list) {
      Config one;
      (one.*field).push_back(record);
      files.push_back(hcl::WriteToBytes(one));
    }
  };
  each(all.Users, &Config::Users);
  each(all.Certificates, &Config::Certificates);
  each(all.ACMEProviders, &Config::ACMEProviders);
  each(all.Secrets, &Config::Secrets);
  each(all.CallingApis, &Config::CallingApis);
  each(all.ServingApis, &Config::ServingApis);
  each(all.IngressHosts, &Config::IngressHosts);
  each(all.Blocks, &Config::Blocks);
  ASSERT_EQ(files.size(), 16u);

  OpenHome("whole");
  const std::string whole = hcl::WriteToBytes(all);
  auto read = hcl::ReadBytes(whole, "export.hcl");
  ASSERT_TRUE(read.has_value()) << read.error().message() << "\n" << whole;
  ASSERT_TRUE(ApplyConfig(*read).has_value());
  EXPECT_EQ(Dump(), before);

  OpenHome("files");
  for (const std::string& file : files) {
    auto one = hcl::ReadBytes(file, "record.hcl");
    ASSERT_TRUE(one.has_value()) << one.error().message() << "\n" << file;
    ASSERT_TRUE(ApplyConfig(*one).has_value());
  }
  EXPECT_EQ(Dump(), before);
}

// Caches are emptied again once an applying transaction commits: a lookup between the
// apply and the commit reads the old record, and what it caches must not outlive the
// commit.
TEST_F(ConfigStoreTest, CachesAreEmptiedAgainAfterTheCommit) {
  Config in;
  in.Secrets = {{.Id = "s", .Value = "new"}};
  auto tx = core::ReadWriteConnection(kBg, "test apply");
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(Apply(*tx, in, "test").has_value());
  cache::SaveSecret("s", "old", cache::Generation());  // a lookup in between
  ASSERT_TRUE(core::CloseReadWrite(*tx).has_value());
  EXPECT_FALSE(cache::GetSecret("s"));

  // A lookup that read before the next commit and saves only after its clear keeps
  // nothing: the record it read is the old one.
  const uint64_t read_before = cache::Generation();
  in.Secrets = {{.Id = "s", .Value = "newer"}};
  ASSERT_TRUE(ApplyConfig(in).has_value());
  cache::SaveSecret("s", "new", read_before);
  EXPECT_FALSE(cache::GetSecret("s"));
  cache::SaveSecret("s", "newer", cache::Generation());
  EXPECT_EQ(cache::GetSecret("s").value_or(""), "newer");
}

}  // namespace
}  // namespace qx::config::configstore
