/*
 * Feeds GUnzippedBytes members built with zlib and damaged copies of them. The table compares both
 * the decompressed bytes and the exact error text, so it also pins what survives a fault. A large
 * stream with overwritten data comes last, checked by error prefix because the detail is zlib's
 * own.
 */
#include "internal/encoders/gzip/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace qx::encoders::gzip {
namespace {

// One gzip member of `text`, with a file name in its header when `name` is set.
std::string Gzip(const std::string& text, const char* name = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  if (name != nullptr) {
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    // zlib keeps the address of h and reads the name during deflate, so h lives outside this
    // branch.
    deflateSetHeader(&z, &h);
  }
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Yields at least 300000 bytes ("0,7919,5831,..."), several times the reader's 64 KiB buffer, so
// its loop must go round. About 61,000 numbers are needed, which keeps i * 7919 within an int.
std::string Big() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += std::to_string(i * 7919 % 10007) + ",";
  return s;
}

TEST(GUnzippedBytes, ReadsMembersAndReportsEachFault) {
  const std::string one = Gzip("hello ");
  const std::string two = Gzip("world", "w.txt");
  std::string bad_crc = one;
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // first byte of the CRC-32 trailer
  std::string bad_flags = one;
  bad_flags[3] = static_cast<char>(0x80);  // a reserved flag bit
  std::string corrupt = Gzip(Big());
  // Offset 20 lies past the 10-byte header, which has no name here, so the damage hits compressed
  // data and not the header.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(0xff);

  struct Case {
    const char* name;
    std::string in;
    std::string bytes;  // expected data
    const char* error;  // expected error text, nullptr for none
  };
  // Cutting 3 bytes leaves the CRC and one length byte, so the text is already out when the input
  // ends. "junk" fails on its first byte, which is not 0x1f.
  const Case cases[] = {
      {"one member", one, "hello ", nullptr},
      {"two members joined", one + two, "hello world", nullptr},
      {"large member", Gzip(Big()), Big(), nullptr},
      {"no bytes", "", "", "EOF"},
      {"not gzip", "plain text, no header", "", "gzip: invalid header"},
      {"zlib stream is not gzip", std::string("\x78\x9c\x01\x00\x00\xff\xff", 7), "", "gzip: invalid header"},
      {"reserved flag", bad_flags, "", "gzip: invalid header"},
      {"header cut short", one.substr(0, 5), "", "unexpected EOF"},
      {"trailer cut short", one.substr(0, one.size() - 3), "hello ", "unexpected EOF"},
      {"checksum mismatch", bad_crc, "hello ", "gzip: invalid checksum"},
      {"garbage after a member", one + "junk", "hello ", "gzip: invalid header"},
      {"second member truncated", one + two.substr(0, two.size() - 1), "hello world", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GUnzippedBytes(c.in);
    EXPECT_EQ(r.bytes, c.bytes);
    if (c.error == nullptr) {
      // The message is evaluated only when the check fails, that is when error is set.
      EXPECT_FALSE(r.error) << r.error->message();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.error);
    }
  }

  auto damaged = GUnzippedBytes(corrupt);
  ASSERT_TRUE(damaged.error);
  EXPECT_EQ(damaged.error->message().rfind("flate: corrupt input", 0), 0u) << damaged.error->message();
  EXPECT_LT(damaged.bytes.size(), Big().size());
}

}  // namespace
}  // namespace qx::encoders::gzip
