#include <gtest/gtest.h>

#include <string>

#include "transfer/asset.hpp"

namespace {

using mirava::asset::base64_encode;

struct Base64Case {
  std::string bytes;
  std::string encoded;
};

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
                                         Base64Case{std::string("\x80\x7f\x01", 3), "gH8B"}));

TEST(Base64Length, IsFourCharactersPerStartedGroupOfThreeBytes) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string bytes(n, '\xa5');
    EXPECT_EQ(base64_encode(bytes).size(), 4 * ((n + 2) / 3)) << "for " << n << " bytes";
  }
}

}  // namespace
