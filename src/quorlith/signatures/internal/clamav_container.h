// Walking the members of a CVD/CLD container: the 512-byte header, then a tar archive,
// gzip-compressed when it starts with 1F 8B.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/hashdb.h"
#include "quorlith/util/error.h"

struct archive;

namespace quorlith::clamav {

// The most data one container may inflate to; a small download must not cost hours or gigabytes.
inline constexpr uint64_t kInflateCap = uint64_t{2} << 30;

// The member being read. As a byte reader it keeps its first error, which the hash-list
// loader would otherwise take for the end of the list.
class Member final : public hashdb::ByteReader {
 public:
  // `too_big` is the error once the container's inflated data, or what its members have handed
  // out (`handed_out`, shared by all members of the container), passes kInflateCap.
  Member(struct archive* archive, std::string name, uint64_t stated_size, const Error& too_big, uint64_t& handed_out)
      : archive_(archive),
        name_(std::move(name)),
        stated_size_(stated_size),
        too_big_(too_big),
        handed_out_(handed_out) {}

  // The path stored in the archive (lossy UTF-8).
  const std::string& name() const { return name_; }
  // The size the tar header states; only ever a hint.
  uint64_t stated_size() const { return stated_size_; }

  // Reads the next bytes of the member; 0 at its end. Any problem the archive reader
  // reports, a warning included, is an error: a member is read whole or not at all.
  Result<size_t> read(std::span<char> buffer) override;
  // The first read error, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  struct archive* archive_;
  std::string name_;
  uint64_t stated_size_;
  const Error& too_big_;
  uint64_t& handed_out_;
  std::optional<Error> error_;
};

// Reads the container at `path`: its parsed header goes to `on_header` before any member
// is read, then every archive entry, in archive order, to `on_member`. The first error of
// the file, the header, the archive or `on_member` ends the walk and is returned; so does
// inflating or handing out more than kInflateCap, and a sparse member (whose holes the archive
// reader fills in without inflating anything), with an error naming the container.
Result<void> read_container(const std::filesystem::path& path, const std::function<void(CvdHeader)>& on_header,
                            const std::function<Result<void>(Member&)>& on_member);

}  // namespace quorlith::clamav
