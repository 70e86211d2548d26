#include "quorlith/index.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "quorlith/util/fs.h"
#include "support/support.h"

namespace quorlith::index {
namespace {

TEST(BlobWriter, CountsAlignsAndWritesEveryByte) {
  test::TempDir dir;
  const auto path = dir.path() / "blob";
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  BlobWriter w(fd.get());
  ASSERT_TRUE(w.write("QLIDX001"));
  EXPECT_EQ(w.position(), 8u);
  EXPECT_EQ(w.align().value(), 8u);  // already on a multiple of 8: nothing written
  ASSERT_TRUE(w.write("abc"));
  EXPECT_EQ(w.align().value(), 16u);
  // Runs around and beyond the buffer size.
  const std::string big(BlobWriter::kBufferSize + 5, 'b'), medium(BlobWriter::kBufferSize - 3, 'm');
  ASSERT_TRUE(w.write(medium));
  ASSERT_TRUE(w.write(big));
  ASSERT_TRUE(w.write("z"));
  const uint64_t end = 16 + medium.size() + big.size() + 1;
  EXPECT_EQ(w.position(), end);
  EXPECT_EQ(w.align().value(), (end + 7) / 8 * 8);
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(util::read_file(path).value(),
            "QLIDX001abc" + std::string(5, '\0') + medium + big + "z" + std::string((8 - end % 8) % 8, '\0'));
}

TEST(BlobWriter, ReportsWriteErrors) {
  util::Fd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  BlobWriter w(fd.get());
  EXPECT_TRUE(w.write("small"));  // still buffered
  auto flushed = w.flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().message().find("writing the index file"), std::string::npos);
  EXPECT_FALSE(w.write(std::string(BlobWriter::kBufferSize + 1, 'x')));
}

}  // namespace
}  // namespace quorlith::index
