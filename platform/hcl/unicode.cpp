/*
 * Wraps utf8proc to decode, encode, normalise and classify text. Nfc returns pure ASCII unchanged,
 * as it is already in NFC; other text first passes through Sanitize, which walks it with
 * DecodeUtf8 and rebuilds it with AppendUtf8, and is then composed by utf8proc. An invalid byte
 * becomes U+FFFD on the way, so callers have no error to handle.
 */
#include "platform/hcl/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace platform::hcl {
namespace {

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Replaces invalid UTF-8 bytes by U+FFFD so that utf8proc accepts the text.
std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = DecodeUtf8(text, i, len);
    // A U+FFFD already in the text takes this branch too and comes out unchanged. For a truncated
    // sequence such as E4 B8, DecodeUtf8 reports length 1 twice, so two U+FFFD are written.
    if (cp == 0xFFFD) {
      AppendUtf8(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

char32_t DecodeUtf8(std::string_view text, size_t i, size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) {
    // The length must not be 0 here, or loops that advance by len would not end.
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string Nfc(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  std::string clean = Sanitize(text);
  utf8proc_uint8_t* mapped = nullptr;
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return clean;  // cannot happen on sanitized input
  // utf8proc_map allocates its result with malloc, so it has to be released with free, also when
  // building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters such as U+200D and separators such as U+00A0 end up here.
    default:
      return false;
  }
}

}  // namespace platform::hcl
