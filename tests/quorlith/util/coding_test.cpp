/*
 * Checks fixed-width integer coding in both byte orders and the bounds-checked ByteCursor, all on
 * one short buffer. The cursor test runs a table: each case seeks a new cursor to its start, does
 * one operation, then compares success, value, position and bytes left.
 */
#include "quorlith/util/coding.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

// The byte at offset i has the value i + 1, so an expected number shows which bytes were read and
// in which order: four bytes from offset 1 give 0x05040302 little-endian and 0x02030405
// big-endian.
const std::string_view kBytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);

TEST(Coding, FixedWidthByteOrders) {
  EXPECT_EQ(u16_at(kBytes, 0), 0x0201u);
  EXPECT_EQ(u32_at(kBytes, 1), 0x05040302u);
  EXPECT_EQ(u64_at(kBytes, 1), 0x0908070605040302u);
  EXPECT_EQ((decode_fixed<uint16_t, std::endian::big>(kBytes.data())), 0x0102u);
  EXPECT_EQ((decode_fixed<uint32_t, std::endian::big>(kBytes.data() + 1)), 0x02030405u);
  std::string out;
  // Without a named byte order the value is written little-endian, giving back bytes 02 to 05 of
  // the buffer.
  put_fixed<uint32_t>(out, 0x05040302u);
  EXPECT_EQ(out, kBytes.substr(1, 4));
}

// Where a read starts, what it reads, and whether it fits: every read that fails leaves the
// position where it was.
TEST(Coding, CursorReadsStopAtTheEnd) {
  enum class Op { U8, U16, U32, U64, Big16, Big32, Take, Skip, Seek };
  struct Case {
    uint64_t start;
    Op op;
    uint64_t n;  // bytes for take and skip, the target for seek
    bool fits;
    uint64_t value;  // the integer read
    uint64_t after;  // the position afterwards
  } cases[] = {
      {0, Op::U8, 0, true, 0x01, 1},
      {8, Op::U8, 0, true, 0x09, 9},
      {9, Op::U8, 0, false, 0, 9},
      {7, Op::U16, 0, true, 0x0908, 9},
      {8, Op::U16, 0, false, 0, 8},
      {5, Op::U32, 0, true, 0x09080706, 9},
      {6, Op::U32, 0, false, 0, 6},
      {1, Op::U64, 0, true, 0x0908070605040302, 9},
      {2, Op::U64, 0, false, 0, 2},
      {7, Op::Big16, 0, true, 0x0809, 9},
      {8, Op::Big16, 0, false, 0, 8},
      {5, Op::Big32, 0, true, 0x06070809, 9},
      {6, Op::Big32, 0, false, 0, 6},
      {0, Op::Take, 9, true, 0, 9},
      {0, Op::Take, 10, false, 0, 0},
      {4, Op::Take, 0, true, 0, 4},
      {9, Op::Take, 1, false, 0, 9},
      {3, Op::Take, UINT64_MAX, false, 0, 3},
      {3, Op::Skip, 6, true, 0, 9},
      {3, Op::Skip, 7, false, 0, 3},
      {3, Op::Skip, UINT64_MAX, false, 0, 3},
      {3, Op::Seek, 9, true, 0, 9},  // the end itself
      {3, Op::Seek, 0, true, 0, 0},
      {3, Op::Seek, 10, false, 0, 3},
      {3, Op::Seek, UINT64_MAX, false, 0, 3},
  };
  for (const auto& c : cases) {
    ByteCursor in(kBytes);
    // Start 9 is accepted as well: the position just past the last byte is valid, though nothing
    // can be read there.
    ASSERT_TRUE(in.seek(c.start));
    uint64_t value = 0;
    bool fits = false;
    // The value goes in as zero and is copied out even after a failed read, so a read that fails
    // must leave its target untouched to match the expected 0.
    auto read = [&]<class T>(T v, bool big) {
      fits = big ? in.read_big(v) : in.read(v);
      value = v;
    };
    std::string_view taken;
    switch (c.op) {
      case Op::U8:
        read(uint8_t{}, false);
        break;
      case Op::U16:
        read(uint16_t{}, false);
        break;
      case Op::U32:
        read(uint32_t{}, false);
        break;
      case Op::U64:
        read(uint64_t{}, false);
        break;
      case Op::Big16:
        read(uint16_t{}, true);
        break;
      case Op::Big32:
        read(uint32_t{}, true);
        break;
      case Op::Take:
        fits = in.take(c.n, taken);
        if (fits) {
          EXPECT_EQ(taken, kBytes.substr(c.start, c.n)) << "case at " << c.start;
        }
        break;
      case Op::Skip:
        // At position 3, adding UINT64_MAX would wrap round to 2 and seem to fit, so such a length
        // must be refused without relying on that sum.
        fits = in.skip(c.n);
        break;
      case Op::Seek:
        fits = in.seek(c.n);
        break;
    }
    EXPECT_EQ(fits, c.fits) << "op " << int(c.op) << " at " << c.start;
    EXPECT_EQ(value, c.value) << "op " << int(c.op) << " at " << c.start;
    EXPECT_EQ(in.position(), c.after) << "op " << int(c.op) << " at " << c.start;
    EXPECT_EQ(in.left(), kBytes.size() - c.after);
  }
}

TEST(Coding, EmptyCursor) {
  ByteCursor in({});
  // A value other than zero, so that a failed read which cleared its target would be noticed.
  uint8_t byte = 7;
  EXPECT_FALSE(in.read(byte));
  EXPECT_EQ(byte, 7);
  EXPECT_TRUE(in.seek(0));
  EXPECT_FALSE(in.seek(1));
  std::string_view none;
  // Taking zero bytes succeeds even with nothing left.
  EXPECT_TRUE(in.take(0, none));
  EXPECT_EQ(in.left(), 0u);
}

}  // namespace
}  // namespace quorlith::util
