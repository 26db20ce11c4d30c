// The digests the checksum judge compares with a server's: each algorithm's value of known
// inputs, fed whole and in pieces, and the value of nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "net/digest.h"

namespace {

// One known answer: hex is the lowercase digest expected of input, whose length strlen gives, so
// an input cannot contain a zero byte.
struct DigestCase {
    nov::Hash hash;
    const char *input;
    const char *hex;
};

// clang-format off
const DigestCase kCases[] = {
    {nov::Hash::CRC32,  "123456789", "cbf43926"},  // the CRC-32 check value (IEEE 802.3)
    {nov::Hash::CRC32,  "",          "00000000"},
    {nov::Hash::MD5,    "abc",       "900150983cd24fb0d6963f7d28e17f72"},
    {nov::Hash::SHA1,   "abc",       "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {nov::Hash::SHA256, "abc",       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {nov::Hash::SHA512, "abc",       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};
// clang-format on

TEST(DigestTest, KnownValuesWholeAndInPieces) {
    for (const DigestCase &c : kCases) {
        // For "123456789", piece 1 makes nine add calls, 2 makes five with a last one of a single
        // byte, and 1000 makes one.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{1000}}) {
            nov::Digest d;
            ASSERT_TRUE(d.start(c.hash)) << c.input;
            // An empty input skips this loop, so its row checks finish directly after start.
            for (size_t at = 0; at < std::strlen(c.input); at += piece)
                d.add(c.input + at, std::min(piece, std::strlen(c.input) - at));
            char hex[nov::MAX_HEX + 1];
            ASSERT_TRUE(d.finish(hex));
            EXPECT_STREQ(hex, c.hex) << c.input << " in pieces of " << piece;
            EXPECT_EQ(std::strlen(hex), nov::hexDigits(c.hash));
            EXPECT_FALSE(d.running());
        }
    }
}

TEST(DigestTest, FinishWithoutStartGivesNothing) {
    nov::Digest d;
    // The "x" proves that the failing finish itself empties the buffer; an array that began empty
    // would pass even if left untouched.
    char hex[nov::MAX_HEX + 1] = "x";
    EXPECT_FALSE(d.finish(hex));
    EXPECT_STREQ(hex, "");
}

TEST(DigestTest, ARestartForgetsTheBytesBefore) {
    nov::Digest d;
    ASSERT_TRUE(d.start(nov::Hash::CRC32));
    d.add("zzz", 3);
    // Started again with no finish between, so the first run is still open; the expected value is
    // that of "123456789" alone, without the three z bytes.
    ASSERT_TRUE(d.start(nov::Hash::CRC32));
    d.add("123456789", 9);
    char hex[nov::MAX_HEX + 1];
    ASSERT_TRUE(d.finish(hex));
    EXPECT_STREQ(hex, "cbf43926");
}

} // namespace
