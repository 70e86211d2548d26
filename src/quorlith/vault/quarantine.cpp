#include "quorlith/vault/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/layout.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/trusted_folder.h"
#include "quorlith/util/utf8.h"

namespace quorlith::quarantine {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr std::string_view kContentExt = ".vault";
constexpr std::string_view kRecordExt = ".json";
// "{id}.moving" stands beside an item from before its record until its original is gone: an
// item still so marked at the next open may be a move that never took the original.
constexpr std::string_view kMovingExt = ".moving";
// Ids clash only for identical files put within one second; this bounds a runaway loop.
constexpr int kMaxClashes = 10000;

std::unexpected<Error> io_error(int err) { return fail(os_error(err)); }

// Temporary files of a write cut short are removed this long after their last change.
constexpr int64_t kStaleTempSeconds = 24 * 60 * 60;

// The name an original is taken away to, in its own folder, during the last steps of its move:
// random, so no one who can write there can take it first; the mark records the one used.
constexpr std::string_view kAsidePrefix = ".quorlith-moving-";
// The key the mark adds to the item's record for that name.
constexpr std::string_view kAsideKey = "aside";
// Tries at a fresh random name (a clash is all but impossible).
constexpr int kAsideTries = 8;
// Where a file cannot be made unnamed, a restore writes it under this prefix and a random tail:
// a name only we make, so only such names of the item are ever removed beside the target.
std::string restore_prefix(std::string_view id) { return fmt::format(".quorlith-restore-{}-", id); }

// Opens one of the vault's regular files (`at` the folder of a relative `path`), never through
// a link planted in its place and without blocking. Errors as the vault words them: the
// system's text for a link ("Too many levels of symbolic links") and a folder ("Is a
// directory"), else "{path} is not a regular file". `st` receives the file's status.
Result<util::Fd> open_vault_regular(int at, const fs::path& path, struct stat& st) {
  auto fd = util::open_looked_at(at, path, st);
  if (fd || fd.error().message() != util::kNotARegularFile) return fd;
  // Nothing opened: the name was a link.
  if (st.st_mode == 0) return io_error(ELOOP);
  if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
  return fail("{} is not a regular file", util::path_text(path));
}

// Reads a regular file as open_vault_regular opens it: a name that is not a regular file (a
// FIFO, a device) is refused at once.
Result<std::string> read_regular(int at, const fs::path& path, struct stat& st) {
  QUORLITH_ASSIGN_OR_RETURN(util::Fd fd, open_vault_regular(at, path, st));
  std::string out;
  if (int err = util::read_fd(fd.get(), out)) return io_error(err);
  return out;
}

// Only we write into the vault: a record or content file of another user's was planted there.
Result<void> check_vault_file(const struct stat& st, const fs::path& path) {
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", util::path_text(path));
  return {};
}

// One of the vault's own files, read as read_regular does.
Result<std::string> read_vault_file(const fs::path& path) {
  struct stat st {};
  auto bytes = read_regular(AT_FDCWD, path, st);
  if (bytes) QUORLITH_TRY(check_vault_file(st, path));
  return bytes;
}

// "x.json" with at least one character before the dot; not "x.json.tmp-…" (a record being written).
bool is_record_name(std::string_view name) { return name.size() > kRecordExt.size() && name.ends_with(kRecordExt); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int lock_file(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Removes the vault files of a put unless the put completed. The content file stays locked
// until then, so a vault opened meanwhile never takes it for the leftover of a crash.
struct Written {
  fs::path content, record, moving;
  bool content_made = false, record_made = false, moving_made = false, keep = false;
  util::Fd held;
  ~Written() {
    if (keep) return;
    if (content_made) ::unlink(content.c_str());
    if (record_made) ::unlink(record.c_str());
    if (moving_made) ::unlink(moving.c_str());
  }
};

// The owner, group and mode of a restored file: as root the file goes back to its owner;
// the set-id bits come back only on a file that belongs to its original owner (and group),
// never on one whose owner is unknown or now someone else.
void give_back(int fd, const Item& item) {
  if (item.owner && item.group) (void)::fchown(fd, *item.owner, *item.group);
  if (!item.mode) return;
  mode_t mode = *item.mode & 07777;
  struct stat st {};
  const bool theirs = item.owner && ::fstat(fd, &st) == 0 && st.st_uid == *item.owner;
  if (!theirs)
    mode &= ~(S_ISUID | S_ISGID);
  else if (!item.group || st.st_gid != *item.group)
    mode &= ~S_ISGID;
  ::fchmod(fd, mode);
}

// The name of a file inside its folder; none for a path that names no file ("", ".", "..").
std::optional<std::string> leaf_name(const fs::path& path) {
  std::string leaf = path.filename().native();
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  return leaf;
}

fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// The id in a vault file's name with the extension `ext`; none for another name.
std::optional<std::string_view> id_of(std::string_view name, std::string_view ext) {
  if (!name.ends_with(ext)) return std::nullopt;
  name.remove_suffix(ext.size());
  return valid_id(name) ? std::optional(name) : std::nullopt;
}

// What the mark of a put says: the item (none in a mark from before its record was known) and
// the name its original was taken away to (none while it was not taken yet).
struct Mark {
  std::optional<Item> item;
  std::optional<std::string> aside;
};

Mark read_mark(const fs::path& moving) {
  Mark mark;
  auto bytes = read_vault_file(moving);
  if (!bytes || bytes->empty()) return mark;
  if (auto item = read_record(*bytes)) mark.item = std::move(*item);
  auto json = util::parse_json(*bytes);
  if (json && json->is_object())
    if (auto it = json->find(kAsideKey);
        it != json->end() && it->is_string() && util::is_random_name(it->get_ref<const std::string&>(), kAsidePrefix))
      mark.aside = it->get<std::string>();
  return mark;
}

// Writes the mark in place and flushes it. No temporary file: a mark cut midway does not
// parse, which reads as a move that took nothing yet, and that is so (the original is taken
// only once its mark is on disk).
Result<void> write_mark(const fs::path& moving, std::string_view text) {
  util::Fd fd(::open(moving.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_error(errno);
  if (int err = util::write_all(fd.get(), text)) return io_error(err);
  if (::fsync(fd.get()) != 0) return io_error(errno);
  return {};
}

// The mark's bytes: the item's record with the aside name added.
Result<std::string> mark_text(const Item& item, std::string_view aside) {
  QUORLITH_ASSIGN_OR_RETURN(auto json, to_json(item));
  json[std::string(kAsideKey)] = std::string(aside);
  return util::to_pretty(json);
}

// Settles a put cut short after its mark was written. Its original taken away but not removed:
// the move is finished (also when the item was deleted since), or undone when that file is not
// the one the item holds. Its original still at its name with the item's bytes: the move never
// happened, and the item goes (the original stays, and putting it again makes the only item).
// Otherwise the item is whole. The mark stays until the taken original is found and settled;
// while its folder cannot be reached, the answer says where it is.
std::optional<std::string> settle_cut_move(const fs::path& dir, std::string_view id) {
  const std::string base(id);
  const fs::path content = dir / (base + std::string(kContentExt)), record = dir / (base + std::string(kRecordExt));
  const fs::path moving = dir / (base + std::string(kMovingExt));
  // A content file still locked belongs to a put in progress.
  util::Fd held(::open(content.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  Mark mark = read_mark(moving);
  struct stat st {};
  const bool recorded = ::lstat(record.c_str(), &st) == 0;
  if (!recorded && errno != ENOENT) return std::nullopt;
  if (recorded) {
    auto bytes = read_vault_file(record);
    auto item = bytes ? read_record(*bytes) : Result<Item>(std::unexpected(std::move(bytes.error())));
    if (!item) return std::nullopt;
    mark.item = std::move(*item);
  }
  if (!mark.item || (!recorded && !mark.aside)) {
    ::unlink(moving.c_str());
    return std::nullopt;
  }
  const Item& item = *mark.item;
  const auto leaf = leaf_name(item.original_path);
  if (!leaf) return std::nullopt;
  auto folder = util::open_trusted_folder(folder_of(item.original_path));
  if (!folder) {
    if (!mark.aside) return std::nullopt;
    return fmt::format(
        "{} is left from a move into the vault that was cut short; it is removed once its folder "
        "can be reached ({})",
        util::path_text(folder_of(item.original_path) / *mark.aside), folder.error().chain());
  }
  const int at = folder->fd.get();
  auto holds_item = [&](const std::string& name) {
    struct stat seen {};
    auto there = read_regular(at, name, seen);
    return there && there->size() == item.size && util::sha256_hex(*there) == item.sha256;
  };
  bool undo = false;
  if (mark.aside && ::fstatat(at, mark.aside->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (holds_item(*mark.aside)) {
      if (::unlinkat(at, mark.aside->c_str(), 0) != 0) return std::nullopt;
    } else {
      undo = util::rename_no_replace(at, *mark.aside, *leaf) == 0;
      if (!undo) return std::nullopt;
    }
  } else {
    undo = holds_item(*leaf);
  }
  if (recorded && undo && (::unlink(record.c_str()) != 0 || ::unlink(content.c_str()) != 0)) return std::nullopt;
  ::unlink(moving.c_str());
  return std::nullopt;
}

// Content files whose record is gone (a put or restore cut short), puts cut short after their
// mark, and temporary files left by a write cut short a day ago or more. A content file
// still locked belongs to a put in progress. Returns where taken originals out of reach are.
std::vector<std::string> remove_leftovers(const fs::path& dir) {
  std::vector<std::string> unsettled;
  auto names = util::list_names(dir);
  if (!names) return unsettled;
  const int64_t now = static_cast<int64_t>(util::unix_now());
  for (const auto& name : *names) {
    if (auto id = id_of(name, kMovingExt))
      if (auto where = settle_cut_move(dir, *id)) unsettled.push_back(std::move(*where));
  }
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    if (name.ends_with(kContentExt) && valid_id(std::string_view(name).substr(0, name.size() - kContentExt.size()))) {
      const fs::path record = dir / (name.substr(0, name.size() - kContentExt.size()) + std::string(kRecordExt));
      struct stat st {};
      if (::lstat(record.c_str(), &st) == 0 || errno != ENOENT) continue;
      util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (::lstat(record.c_str(), &st) != 0 && errno == ENOENT) ::unlink(path.c_str());
    } else if (name.find(".tmp-") != std::string::npos) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec >= kStaleTempSeconds)
        ::unlink(path.c_str());
    }
  }
  return unsettled;
}

// The original at `leaf` of the folder `at`, taken away to a fresh random name that is recorded
// in the mark first, so a put cut after the rename still finds it. The name, or the error of
// writing the mark (`mark_failed`) or of the rename (an errno value).
struct AsideFailure {
  int err = 0;
  std::optional<Error> mark_failed;
};
std::expected<std::string, AsideFailure> take_aside(int at, const std::string& leaf, const Item& item,
                                                    const fs::path& moving) {
  for (int tries = 1;; ++tries) {
    std::string aside = util::random_name(kAsidePrefix);
    auto text = mark_text(item, aside);
    if (!text) return std::unexpected(AsideFailure{0, std::move(text.error())});
    if (auto marked = write_mark(moving, *text); !marked)
      return std::unexpected(AsideFailure{0, std::move(marked.error())});
    int err = util::rename_no_replace(at, leaf, aside);
    if (err == 0) return aside;
    if (err != EEXIST || tries == kAsideTries) return std::unexpected(AsideFailure{err, std::nullopt});
  }
}

}  // namespace

Result<Vault> Vault::open(const fs::path& base) {
  fs::path dir = layout::quarantine_dir(base);
  QUORLITH_TRY(util::make_our_folder(base));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
  QUORLITH_TRY(util::check_ours(dir));
  ::chmod(dir.c_str(), 0700);
  auto unsettled = remove_leftovers(dir);
  return Vault(std::move(dir), std::move(unsettled));
}

Result<std::pair<fs::path, fs::path>> Vault::paths(std::string_view id) const {
  if (!valid_id(id)) return fail("not a quarantine id: {}", id);
  std::string name(id);
  return std::pair{dir_ / (name + std::string(kContentExt)), dir_ / (name + std::string(kRecordExt))};
}

Result<Item> Vault::get(std::string_view id) const {
  QUORLITH_ASSIGN_OR_RETURN(auto p, paths(id));
  QUORLITH_ASSIGN_OR_RETURN(auto bytes, with_contextf(read_vault_file(p.second), "no quarantined item {}", id));
  return read_record(bytes);
}

Result<Vault::Claim> Vault::claim(std::string_view id) const {
  QUORLITH_ASSIGN_OR_RETURN(auto p, paths(id));
  auto missing = [&](int err) { return fail(os_error(err).context(fmt::format("no quarantined item {}", id))); };
  // A restore and a delete of one item take turns: the second finds the record gone.
  struct stat held {
  }, named{};
  QUORLITH_ASSIGN_OR_RETURN(util::Fd fd,
                            with_contextf(open_vault_regular(AT_FDCWD, p.second, held), "no quarantined item {}", id));
  QUORLITH_TRY(check_vault_file(held, p.second));
  if (int err = lock_file(fd.get(), LOCK_EX)) return io_error(err);
  if (::lstat(p.second.c_str(), &named) != 0) return missing(errno);
  if (!same_file(held, named)) return missing(ENOENT);
  std::string bytes;
  if (int err = util::read_fd(fd.get(), bytes)) return missing(err);
  QUORLITH_ASSIGN_OR_RETURN(auto item, read_record(bytes));
  return Claim{std::move(item), std::move(fd), p.first, p.second};
}

// One put, step by step: each method does the work up to the next PutStep and fails with the
// file named; what it wrote so far is removed by `written` unless the move completes.
struct Vault::Put {
  const Vault& vault;
  const PutObserver& observe;
  const std::string name;

  util::TrustedFolder folder;
  std::string leaf;
  // The file as it was before the read: a write during the read (which could leave us a torn
  // mix) shows as a change when the original is about to be removed.
  struct stat opened {};
  std::string bytes;
  Item item;
  util::Fd vault_dir;
  Written written;
  util::Fd out;
  std::string record;

  void step(PutStep s) const {
    if (observe) observe(s);
  }
  std::unexpected<Error> reading(Error err) const {
    return fail(std::move(err).context(fmt::format("reading {}", name)));
  }
  std::unexpected<Error> not_regular() const { return fail("{} is not a regular file", name); }
  std::unexpected<Error> changed() const { return fail("{} changed since it was scanned", name); }
  // Failures inside the vault name the file whose move they stopped.
  std::unexpected<Error> writing(Error err) const {
    return fail(std::move(err).context(fmt::format("writing the vault copy of {}", name)));
  }
  std::unexpected<Error> checking(Error err) const {
    return fail(std::move(err).context(fmt::format("checking the vault copy of {}", name)));
  }
  std::unexpected<Error> unverified() const {
    return fail("vault copy of {} did not verify; original left in place", name);
  }
  std::unexpected<Error> not_removed(int err) const {
    return fail("could not remove {}: {}; nothing quarantined", name, os_error(err).message());
  }

  Result<void> read(const fs::path& file, std::optional<std::string_view> scanned_sha256,
                    std::span<const scan::Detection> detections, const std::optional<scan::FileIdentity>& scanned_as);
  Result<void> reserve_id();
  Result<void> write_content();
  Result<void> write_record_file();
  Result<void> verify() const;
  Result<std::string> take_original();
  Result<void> remove_original(const std::string& aside);
};

Result<void> Vault::Put::read(const fs::path& file, std::optional<std::string_view> scanned_sha256,
                              std::span<const scan::Detection> detections,
                              const std::optional<scan::FileIdentity>& scanned_as) {
  // Everything happens through one descriptor of the file's folder: the file is looked at,
  // read and removed there, so a folder of the path swapped for a link meanwhile can never
  // make the move take another file. Links on the way are followed only when they are ours
  // or root's.
  auto leaf_found = leaf_name(file);
  if (!leaf_found) return not_regular();
  leaf = std::move(*leaf_found);
  auto trusted = util::open_trusted_folder(folder_of(file));
  if (!trusted) return reading(std::move(trusted.error()));
  folder = std::move(*trusted);
  const int at = folder.fd.get();

  // Look without following a link, then read through a descriptor that cannot follow one
  // either, and make sure it is still the file we looked at.
  struct stat seen {};
  if (::fstatat(at, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return reading(os_error(errno));
  if (!S_ISREG(seen.st_mode)) return not_regular();
  auto in = util::open_looked_at(at, leaf, opened, {.seen = &seen});
  if (!in) return in.error().message() == util::kNotARegularFile ? not_regular() : reading(std::move(in.error()));
  if (scanned_as && (opened.st_dev != scanned_as->device || opened.st_ino != scanned_as->inode)) return changed();
  bytes.reserve(static_cast<size_t>(opened.st_size));
  if (int err = util::read_fd(in->get(), bytes)) return reading(os_error(err));
  in->reset();

  item.sha256 = util::sha256_hex(bytes);
  // Only the bytes that were detected are moved: a file replaced since the scan stays.
  if (scanned_sha256 && *scanned_sha256 != item.sha256) return changed();
  item.size = bytes.size();
  item.quarantined_unix = util::unix_now();
  item.original_path = folder.path / leaf;
  item.detections.assign(detections.begin(), detections.end());
  item.mode = static_cast<uint32_t>(opened.st_mode & 07777);
  item.owner = opened.st_uid;
  item.group = opened.st_gid;
  return {};
}

Result<void> Vault::Put::reserve_id() {
  vault_dir.reset(::open(vault.dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!vault_dir) return writing(os_error(errno));
  // Reserve an id nobody holds: the content file is created exclusively, and a left-over
  // record of the same name (its content lost) is never overwritten.
  const std::string base_id = fmt::format("{}-{}", item.quarantined_unix, item.sha256.substr(0, 12));
  for (int n = 1;; ++n) {
    item.id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
    QUORLITH_ASSIGN_OR_RETURN(auto p, vault.paths(item.id));
    out.reset(::open(p.first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      if (errno == EEXIST && n < kMaxClashes) continue;
      return writing(os_error(errno));
    }
    written.content = p.first;
    written.record = p.second;
    written.moving = vault.dir_ / (item.id + std::string(kMovingExt));
    written.content_made = true;
    written.held.reset(::dup(out.get()));
    if (written.held) lock_file(written.held.get(), LOCK_EX | LOCK_NB);
    // A left-over record, or the mark of a deleted item whose taken original is not settled yet.
    struct stat other {};
    if (::lstat(p.second.c_str(), &other) == 0 || ::lstat(written.moving.c_str(), &other) == 0) {
      out.reset();
      ::unlink(p.first.c_str());
      written.content_made = false;
      written.held.reset();
      if (n < kMaxClashes) continue;
      return writing(os_error(EEXIST));
    }
    if (errno != ENOENT) return writing(os_error(errno));
    break;
  }
  QUORLITH_ASSIGN_OR_RETURN(record, write_record(item));
  // The mark holds the record, so it can still be settled once the item is deleted.
  if (auto marked = write_mark(written.moving, record); !marked) return writing(std::move(marked.error()));
  written.moving_made = true;
  return {};
}

Result<void> Vault::Put::write_content() {
  keystream(item.id, bytes);
  if (int err = util::write_all(out.get(), bytes)) return writing(os_error(err));
  if (::fsync(out.get()) != 0) return writing(os_error(errno));
  ::fchmod(out.get(), 0600);
  if (::close(out.release()) != 0) return writing(os_error(errno));
  return {};
}

Result<void> Vault::Put::write_record_file() {
  // Complete or not there at all, even after a crash.
  if (int err = util::create_complete(vault_dir.get(), written.record.filename().native(), record, 0666))
    return writing(os_error(err));
  written.record_made = true;
  return {};
}

Result<void> Vault::Put::verify() const {
  // Read both files back by name: what counts is what the vault now holds.
  auto back = read_vault_file(written.content);
  if (!back) return checking(std::move(back.error()));
  keystream(item.id, *back);
  if (util::sha256_hex(*back) != item.sha256) return unverified();
  auto record_back = read_vault_file(written.record);
  if (!record_back) return checking(std::move(record_back.error()));
  if (*record_back != record || !read_record(*record_back)) return unverified();
  return {};
}

// Remove the original only if it is still the file whose bytes the vault holds: a file
// replaced or rewritten meanwhile would otherwise be lost. It is taken away from its name
// first and checked there, so a file saved over the name after the check keeps the name.
Result<std::string> Vault::Put::take_original() {
  auto aside = take_aside(folder.fd.get(), leaf, item, written.moving);
  if (!aside) {
    if (aside.error().mark_failed) return writing(std::move(*aside.error().mark_failed));
    return not_removed(aside.error().err);
  }
  return std::move(*aside);
}

Result<void> Vault::Put::remove_original(const std::string& aside) {
  const int at = folder.fd.get();
  struct stat taken {};
  if (::fstatat(at, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(taken, opened) ||
      taken.st_size != opened.st_size || taken.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      taken.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || static_cast<uint64_t>(taken.st_size) != item.size) {
    // Put back without replacing what may have taken the name since.
    if (util::rename_no_replace(at, aside, leaf) != 0)
      return fail("{} changed since it was scanned; it is kept as {}", name, util::path_text(folder.path / aside));
    return changed();
  }
  if (::unlinkat(at, aside.c_str(), 0) != 0) {
    const int err = errno;
    (void)util::rename_no_replace(at, aside, leaf);
    return not_removed(err);
  }
  written.keep = true;
  ::unlink(written.moving.c_str());
  return {};
}

Result<Item> Vault::put(const fs::path& file, std::optional<std::string_view> scanned_sha256,
                        std::span<const scan::Detection> detections, const PutObserver& observe,
                        std::optional<scan::FileIdentity> scanned_as) const {
  Put put{.vault = *this, .observe = observe, .name = util::path_text(file)};
  QUORLITH_TRY(put.read(file, scanned_sha256, detections, scanned_as));
  put.step(PutStep::Read);
  QUORLITH_TRY(put.reserve_id());
  put.step(PutStep::ContentCreated);
  QUORLITH_TRY(put.write_content());
  put.step(PutStep::ContentWritten);
  QUORLITH_TRY(put.write_record_file());
  put.step(PutStep::RecordWritten);
  QUORLITH_TRY(put.verify());
  put.step(PutStep::Verified);
  QUORLITH_ASSIGN_OR_RETURN(const std::string aside, put.take_original());
  put.step(PutStep::Taken);
  QUORLITH_TRY(put.remove_original(aside));
  put.step(PutStep::Removed);
  return std::move(put.item);
}

Result<std::vector<Item>> Vault::list() const {
  QUORLITH_ASSIGN_OR_RETURN(auto names, util::list_names(dir_));
  std::vector<Item> items;
  for (const auto& entry : names) {
    if (!is_record_name(entry)) continue;
    QUORLITH_ASSIGN_OR_RETURN(auto bytes, read_vault_file(dir_ / entry));
    if (auto item = read_record(bytes)) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  return items;
}

std::string taken_pass_another(std::string_view target) {
  return fmt::format("{} already exists; restore with --to <other path>", target);
}

Result<fs::path> Vault::restore(std::string_view id, const std::optional<fs::path>& target, TakenMessage taken) const {
  QUORLITH_ASSIGN_OR_RETURN(auto claimed, claim(id));
  const Item& item = claimed.item;
  const fs::path to = target ? *target : item.original_path;
  auto exists = [&] { return fail(Error(taken(util::path_text(to)))); };
  const auto leaf = leaf_name(to);
  if (!leaf) return exists();
  // The target's folders are reached under the same link rule as a put's; missing ones are
  // made only once the item is known to be whole.
  auto folder = util::open_trusted_folder(folder_of(to));
  // Anything at the name counts, a dangling link too: a restore never writes through one.
  struct stat there {};
  if (folder && ::fstatat(folder->fd.get(), leaf->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return exists();

  QUORLITH_ASSIGN_OR_RETURN(auto bytes, read_vault_file(claimed.content));
  keystream(id, bytes);
  if (util::sha256_hex(bytes) != item.sha256)
    return fail("vault item {} is damaged (SHA-256 mismatch); not restored", id);

  if (!folder) folder = util::open_trusted_folder(folder_of(to), true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Where files cannot be made unnamed, a restore of this item killed midway left its own
  // temporary file; nothing else beside the target is ours to remove.
  const std::string prefix = restore_prefix(id);
  util::remove_random_names(folder->fd.get(), prefix);
  const mode_t create_mode = item.mode ? 0600 : 0666;
  if (int err = util::create_complete(
          folder->fd.get(), *leaf, bytes, create_mode, [&](int fd) { give_back(fd, item); }, util::random_name(prefix)))
    return err == EEXIST ? exists() : io_error(err);

  // Record first: a record whose content is gone would be listed as an item that cannot be restored.
  if (::unlink(claimed.record_path.c_str()) != 0) return io_error(errno);
  if (::unlink(claimed.content.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return to;
}

Result<Item> Vault::remove(std::string_view id) const {
  QUORLITH_ASSIGN_OR_RETURN(auto claimed, claim(id));
  // A record whose content is already gone must still be deletable.
  if (::unlink(claimed.content.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  if (::unlink(claimed.record_path.c_str()) != 0) return io_error(errno);
  return std::move(claimed.item);
}

}  // namespace quorlith::quarantine
