// Walking the members of a CVD/CLD container: the 512-byte header, then a tar archive,
// gzip-compressed when it starts with 1F 8B.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quorlith/clamav.h"
#include "quorlith/hashdb.h"
#include "quorlith/util/error.h"

struct archive;

namespace quorlith::clamav {

// Room reserved ahead of a member is never more than this, whatever its tar header states;
// larger members grow as they are read.
inline constexpr uint64_t kReserveCap = uint64_t{64} << 20;

// The member being read. As a byte reader it keeps its first error, which the hash-list
// loader would otherwise take for the end of the list.
class Member final : public hashdb::ByteReader {
 public:
  Member(struct archive* archive, std::string name, uint64_t stated_size)
      : archive_(archive), name_(std::move(name)), stated_size_(stated_size) {}

  // The path stored in the archive (lossy UTF-8).
  const std::string& name() const { return name_; }
  // The size the tar header states; only ever a hint.
  uint64_t stated_size() const { return stated_size_; }
  // The stated size clamped to kReserveCap, for reservations.
  uint64_t reserve_hint() const { return stated_size_ < kReserveCap ? stated_size_ : kReserveCap; }

  // Reads the next bytes of the member; 0 at its end. Any problem the archive reader
  // reports, a warning included, is an error: a member is read whole or not at all.
  Result<size_t> read(std::span<char> buffer) override;
  // The first read error, if any.
  const std::optional<Error>& error() const { return error_; }

  // The whole member (room for its stated size, capped, reserved first).
  Result<std::string> read_all();

 private:
  struct archive* archive_;
  std::string name_;
  uint64_t stated_size_;
  std::optional<Error> error_;
};

// Reads the container at `path`: its parsed header goes to `on_header` before any member
// is read, then every archive entry, in archive order, to `on_member`. The first error of
// the file, the header, the archive or `on_member` ends the walk and is returned.
Result<void> read_container(const std::filesystem::path& path, const std::function<void(CvdHeader)>& on_header,
                            const std::function<Result<void>(Member&)>& on_member);

}  // namespace quorlith::clamav
