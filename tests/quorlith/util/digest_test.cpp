/*
 * Checks one-shot digests against known values, and the streaming Digest against the one-shot
 * results.
 */
#include "quorlith/util/digest.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

TEST(Digest, KnownValuesAndStreaming) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Digest d(DigestKind::Sha256);
  // Where the input is split must not change the digest.
  d.update("a");
  d.update("bc");
  EXPECT_EQ(to_hex(d.finish()), sha256_hex("abc"));
  // After finish(), reset() starts the same object afresh, with nothing left of "abc".
  d.reset();
  d.update("x");
  EXPECT_EQ(to_hex(d.finish()), sha256_hex("x"));
  d.reset();
  EXPECT_EQ(to_hex(d.finish()), sha256_hex(""));
  EXPECT_TRUE(is_lower_hex(sha256_hex("x"), 64));
  EXPECT_FALSE(is_lower_hex("ABCDEF", 6));
}

}  // namespace
}  // namespace quorlith::util
