#pragma once
// The Unicode helpers the HCL reader and writer share (utf8proc underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::hcl {

// `text` in Unicode NFC. Invalid UTF-8 bytes become U+FFFD.
std::string Nfc(std::string_view text);

// Appends the UTF-8 form of `cp` (U+FFFD for what is not a scalar value).
void AppendUtf8(std::string& out, char32_t cp);

// Decodes one code point at `text[i]`; sets `len` to the bytes used (1 for an invalid
// byte, which decodes as U+FFFD).
char32_t DecodeUtf8(std::string_view text, size_t i, size_t& len);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t cp);

}  // namespace platform::hcl
