#include <gtest/gtest.h>

#include <string>

#include "transfer/asset.hpp"

namespace {

using mirava::asset::base64_encode;

struct Base64Case {
  std::string bytes;
  std::string encoded;
};

void PrintTo(const Base64Case& c, std::ostream* out) {
  *out << '"';
  for (const unsigned char byte : c.bytes) {
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      *out << byte;
    } else {
      static const char kHex[] = "0123456789abcdef";
      *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
    }
  }
  *out << "\" -> \"" << c.encoded << '"';
}

// The bytes in hexadecimal: "fo" is "Bytes666f".
std::string base64_case_name(const testing::TestParamInfo<Base64Case>& info) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = info.param.bytes.empty() ? "Empty" : "Bytes";
  for (const unsigned char byte : info.param.bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
  }
  return name;
}

class Base64Test : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesWithStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(GetParam().bytes), GetParam().encoded);
}

// The RFC 4648 test vectors, plus bytes that reach the alphabet's last two characters, a NUL
// and high bytes (which must not be sign-extended).
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                         Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                         Base64Case{"foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "Zm9vYmFy"},
                                         Base64Case{std::string("\xfb\xff\xbf", 3), "+/+/"},
                                         Base64Case{std::string("\x00", 1), "AA=="},
                                         Base64Case{std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
                                         Base64Case{std::string("\xff\xfe", 2), "//4="},
                                         Base64Case{std::string("\x80\x7f\x01", 3), "gH8B"}),
                         base64_case_name);

TEST(Base64Length, IsFourCharactersPerStartedGroupOfThreeBytes) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string bytes(n, '\xa5');
    EXPECT_EQ(base64_encode(bytes).size(), 4 * ((n + 2) / 3)) << "for " << n << " bytes";
  }
}

}  // namespace
