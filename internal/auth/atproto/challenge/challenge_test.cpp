#include "internal/auth/atproto/challenge/challenge.h"

#include <gtest/gtest.h>

namespace qx::auth::atproto::challenge {
namespace {

// RFC 7636 Appendix B gives this verifier and its S256 challenge.
TEST(GenerateCodeChallenge, MatchesThePkceExampleAndIs43Characters) {
  EXPECT_EQ(GenerateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(GenerateCodeChallenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(GenerateCodeChallenge(std::string(96, 'a')).size(), 43u);
}

}  // namespace
}  // namespace qx::auth::atproto::challenge
