#include "quorlith/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"

namespace quorlith::quarantine {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Part of the vault format: changing it makes every existing content file unreadable.
constexpr std::string_view kKeystreamLabel = "quorlith-vault1";
static_assert(kKeystreamLabel.size() == 15);

constexpr std::string_view kContentExt = ".vault";
constexpr std::string_view kRecordExt = ".json";
// Ids clash only for identical files put within one second; this bounds a runaway loop.
constexpr int kMaxClashes = 10000;

std::string shown(const fs::path& path) { return util::lossy_utf8(path.native()); }

std::unexpected<Error> io_error(int err) { return fail(os_error(err)); }

// Reads one of the vault's own files; never through a link planted in its place.
int read_nofollow(const fs::path& path, std::string& out) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno;
  return util::read_fd(fd.get(), out);
}

// "x.json" with at least one character before the dot; not "x.json.tmp-…" (a record being written).
bool is_record_name(std::string_view name) {
  return name.size() > kRecordExt.size() && name.ends_with(kRecordExt);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the vault files of a put unless the put completed.
struct Written {
  fs::path content, record;
  bool content_made = false, record_made = false, keep = false;
  ~Written() {
    if (keep) return;
    if (content_made) ::unlink(content.c_str());
    if (record_made) ::unlink(record.c_str());
  }
};

// Writes `bytes` as a new file at `to` and gives it `mode` (when set). The name appears only
// once the file is complete and on disk, it never replaces anything that took the name
// meanwhile (not even a dangling link), and no temporary file is left behind, even by a
// crash: the file is made unnamed in the target's folder and then linked, which fails on an
// existing name. Where the file system cannot make an unnamed file, a uniquely named sibling
// is moved into place without replacing. Returns 0 or the errno value (EEXIST: name taken).
int create_complete(const fs::path& to, std::string_view bytes, mode_t create_mode, std::optional<uint32_t> mode) {
  const fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  auto fill = [&](int fd) {
    int err = util::write_all(fd, bytes);
    if (!err && mode) ::fchmod(fd, *mode);
    if (!err && ::fsync(fd) != 0) err = errno;
    return err;
  };
  auto settle = [&] {
    // The new name must be on disk before the vault drops its copy.
    if (util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return 0;
  };

  if (util::Fd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode)); unnamed) {
    if (int err = fill(unnamed.get())) return err;
    const std::string self = fmt::format("/proc/self/fd/{}", unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return settle();
    // ENOENT with the folder in place: no /proc to link from; take the named way.
    if (errno != ENOENT || !util::is_folder(folder)) return errno;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }

  const fs::path temp = util::unique_temp_sibling(to);
  util::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!out) return errno;
  int err = fill(out.get());
  if (!err && ::close(out.release()) != 0) err = errno;
  if (!err && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return settle();
  if (!err) {
    err = errno;
    // No no-replace rename here: a hard link never replaces either.
    if (err == EINVAL || err == ENOSYS) err = ::link(temp.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  out.reset();
  ::unlink(temp.c_str());
  return err ? err : settle();
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void keystream(std::string_view id, std::span<char> bytes) {
  if (bytes.empty()) return;
  std::string seed(kKeystreamLabel);
  seed += id;
  util::Digest digest(util::DigestKind::Sha256);
  digest.update(seed);
  std::string block = digest.finish();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 32 == 0) {
      digest.reset();
      digest.update(block);
      block = digest.finish();
    }
    bytes[i] = static_cast<char>(bytes[i] ^ block[i % 32]);
  }
}

Result<Json> to_json(const Item& item) {
  // The record must name the exact bytes of the path it restores to; a lossy name would not.
  if (!util::is_utf8(item.original_path.native())) return fail("path contains invalid UTF-8 characters");
  Json out = Json::object();
  out["id"] = util::text(item.id);
  out["original_path"] = item.original_path.native();
  out["sha256"] = util::text(item.sha256);
  out["size"] = item.size;
  out["detections"] = scan::to_json(item.detections);
  out["quarantined_unix"] = item.quarantined_unix;
  out["mode"] = item.mode ? Json(*item.mode) : Json(nullptr);
  return out;
}

Result<std::string> write_record(const Item& item) {
  auto json = to_json(item);
  if (!json) return std::unexpected(std::move(json.error()));
  return util::to_pretty(*json);
}

Result<Item> read_record(std::string_view bytes) {
  auto json = util::parse_json(bytes);
  if (!json) return std::unexpected(std::move(json.error()));
  auto fields = util::Fields::of(*json);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Item item;
  std::string original;
  auto detections_json = fields->get("detections");
  Result<std::vector<scan::Detection>> detections =
      detections_json ? scan::detections_from_json(**detections_json) : std::unexpected(detections_json.error());
  auto read = util::first_error({
      util::read_into(fields->str("id"), item.id),
      util::read_into(fields->str("original_path"), original),
      util::read_into(fields->str("sha256"), item.sha256),
      util::read_into(fields->u64("size"), item.size),
      util::read_into(std::move(detections), item.detections),
      util::read_into(fields->u64("quarantined_unix"), item.quarantined_unix),
      util::read_into(fields->opt_u32("mode"), item.mode),
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // A path with a NUL byte would name a different file once handed to the system.
  if (original.find('\0') != std::string::npos) return fail("original_path contains a NUL character");
  item.original_path = std::move(original);
  return item;
}

Result<Vault> Vault::open(const fs::path& base) {
  fs::path dir = base / "quarantine";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(ec.value());
  ::chmod(dir.c_str(), 0700);
  return Vault(std::move(dir));
}

Result<std::pair<fs::path, fs::path>> Vault::paths(std::string_view id) const {
  if (!valid_id(id)) return fail("not a quarantine id: {}", id);
  std::string name(id);
  return std::pair{dir_ / (name + std::string(kContentExt)), dir_ / (name + std::string(kRecordExt))};
}

Result<Item> Vault::get(std::string_view id) const {
  auto p = paths(id);
  if (!p) return std::unexpected(std::move(p.error()));
  std::string bytes;
  if (int err = read_nofollow(p->second, bytes)) return fail(os_error(err).context(fmt::format("no quarantined item {}", id)));
  return read_record(bytes);
}

Result<Item> Vault::put(const fs::path& file, std::span<const scan::Detection> detections) const {
  return put(file, detections, nullptr);
}

Result<Item> Vault::put(const fs::path& file, std::span<const scan::Detection> detections,
                        const PutObserver& observe) const {
  auto step = [&](PutStep s) {
    if (observe) observe(s);
  };
  const std::string name = shown(file);
  auto reading = [&](int err) { return fail(os_error(err).context(fmt::format("reading {}", name))); };
  auto not_regular = [&] { return fail("{} is not a regular file", name); };

  // Look without following a link, then read through one descriptor that cannot follow one
  // either, and make sure it is still the file we looked at.
  struct stat seen {};
  if (::lstat(file.c_str(), &seen) != 0) return reading(errno);
  if (!S_ISREG(seen.st_mode)) return not_regular();
  util::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in) return errno == ELOOP ? not_regular() : reading(errno);
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return reading(errno);
  if (!S_ISREG(opened.st_mode) || !same_file(seen, opened)) return not_regular();
  // `opened` is the file as it was before the read: a write during the read (which could
  // leave us a torn mix) shows as a change when the original is about to be removed.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(opened.st_size));
  if (int err = util::read_fd(in.get(), bytes)) return reading(err);
  in.reset();

  Item item;
  item.sha256 = util::sha256_hex(bytes);
  item.size = bytes.size();
  item.quarantined_unix = util::unix_now();
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  item.original_path = ec ? file : canonical;
  item.detections.assign(detections.begin(), detections.end());
  item.mode = static_cast<uint32_t>(opened.st_mode & 07777);
  // A record that cannot name the file (a path that is not UTF-8) fails before the vault is touched.
  if (auto writable = to_json(item); !writable) return std::unexpected(std::move(writable.error()));
  step(PutStep::Read);

  // Reserve an id nobody holds: the content file is created exclusively, and a left-over
  // record of the same name (its content lost) is never overwritten.
  const std::string base_id = fmt::format("{}-{}", item.quarantined_unix, item.sha256.substr(0, 12));
  Written written;
  util::Fd out;
  for (int n = 1;; ++n) {
    item.id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
    auto p = paths(item.id);
    if (!p) return std::unexpected(std::move(p.error()));
    out.reset(::open(p->first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      if (errno == EEXIST && n < kMaxClashes) continue;
      return io_error(errno);
    }
    written.content = p->first;
    written.record = p->second;
    written.content_made = true;
    struct stat other {};
    if (::lstat(p->second.c_str(), &other) == 0) {
      out.reset();
      ::unlink(p->first.c_str());
      written.content_made = false;
      if (n < kMaxClashes) continue;
      return io_error(EEXIST);
    }
    if (errno != ENOENT) return io_error(errno);
    break;
  }
  step(PutStep::ContentCreated);

  auto record = write_record(item);
  if (!record) return std::unexpected(std::move(record.error()));

  keystream(item.id, bytes);
  if (int err = util::write_all(out.get(), bytes)) return io_error(err);
  if (::fsync(out.get()) != 0) return io_error(errno);
  ::fchmod(out.get(), 0600);
  if (::close(out.release()) != 0) return io_error(errno);
  step(PutStep::ContentWritten);

  // Through a sibling and a rename, so a crash never leaves a cut record.
  if (auto saved = util::write_file_atomic_bare(written.record, *record, 0666); !saved)
    return std::unexpected(std::move(saved.error()));
  written.record_made = true;
  step(PutStep::RecordWritten);

  // Read both files back by name: what counts is what the vault now holds.
  auto unverified = [&] { return fail("vault copy of {} did not verify; original left in place", name); };
  std::string back;
  back.reserve(bytes.size());
  if (int err = read_nofollow(written.content, back)) return io_error(err);
  keystream(item.id, back);
  if (util::sha256_hex(back) != item.sha256) return unverified();
  std::string record_back;
  if (int err = read_nofollow(written.record, record_back)) return io_error(err);
  if (record_back != *record || !read_record(record_back)) return unverified();
  step(PutStep::Verified);

  // Remove the original only if it is still the file whose bytes the vault holds: a
  // file replaced or rewritten meanwhile would otherwise be lost.
  auto not_removed = [&](std::string_view why) {
    return fail("could not remove {}: {}; nothing quarantined", name, why);
  };
  struct stat now {};
  if (::lstat(file.c_str(), &now) != 0) return not_removed(os_error(errno).message());
  if (!same_file(now, opened) || now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || static_cast<uint64_t>(now.st_size) != item.size)
    return not_removed("it changed while it was being moved");
  if (::unlink(file.c_str()) != 0) return not_removed(os_error(errno).message());
  written.keep = true;
  step(PutStep::Removed);
  return item;
}

Result<std::vector<Item>> Vault::list() const {
  auto names = util::list_names(dir_);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<Item> items;
  for (const auto& entry : *names) {
    if (!is_record_name(entry)) continue;
    std::string bytes;
    if (int err = read_nofollow(dir_ / entry, bytes)) return io_error(err);
    if (auto item = read_record(bytes)) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  return items;
}

Result<fs::path> Vault::restore(std::string_view id, const std::optional<fs::path>& target) const {
  auto item = get(id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto p = paths(id);
  if (!p) return std::unexpected(std::move(p.error()));
  const fs::path to = target ? *target : item->original_path;
  auto exists = [&] { return fail("{} already exists; restore with --to <other path>", shown(to)); };
  // Anything at the name counts, a dangling link too: a restore never writes through one.
  struct stat there {};
  if (::lstat(to.c_str(), &there) == 0) return exists();

  std::string bytes;
  if (int err = read_nofollow(p->first, bytes)) return io_error(err);
  keystream(id, bytes);
  if (util::sha256_hex(bytes) != item->sha256) return fail("vault item {} is damaged (SHA-256 mismatch); not restored", id);

  if (fs::path parent = to.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error(ec.value());
  }
  const mode_t create_mode = item->mode ? 0600 : 0666;
  if (int err = create_complete(to, bytes, create_mode, item->mode)) return err == EEXIST ? exists() : io_error(err);

  // Record first: a record whose content is gone would be listed as an item that cannot be restored.
  if (::unlink(p->second.c_str()) != 0) return io_error(errno);
  if (::unlink(p->first.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return to;
}

Result<Item> Vault::remove(std::string_view id) const {
  auto item = get(id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto p = paths(id);
  if (!p) return std::unexpected(std::move(p.error()));
  // A record whose content is already gone must still be deletable.
  if (::unlink(p->first.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  if (::unlink(p->second.c_str()) != 0) return io_error(errno);
  return item;
}

}  // namespace quorlith::quarantine
