#include "internal/auth/atproto/resolve/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/atproto/testing/peers.h"

namespace qx::auth::atproto::resolve {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kDid = "did:plc:abcdefghijklmnopqrstuvwx";

json answer(int status, const json& body, json headers = json::object()) {
  return {{"responses", {{{"status", status}, {"body", body}, {"headers", headers}}}}};
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(peers_.failure(), ""); }
  testing::Peers peers_{
      {"alice.test", "bob.test", "carol.test", "dave.test", "erin.test", "plc.test", "web.test", "moved.test"}};
  platform::Context ctx_ = platform::Context::Background();
};

// DNS first, HTTPS when DNS gives nothing usable; the HTTPS body must be a DID exactly.
TEST_F(ResolveTest, HandleFromDnsOrWellKnown) {
  ASSERT_TRUE(peers_.Configure({
      {"dns",
       {{"_atproto.alice.test", {"v=spf1 -all", "did=did:web:alice.test"}},
        {"_atproto.bob.test", {"did="}},                       // empty value: not a DID, HTTPS is tried
        {"_atproto.erin.test", {"did=did:plc:onedid=two"}}}},  // up to a further "did="
      {"routes",
       {{"bob.test /.well-known/atproto-did", answer(200, kDid)},
        {"carol.test /.well-known/atproto-did", answer(200, kDid + "\n")},  // no trimming
        {"dave.test /.well-known/atproto-did", answer(404, kDid)},
        {"moved.test /.well-known/atproto-did",
         answer(302, "", {{"Location", "https://bob.test/.well-known/atproto-did"}})}}},
  }));
  struct Case {
    std::string handle;
    std::string did;    // expected DID; empty when it fails
    std::string error;  // part of the error text
  } cases[] = {
      {"alice.test", "did:web:alice.test", ""},
      {"bob.test", kDid, ""},
      {"erin.test", "did:plc:one", ""},
      {"moved.test", kDid, ""},  // redirects are followed
      {"carol.test", "", "unable to resolve handle"},
      {"dave.test", "", "unable to resolve handle"},
      {"localhost", "", "handle syntax didn't validate via regex: localhost"},
      {"nobody.test", "", ""},  // transport failure: no certificate, no mapping for the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto r = Handle(ctx_, c.handle);
    if (!c.did.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.did);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  // alice was answered by DNS alone.
  for (const auto& e : peers_.Log()) EXPECT_NE(e["host"], "alice.test");
}

// The document address follows the DID's method; the last "#atproto_pds" entry wins.
TEST_F(ResolveTest, ServiceFindsThePdsEntry) {
  const json two_pds = {{"id", kDid},
                        {"service",
                         {{{"id", "#atproto_pds"}, {"type", "X"}, {"serviceEndpoint", "https://first.test"}},
                          {{"id", "#other"}, {"serviceEndpoint", "https://other.test"}},
                          {{"id", "#atproto_pds"}, {"serviceEndpoint", "https://pds.test"}}}}};
  const json absolute_only = {
      {"service", {{{"id", "did:web:web.test#atproto_pds"}, {"serviceEndpoint", "https://pds.test"}}}}};
  ASSERT_TRUE(peers_.Configure({{"routes",
                                 {{"plc.test /" + kDid, answer(200, two_pds)},
                                  {"plc.test /did:plc:missing", answer(404, "not found")},
                                  {"plc.test /did:plc:garbage", answer(200, "{not json")},
                                  {"plc.test /did:plc:typed", answer(200, json{{"service", "text"}})},
                                  {"web.test /.well-known/did.json", answer(200, absolute_only)},
                                  {"alice.test /.well-known/did.json", answer(200, two_pds.dump() + " trailing")}}}}));
  struct Case {
    std::string did;
    std::string pds;
    std::string error;
  } cases[] = {
      {kDid, "https://pds.test", ""},
      {"did:web:alice.test", "https://pds.test", ""},  // one JSON value is read; the rest ignored
      {"did:web:web.test", "", "could not find atproto_pds service in identity services"},
      {"did:plc:missing", "", "could not find identity in plc registry"},
      {"did:plc:garbage", "", "parse error"},
      {"did:plc:typed", "", "cannot unmarshal"},
      {"did:key:zabc", "", "did was not a supported did type"},
      {"did:web:nowhere.test", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.did);
    auto r = Service(ctx_, c.did);
    if (!c.pds.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.pds);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  for (const auto& e : peers_.Log()) EXPECT_NE(e["path"], "/did:key:zabc") << "no request for an unsupported DID";
}

// A TXT lookup returns every record with its strings joined, or fails for an unknown name.
TEST_F(ResolveTest, LookupTxtJoinsStringsOfLongRecords) {
  const std::string long_text = "did=" + std::string(600, 'x');  // three strings on the wire
  ASSERT_TRUE(peers_.Configure({{"dns", {{"_atproto.alice.test", {"a", long_text}}}}}));
  auto r = LookupTXT("_atproto.alice.test");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", long_text}));
  EXPECT_FALSE(LookupTXT("_atproto.unknown.test"));
}

}  // namespace
}  // namespace qx::auth::atproto::resolve
