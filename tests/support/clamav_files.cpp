/*
 * Builds ClamAV-style database containers in memory and runs clamscan for findings to compare
 * with. A container is a 512-byte text header followed by a tar, plain or gzipped; each tar member
 * becomes one or two entries, each a header block and padded data. Sizes in the headers can be
 * stated independently of the data, so archives that misstate them can be made. gzip_bomb writes a
 * huge run of one byte without compressing it all, by repeating one compressed block and computing
 * the checksum to match.
 */
#include "clamav_files.h"

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::test {
namespace {

// Fills the field with width - 1 zero-padded octal digits and a NUL: 0644 in a width of 8 gives
// "0000644". The value must fit those digits.
void put_octal(char* field, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// One header block with its data, as laid out in the archive; a sparse member needs two of them.
struct Entry {
  std::string name;
  std::string data;
  std::optional<uint64_t> stated_size;
  char type = '0';
};

// One pax record: its own length in decimal, counting the digits themselves.
std::string pax_record(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  // The length counts its own digits, so it is raised until it agrees with itself. Key
  // "GNU.sparse.numblocks" with value "1" has a body of 24: 25 fails, as 2 + 24 is 26, and 26
  // holds. A body of 98 skips 99 and 100 and settles at 101.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

std::vector<Entry> entries_of(const TarMember& m) {
  if (!m.sparse_size) return {{m.name, m.data, m.stated_size}};
  // The data sits at the very end of the expanded file, after one hole: 10 bytes in a sparse size
  // of 1000 give the map "990,10". The sparse size must be no less than the data, or this
  // subtraction wraps.
  const uint64_t at = *m.sparse_size - m.data.size();
  const std::string pax = pax_record("GNU.sparse.size", std::to_string(*m.sparse_size)) +
                          pax_record("GNU.sparse.numblocks", "1") +
                          pax_record("GNU.sparse.map", fmt::format("{},{}", at, m.data.size()));
  return {{"PaxHeaders/" + m.name, pax, std::nullopt, 'x'}, {m.name, m.data, m.stated_size}};
}

std::string tar_header(const Entry& m) {
  std::string h(512, '\0');
  std::memcpy(h.data(), m.name.data(), std::min<size_t>(m.name.size(), 100));
  put_octal(h.data() + 100, 8, 0644);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  uint64_t size = m.stated_size.value_or(m.data.size());
  // Eleven octal digits hold 33 bits. A larger size takes the base-256 form: the top bit of the
  // first byte marks it, and the number is stored big-endian in the last eight bytes of the field.
  if (size < (uint64_t{1} << 33)) {
    put_octal(h.data() + 124, 12, size);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[124 + 11 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  put_octal(h.data() + 136, 12, 1700000000);
  h[156] = m.type;
  // The literal is split so that the NUL and the version "00" are not read together as the single
  // octal escape \000.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field full of spaces, so this must come after every other
  // field is set. The sum is at most 512 * 255, which fits six octal digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string check = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, check.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

}  // namespace

std::string tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& member : members) {
    for (const auto& m : entries_of(member)) {
      out += tar_header(m);
      out += m.data;
      // Pads by the real data length, not the stated one: 10 bytes get 502 zeros, and the outer
      // modulo keeps an exact multiple of 512 from getting a whole extra block.
      out.append((512 - m.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar.
  out.append(1024, '\0');
  return out;
}

std::string gzip(std::string_view bytes) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_raw(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Room for data that does not compress, plus the gzip framing. The final resize relies on the
  // close having flushed everything, so that the used count is complete.
  std::string out(bytes.size() + bytes.size() / 2 + 4096, '\0');
  size_t used = 0;
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_pathname(e.get(), "data");
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), bytes.data(), bytes.size()) < 0 || archive_write_close(a.get()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  out.resize(used);
  return out;
}

std::string gzip_bomb(std::string_view head, char fill, uint64_t repeat, std::string_view tail) {
  constexpr size_t kBlock = size_t{1} << 20;
  // The run is assembled from copies of one compressed block, so it can only be a whole number of
  // them.
  if (repeat % kBlock != 0) throw std::invalid_argument("gzip_bomb: repeat must be whole MiB");
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&z, deflateEnd);
  std::string out_buf(2 * kBlock, '\0');
  // A full flush ends each piece byte-aligned with no reference to what came before, so the
  // compressed form of one block of `fill` can stand for every later one.
  auto compress = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string piece;
    // A full output buffer may mean more is pending, so the same flush is repeated until deflate
    // leaves room to spare.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out_buf.data());
      z.avail_out = static_cast<uInt>(out_buf.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      piece.append(out_buf.data(), out_buf.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return piece;
  };
  const std::string block(kBlock, fill);
  std::string out = compress(head, Z_FULL_FLUSH);
  const std::string first = compress(block, Z_FULL_FLUSH);
  const std::string again = compress(block, Z_FULL_FLUSH);
  out += first;
  // The first block is already in place, so counting starts at 1: 3 MiB gives one first piece and
  // two copies of the second.
  for (uint64_t i = 1; i < repeat / kBlock; ++i) out += again;
  out += compress(tail, Z_FINISH);
  // The trailer zlib wrote covers only what it saw: write the real CRC-32 and length.
  const auto crc_of = [](std::string_view s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(head);
  const uLong block_crc = crc_of(block);
  // Combining checksums gives the CRC of the joined bytes without reading them again; the order
  // must follow the stream: head, blocks, tail.
  for (uint64_t i = 0; i < repeat / kBlock; ++i) crc = crc32_combine(crc, block_crc, kBlock);
  crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
  const uint64_t length = head.size() + repeat + tail.size();
  for (int i = 0; i < 4; ++i) {
    // Both trailer fields are little-endian. Only the low 32 bits of the length are kept, as gzip
    // stores it modulo 2^32, so 5 GiB is written as 1 GiB.
    out[out.size() - 8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    out[out.size() - 4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string padded_header(std::string_view line, char pad) {
  std::string h(line);
  // A line longer than 512 bytes is cut, so the header has its fixed size either way.
  h.resize(512, pad);
  return h;
}

std::string cvd_header(std::string_view built, std::string_view version, std::string_view signatures,
                       std::string_view level, std::string_view builder, char pad) {
  // The fields go in unchecked, so a caller can pass text that is no number; a colon inside one
  // would shift those after it.
  return padded_header(fmt::format("ClamAV-VDB:{}:{}:{}:{}:0123456789abcdef0123456789abcdef:dsig:{}:1700000000", built,
                                   version, signatures, level, builder),
                       pad);
}

std::string container(std::string_view header, const std::vector<TarMember>& members, bool compress) {
  std::string body = tar(members);
  return std::string(header) + (compress ? gzip(body) : body);
}

std::set<std::pair<std::string, std::string>> clamscan_finds(const std::filesystem::path& db,
                                                             const std::filesystem::path& folder,
                                                             const std::vector<std::string>& options) {
  auto clamscan = util::find_in_path("clamscan");
  if (!clamscan) ADD_FAILURE() << "clamscan is not installed";
  util::Command cmd;
  cmd.program = clamscan.value_or("clamscan");
  cmd.args = {"--allmatch", "--no-summary", "-d", db.string()};
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.args.push_back(folder.string());
  cmd.out = util::Output::pipe();
  cmd.err = util::Output::pipe();
  auto run = util::run_capture(cmd);
  EXPECT_TRUE(run) << (run ? "" : run.error().chain());
  std::set<std::pair<std::string, std::string>> found;
  if (!run) return found;
  // clamscan exits with 0 when nothing matched and 1 when something did; other codes mean the run
  // failed.
  EXPECT_TRUE(run->status.code == 0 || run->status.code == 1) << run->status.describe() << "\n" << run->err;
  constexpr std::string_view kSuffix = ".UNOFFICIAL FOUND";
  for (std::string_view line : util::lines(run->out)) {
    // clamscan adds this suffix to names from unsigned databases; other lines are passed over.
    if (!line.ends_with(kSuffix)) continue;
    // The last ": " is taken, as the path may contain one too. "/t/a.bin: Evil.X.UNOFFICIAL FOUND"
    // has its colon at 8 and yields "a.bin" with "Evil.X".
    auto colon = line.rfind(": ");
    std::string path(line.substr(0, colon));
    std::string name(line.substr(colon + 2, line.size() - kSuffix.size() - colon - 2));
    found.emplace(std::filesystem::path(path).filename().string(), name);
  }
  return found;
}

}  // namespace quorlith::test
