/*
 * Checks the size, MD5, SHA-1 and SHA-256 that FileDigests computes for a buffer against fixed
 * values for empty input and against the system's digest tools for random data. The same bytes go
 * to a temporary file for the tools and to the in-memory code, and the single-digest functions are
 * then held to the combined result.
 */
#include "quorlith/signatures/hashes.h"

#include <random>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/process.h"
#include "support/support.h"

namespace quorlith::hashes {
namespace {

template <size_t N>
std::string hex(const std::array<uint8_t, N>& raw) {
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), N));
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The first word of `tool FILE`'s output: an independent digest implementation.
std::string coreutils_digest(const char* tool, const std::filesystem::path& file) {
  util::Command cmd;
  // value() throws when the tool is not on PATH, so a machine without it fails the test instead of
  // passing unchecked.
  cmd.program = util::find_in_path(tool).value();
  cmd.args = {file.string()};
  cmd.out = util::Output::pipe();
  auto r = util::run_capture(cmd);
  EXPECT_TRUE(r && r->status.success());
  // A failed run gives an empty text, which can never equal a digest in hex.
  return r ? r->out.substr(0, r->out.find(' ')) : "";
}

TEST(FileDigests, EmptyBufferGivesTheDigestsOfEmptyInput) {
  auto d = FileDigests::of("");
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(hex(d.md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(d.sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(d.sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Sizes around the 1 MiB step agree with the system's own digest tools.
TEST(FileDigests, StepBoundariesGiveTheStandardDigests) {
  test::TempDir dir;
  // Three full steps plus 7 bytes would expose a tail that is lost or hashed twice.
  for (size_t size : {size_t{1}, size_t{1048575}, size_t{1048576}, size_t{1048577}, size_t{3 * 1048576 + 7}}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const auto file = test::write(dir.path() / "f.bin", bytes);
    const auto d = FileDigests::of(bytes);
    EXPECT_EQ(d.size, size);
    EXPECT_EQ(hex(d.md5), coreutils_digest("md5sum", file)) << size;
    EXPECT_EQ(hex(d.sha1), coreutils_digest("sha1sum", file)) << size;
    EXPECT_EQ(hex(d.sha256), coreutils_digest("sha256sum", file)) << size;
    EXPECT_EQ(md5_of(bytes), d.md5);
    EXPECT_EQ(sha1_of(bytes), d.sha1);
    EXPECT_EQ(sha256_of(bytes), d.sha256);
  }
}

}  // namespace
}  // namespace quorlith::hashes
