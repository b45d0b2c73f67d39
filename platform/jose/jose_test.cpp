#include "platform/jose/jose.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testsupport/tempdir.h"

namespace platform::jose {
namespace {

using ::testing::HasSubstr;

nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

TEST(Base64Url, RoundTripsAndRefusesWhatIsNotTheUnpaddedUrlAlphabet) {
  const std::string bytes[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\x00", 3)};
  const std::string texts[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "-_8A"};
  for (size_t i = 0; i < std::size(bytes); ++i) {
    EXPECT_EQ(Base64UrlEncode(bytes[i]), texts[i]);
    auto back = Base64UrlDecode(texts[i]);
    ASSERT_TRUE(back) << texts[i];
    EXPECT_EQ(*back, bytes[i]);
  }
  for (std::string bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zh"}) {  // "Zh": trailing bits set
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

// Keys survive the JWK and PEM forms, keep "kid" and other members, and the public half
// drops exactly the private members.
TEST(Key, JwkAndPemFormsRoundTrip) {
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "EC");
    auto key = rsa ? Key::GenerateRsa(2048) : Key::GenerateEc256();
    ASSERT_TRUE(key) << key.error().message();
    key->set_kid("1718000000");
    auto priv = key->PrivateJwk();
    ASSERT_TRUE(priv);
    auto pj = J(*priv);
    pj["use"] = "sig";
    auto back = Key::FromJwk(pj.dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->is_private());
    EXPECT_EQ(back->kid(), "1718000000");
    EXPECT_EQ(J(*back->PrivateJwk()), pj);

    Key pub = back->Public();
    EXPECT_FALSE(pub.is_private());
    EXPECT_FALSE(pub.PrivateJwk());
    auto pubj = J(pub.PublicJwk());
    EXPECT_FALSE(pubj.contains("d"));
    EXPECT_EQ(pubj["kid"], "1718000000");
    EXPECT_EQ(pubj["use"], "sig");
    EXPECT_EQ(pubj["kty"], rsa ? "RSA" : "EC");
    EXPECT_EQ(pub.Thumbprint(), key->Thumbprint());

    auto pem = key->PrivateKeyPkcs8Pem();
    ASSERT_TRUE(pem);
    EXPECT_THAT(*pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
    auto from_pem = Key::FromPem(*pem);
    ASSERT_TRUE(from_pem);
    EXPECT_EQ(from_pem->Thumbprint(), key->Thumbprint());
    EXPECT_TRUE(from_pem->is_private());
    auto pub_pem = Key::FromPem(key->PublicKeyPem());
    ASSERT_TRUE(pub_pem);
    EXPECT_FALSE(pub_pem->is_private());
    EXPECT_EQ(pub_pem->Thumbprint(), key->Thumbprint());
    auto pkcs1 = key->PrivateKeyPkcs1Pem();
    EXPECT_EQ(pkcs1.has_value(), rsa);
    if (rsa) {
      EXPECT_THAT(*pkcs1, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
      EXPECT_EQ(Key::FromPem(*pkcs1)->Thumbprint(), key->Thumbprint());
    }
  }
}

// A PEM private key whose private part does not belong to its public point (found by
// fuzzing) is refused, as the same key is as a JWK.
TEST(Key, RefusesPemWhosePrivatePartDoesNotMatch) {
  std::ifstream in(QX_SOURCE_DIR "/platform/jose/testdata/fuzz/regression-pem-private-mismatch", std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(pem.size(), 1u);
  auto key = Key::FromPem(pem.substr(1));  // the fuzz input's first byte picks the reader
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("does not check out"));
}

TEST(Key, RefusesJwksThatAreNotAUsableKey) {
  auto good = J(*Key::GenerateEc256()->PrivateJwk());
  auto other = J(*Key::GenerateEc256()->PrivateJwk());
  auto with = [&](const char* member, nlohmann::json value) {
    auto j = good;
    if (value.is_null()) {
      j.erase(member);
    } else {
      j[member] = value;
    }
    return j.dump();
  };
  std::string x = good["x"];
  std::string flipped = x;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "{"},
      {"array", "[]"},
      {"no kty", with("kty", nullptr)},
      {"symmetric key", R"({"kty":"oct","k":"AAAA"})"},
      {"other curve", with("crv", "P-384")},
      {"no y", with("y", nullptr)},
      {"short x", with("x", x.substr(0, 40))},
      {"x not base64url", with("x", x.substr(0, 42) + "+")},
      {"point off the curve", with("x", flipped)},
      {"private part of another key", with("d", other["d"])},
      {"kid not a text", with("kid", 5)},
      {"short RSA modulus", R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto key = Key::FromJwk(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(Jws, SignsAndVerifiesBothSerializationsAndRefusesTampering) {
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RS256" : "ES256");
    auto key = rsa ? Key::GenerateRsa(2048) : Key::GenerateEc256();
    ASSERT_TRUE(key);
    key->set_kid("k1");
    Header h{.typ = "dpop+jwt",
             .kid = "k1",
             .embed_jwk = true,
             .nonce = "n0",
             .url = "https://x/y",
             .extra = R"({"cty":"JWT"})"};
    auto compact = SignCompact(*key, h, "payload bytes");
    ASSERT_TRUE(compact) << compact.error().message();
    auto v = VerifyCompact(key->Public(), *compact);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->payload, "payload bytes");
    auto header = nlohmann::ordered_json::parse(v->protected_header);
    std::vector<std::string> names;
    for (auto& [n, _] : header.items()) names.push_back(n);
    EXPECT_THAT(names, ::testing::ElementsAre("alg", "typ", "kid", "jwk", "nonce", "url", "cty"));
    EXPECT_EQ(header["alg"], rsa ? "RS256" : "ES256");
    EXPECT_FALSE(header["jwk"].contains("d"));
    EXPECT_EQ(header["jwk"]["kid"], "k1");
    if (!rsa) {  // R || S, not DER
      auto sig = Base64UrlDecode(compact->substr(compact->rfind('.') + 1));
      EXPECT_EQ(sig->size(), 64u);
    }

    auto flat = SignFlattened(*key, Header{}, "");  // ACME POST-as-GET: empty payload
    ASSERT_TRUE(flat);
    EXPECT_EQ(J(*flat)["payload"], "");
    auto fv = VerifyFlattened(*key, *flat);
    ASSERT_TRUE(fv) << fv.error().message();
    EXPECT_EQ(fv->payload, "");

    std::string tampered = *compact;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(VerifyCompact(*key, tampered).error().kind(), ErrorKind::kPermission);
    auto other = rsa ? Key::GenerateRsa(2048) : Key::GenerateEc256();
    EXPECT_EQ(VerifyCompact(*other, *compact).error().kind(), ErrorKind::kPermission);
    EXPECT_FALSE(SignCompact(key->Public(), h, "x"));  // no private part
  }
}

TEST(Jws, RefusesHeadersItCannotHonour) {
  auto key = *Key::GenerateEc256();
  auto sig_of = [&](const std::string& header_json) {
    std::string h = Base64UrlEncode(header_json);
    std::string p = Base64UrlEncode("{}");
    return h + "." + p + "." + Base64UrlEncode(std::string(64, 'a'));
  };
  EXPECT_EQ(VerifyCompact(key, sig_of(R"({"alg":"none"})")).error().kind(), ErrorKind::kPermission);
  EXPECT_EQ(VerifyCompact(key, sig_of(R"({"alg":"RS256"})")).error().kind(), ErrorKind::kPermission);
  auto crit = SignCompact(key, Header{.extra = R"({"crit":["exp"],"exp":1})"}, "{}");
  ASSERT_TRUE(crit);
  EXPECT_EQ(VerifyCompact(key, *crit).error().kind(), ErrorKind::kPermission);
  EXPECT_FALSE(VerifyCompact(key, "a.b"));
  EXPECT_FALSE(VerifyCompact(key, "a.b.c.d"));
  EXPECT_FALSE(SignCompact(key, Header{.extra = R"({"alg":"none"})"}, "{}"));
  EXPECT_FALSE(SignCompact(key, Header{.extra = "[1]"}, "{}"));
}

TEST(Jwt, ClaimsInOrderWithExtraMembers) {
  auto key = *Key::GenerateEc256();
  Claims c{.iss = "https://client",
           .sub = "https://client",
           .aud_list = {"https://as"},
           .jti = "id-1",
           .exp = 1700000030,
           .iat = 1700000000,
           .extra = R"({"htm":"POST","nonce":"abc"})"};
  auto token = SignJwt(key, Header{.typ = "JWT"}, c);
  ASSERT_TRUE(token);
  auto v = VerifyCompact(key, *token);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload, R"({"iss":"https://client","sub":"https://client","aud":["https://as"],"jti":"id-1",)"
                        R"("exp":1700000030,"iat":1700000000,"htm":"POST","nonce":"abc"})");
  auto d = DecodeCompactUnverified(*token);
  ASSERT_TRUE(d);
  EXPECT_EQ(J(d->protected_header)["typ"], "JWT");
  EXPECT_FALSE(SignJwt(key, Header{}, std::string_view("[]")));
}

std::string RunPython(const std::string& input) {
  const testsupport::TempDir dir;
  std::ofstream(dir / "in.json") << input;
  std::string cmd = "/usr/bin/python3 " QX_SOURCE_DIR "/platform/jose/testdata/jwcrypto_check.py < " +
                    (dir / "in.json").string() + " > " + (dir / "out.json").string();
  int rc = std::system(cmd.c_str());
  std::stringstream out;
  out << std::ifstream(dir / "out.json").rdbuf();
  EXPECT_EQ(rc, 0);
  return out.str();
}

// An independent implementation (python3-jwcrypto) accepts our keys, thumbprints and
// signatures, and we accept its.
TEST(Jws, AgreesWithJwcrypto) {
  nlohmann::json req;
  req["keys"] = nlohmann::json::array();
  for (bool rsa : {false, true}) {
    auto key = rsa ? *Key::GenerateRsa(2048) : *Key::GenerateEc256();
    key.set_kid("kid-" + std::to_string(rsa));
    std::string payload = R"({"iss":"qx","n":1})";
    Header h{.typ = "JWT", .kid = key.kid(), .embed_jwk = true};
    req["keys"].push_back({{"public", J(key.PublicJwk())},
                           {"private", J(*key.PrivateJwk())},
                           {"thumbprint", key.Thumbprint()},
                           {"compact", *SignCompact(key, h, payload)},
                           {"flattened", *SignFlattened(key, h, payload)},
                           {"payload", payload}});
  }
  auto out = J(RunPython(req.dump()));
  EXPECT_TRUE(out["errors"].empty()) << out["errors"].dump();
  ASSERT_EQ(out["signed"].size(), 2u);
  for (const auto& s : out["signed"]) {
    SCOPED_TRACE(s["alg"].get<std::string>());
    auto pub = Key::FromJwk(s["public"].dump());
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->Thumbprint(), s["thumbprint"]);
    EXPECT_EQ(pub->Algorithm(), s["alg"]);
    auto v = VerifyCompact(*pub, s["compact"].get<std::string>());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->payload, s["payload"]);
    auto priv = Key::FromJwk(s["private"].dump());  // jwcrypto's private JWK, CRT members included
    ASSERT_TRUE(priv) << priv.error().message();
    EXPECT_TRUE(VerifyCompact(*pub, *SignCompact(*priv, Header{}, "x")));
  }
}

}  // namespace
}  // namespace platform::jose
