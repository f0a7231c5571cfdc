#include "common/hex.hpp"

#include <gtest/gtest.h>
#include <string>

namespace dorvs {
namespace {

TEST(HexTest, WritesEachByteAsTwoDigitsInTheLettersAskedFor) {
  const unsigned char bytes[] = {0x00, 0x09, 0x0A, 0x1F, 0x7F, 0x80, 0xAB, 0xC3, 0xFF};
  EXPECT_EQ(hexOf(bytes, sizeof bytes, HexLetters::lower), "00090a1f7f80abc3ff");
  EXPECT_EQ(hexOf(bytes, sizeof bytes, HexLetters::upper), "00090A1F7F80ABC3FF");
  EXPECT_EQ(hexOf(bytes, 0, HexLetters::lower), "");

  std::string out = "%";
  appendHexByte(out, 0xE9, HexLetters::upper);
  appendHexByte(out, 0x0D, HexLetters::lower);
  EXPECT_EQ(out, "%E90d");
}

} // namespace
} // namespace dorvs
