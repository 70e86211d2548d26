#include "quorlith/signatures/internal/clamav_container.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::clamav {
namespace {

constexpr size_t kFileBuffer = size_t{1} << 20;

// The container file behind one 1 MiB buffer, which also feeds the archive reader.
class Source {
 public:
  explicit Source(util::Fd fd) : fd_(std::move(fd)), buffer_(kFileBuffer) {}

  size_t available() const { return end_ - pos_; }
  const char* data() const { return buffer_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }

  // Reads more of the file behind what is buffered. 0 at the end of the file; -1 with
  // errno on a read error.
  ssize_t fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) end_ += static_cast<size_t>(n);
      return n;
    }
  }

  // The archive reader's callback: hands over what is buffered, then the file in 1 MiB reads.
  static la_ssize_t read_callback(struct archive* archive, void* client, const void** out) {
    auto* self = static_cast<Source*>(client);
    if (self->available() == 0) {
      ssize_t n = self->fill();
      if (n < 0) {
        int err = errno;
        archive_set_error(archive, err, "%s", os_error(err).message().c_str());
        return -1;
      }
    }
    *out = self->data();
    size_t n = self->available();
    self->consume(n);
    return static_cast<la_ssize_t>(n);
  }

 private:
  util::Fd fd_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archive_error(struct archive* archive, std::string_view fallback) {
  const char* text = archive_error_string(archive);
  return Error(text && *text ? std::string(text) : std::string(fallback));
}

// What the archive reader has taken from the inflated stream so far, headers included.
bool past_cap(struct archive* archive) { return archive_filter_bytes(archive, 0) > static_cast<int64_t>(kInflateCap); }

std::string entry_name(struct archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (!raw) raw = archive_entry_pathname_utf8(entry);
  return raw ? util::lossy_utf8(raw) : std::string();
}

}  // namespace

Result<size_t> Member::read(std::span<char> buffer) {
  if (error_) return fail(*error_);
  la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
  if (n < 0) {
    error_ = archive_error(archive_, "damaged archive member");
    return fail(*error_);
  }
  handed_out_ += static_cast<uint64_t>(n);
  if (past_cap(archive_) || handed_out_ > kInflateCap) {
    error_ = too_big_;
    return fail(*error_);
  }
  return static_cast<size_t>(n);
}

Result<void> read_container(const std::filesystem::path& path, const std::function<void(CvdHeader)>& on_header,
                            const std::function<Result<void>(Member&)>& on_member) {
  auto fd = util::open_regular(path);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("reading {}", path.string())));
  Source source(std::move(*fd));

  while (source.available() < kHeaderSize) {
    ssize_t n = source.fill();
    if (n <= 0) {
      Error cause = n < 0 ? os_error(errno) : Error("unexpected end of file");
      return fail(std::move(cause).context(fmt::format("{}: too short", path.string())));
    }
  }
  auto header =
      parse_header(util::lossy_utf8(util::file_name(path.native())), std::string_view(source.data(), kHeaderSize));
  if (!header) return fail(header.error());
  source.consume(kHeaderSize);
  on_header(std::move(*header));

  // The gzip magic alone decides, whatever the file is called.
  while (source.available() < 2) {
    ssize_t n = source.fill();
    if (n < 0) return fail(os_error(errno).context(path.string()));
    if (n == 0) break;
  }
  const bool gzip = source.available() >= 2 && static_cast<unsigned char>(source.data()[0]) == 0x1F &&
                    static_cast<unsigned char>(source.data()[1]) == 0x8B;

  std::unique_ptr<struct archive, ArchiveFree> archive(archive_read_new());
  if (!archive) throw std::bad_alloc();
  archive_read_support_format_tar(archive.get());
  // An archive with no entries at all is a valid, empty container.
  archive_read_support_format_empty(archive.get());
  if (gzip) archive_read_support_filter_gzip(archive.get());
  if (archive_read_open(archive.get(), &source, nullptr, &Source::read_callback, nullptr) != ARCHIVE_OK)
    return fail(archive_error(archive.get(), "unreadable archive").context(path.string()));

  // Without the path: a member's errors get it on the way out, as every error here does.
  const Error too_big(fmt::format("holds more than {} GiB once inflated", kInflateCap >> 30));
  uint64_t handed_out = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive.get(), &entry);
    if (past_cap(archive.get())) return fail(Error(too_big).context(path.string()));
    if (r == ARCHIVE_EOF) return {};
    // A warning on a header (an odd name encoding, say) still gives a usable entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(archive_error(archive.get(), "damaged archive").context(path.string()));
    std::string name = entry_name(entry);
    // No database is stored sparse, and a sparse member's holes cost reading without inflating.
    if (archive_entry_sparse_count(entry) > 0)
      return fail(Error(fmt::format("member {} is stored sparse", name)).context(path.string()));
    int64_t stated = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    Member member(archive.get(), std::move(name), stated > 0 ? static_cast<uint64_t>(stated) : 0, too_big, handed_out);
    // A member's error names the container it is in.
    if (auto done = on_member(member); !done) return fail(std::move(done.error()).context(path.string()));
  }
}

}  // namespace quorlith::clamav
