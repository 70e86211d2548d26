// Building ClamAV database files in tests (tar archives, gzip, container headers), and asking
// clamscan what it finds with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlith::test {

struct TarMember {
  std::string name;
  std::string data;
  // The size the header states, when it should lie about the data that follows.
  std::optional<uint64_t> stated_size = std::nullopt;
  // Stored sparse (a pax header of GNU tar's sparse format 0.1): the member declares this
  // size, all holes but for `data` at its end.
  std::optional<uint64_t> sparse_size = std::nullopt;
};

// A ustar archive of the members, with the two zero blocks that end it. Sizes that do not
// fit the octal field are written in base-256, as GNU tar does.
std::string tar(const std::vector<TarMember>& members);

// The bytes gzip-compressed.
std::string gzip(std::string_view bytes);

// A 512-byte container header: "ClamAV-VDB:{built}:{version}:{signatures}:{level}:md5:dsig:{builder}:1700000000",
// padded with `pad` (space or NUL).
std::string cvd_header(std::string_view built, std::string_view version, std::string_view signatures = "10",
                       std::string_view level = "90", std::string_view builder = "tester", char pad = ' ');

// A gzip stream whose data is `head`, then `repeat` bytes of `fill`, then `tail`, built from
// one compressed block used over and over: a few MiB that inflate to gigabytes.
std::string gzip_bomb(std::string_view head, char fill, uint64_t repeat, std::string_view tail);

// A header line padded to 512 bytes as given.
std::string padded_header(std::string_view line, char pad = ' ');

// A whole container: header, then the tar of the members, compressed when `compress` (CVD)
// or plain (CLD).
std::string container(std::string_view header, const std::vector<TarMember>& members, bool compress);

// The (file name, signature) pairs that `clamscan --allmatch` reports for the files under
// `folder` with the signatures in `db`, ".UNOFFICIAL" removed; `options` go before the folder.
std::set<std::pair<std::string, std::string>> clamscan_finds(const std::filesystem::path& db,
                                                             const std::filesystem::path& folder,
                                                             const std::vector<std::string>& options = {});

}  // namespace quorlith::test
