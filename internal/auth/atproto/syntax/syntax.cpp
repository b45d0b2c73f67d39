#include "internal/auth/atproto/syntax/syntax.h"

#include <re2/re2.h>

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::auth::atproto::syntax {

namespace {

constexpr size_t kMaxDidBytes = 2048;
constexpr size_t kMaxHandleBytes = 253;

// RE2 FullMatch anchors at the very end, so a trailing line feed fails (unlike a "$" that
// allows one before the end).
const RE2& compiled(const char* pattern) {
  auto* re = new RE2(pattern, RE2::Quiet);
  if (!re->ok()) {
    platform::log::Errorf("atproto: pattern %q does not compile: %s", pattern, re->error());
    std::abort();
  }
  return *re;
}

const RE2& didRegex() {
  static const RE2& re = compiled("^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$");
  return re;
}

const RE2& handleRegex() {
  static const RE2& re =
      compiled("^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$");
  return re;
}

// Compiled when the program starts, so a broken pattern stops it at once.
[[maybe_unused]] const bool kCompiledAtStart = (didRegex(), handleRegex(), true);

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsPlainPlcDid(std::string_view text) {
  constexpr std::string_view kPrefix = "did:plc:";
  if (text.size() != 32 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::string> ParseDID(std::string_view text) {
  if (IsPlainPlcDid(text)) return std::string(text);
  if (text.empty()) return platform::Fail("expected DID, got empty string", platform::ErrorKind::kInvalidArgument);
  if (text.size() > kMaxDidBytes) {
    return platform::Fail("DID is too long (2048 chars max)", platform::ErrorKind::kInvalidArgument);
  }
  if (!RE2::FullMatch(text, didRegex())) {
    return platform::Fail("DID syntax didn't validate via regex", platform::ErrorKind::kInvalidArgument);
  }
  return std::string(text);
}

platform::Result<std::string> ParseHandle(std::string_view text) {
  if (text.empty()) return platform::Fail("expected handle, got empty string", platform::ErrorKind::kInvalidArgument);
  if (text.size() > kMaxHandleBytes) {
    return platform::Fail("handle is too long (253 chars max)", platform::ErrorKind::kInvalidArgument);
  }
  if (!RE2::FullMatch(text, handleRegex())) {
    return platform::Fail(platform::Sprintf("handle syntax didn't validate via regex: %s", text),
                          platform::ErrorKind::kInvalidArgument);
  }
  return std::string(text);
}

}  // namespace qx::auth::atproto::syntax
