// The documents a sign-in reads from servers a user names: the first byte picks the
// authorization server's metadata (decoded, checked against a fixed address and written
// back), the token answer, a request address, a DID or a handle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/auth/atproto/oauth/detail.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "internal/auth/atproto/syntax/syntax.h"

namespace oauth = qx::auth::atproto::oauth;
namespace syntax = qx::auth::atproto::syntax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto md = oauth::ParseAuthorizationServerMetadata(in);
      if (!md) break;
      static const oauth::Url kFrom = *oauth::detail::ParseUrl("https://auth.example.com");
      (void)md->Validate(&kFrom);
      std::string written = oauth::MetadataJson(*md);
      auto again = oauth::ParseAuthorizationServerMetadata(written);
      if (!again || oauth::MetadataJson(*again) != written) {
        fprintf(stderr, "metadata does not read back: %s\n", written.c_str());
        abort();
      }
      break;
    }
    case 1:
      (void)oauth::ParseTokenResponse(in);
      break;
    case 2:
      (void)oauth::isUrlSafeAndParsed(in);
      break;
    case 3:
      (void)syntax::ParseDID(in);
      break;
    case 4:
      (void)syntax::ParseHandle(in);
      break;
  }
  return 0;
}
