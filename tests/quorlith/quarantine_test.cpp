#include "quorlith/vault/quarantine.h"

#include <atomic>
#include <random>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "support/support.h"

namespace quorlith::quarantine {

std::string step_name(PutStep step) {
  static const char* const names[] = {"Read",     "ContentCreated", "ContentWritten", "RecordWritten",
                                      "Verified", "Taken",          "Removed"};
  return names[static_cast<int>(step)];
}
void PrintTo(PutStep step, std::ostream* os) { *os << step_name(step); }

namespace {

namespace fs = std::filesystem;
using scan::Detection;
using scan::Engine;
using test::write;
using testing::HasSubstr;
using util::Json;

const std::vector<Detection> kFound = {
    {Engine::Clamav, "Win.Test.EICAR_HDB-1", "ClamAV main.hdb"},
    {Engine::Yara, "Rule_X", "yara f0_x \xC2\xB7 author: Ann"},
};

std::string slurp(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) throw std::runtime_error(bytes.error().chain());
  return *bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string scrambled(std::string bytes, std::string_view id) {
  keystream(id, {bytes.data(), bytes.size()});
  return bytes;
}

// A put as a scan makes it: with the digest of the bytes at the path now (none for what is
// not a regular file, which a scan would not have read).
Result<Item> put_scanned(const Vault& vault, const fs::path& file, std::span<const Detection> detections,
                         const PutObserver& observe = nullptr) {
  std::optional<std::string> sha;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) sha = util::sha256_hex(slurp(file));
  return vault.put(file, sha, detections, observe);
}

struct Fixture {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path files = tmp.path() / "files";
  Vault vault = *Vault::open(home);
  Fixture() { quorlith::test::make_dirs(files); }
};

// The user "nobody", who owns the links another user could plant; none: the test is skipped.
const passwd* other_user() {
  const passwd* nobody = ::getpwnam("nobody");
  return nobody && nobody->pw_uid != ::geteuid() && ::geteuid() == 0 ? nobody : nullptr;
}

// A link at `at` to `to`, owned by `owner` (none: by us).
void plant_link(const fs::path& to, const fs::path& at, const passwd* owner) {
  fs::create_symlink(to, at);
  if (owner) ASSERT_EQ(::lchown(at.c_str(), owner->pw_uid, owner->pw_gid), 0);
}

// --- the scrambler ----------------------------------------------------------------------

TEST(Keystream, BlocksChainAndUndoThemselves) {
  std::string zeros32(32, '\0'), zeros33(33, '\0');
  keystream("1700000000-abcdefabcdef", {zeros32.data(), 32});
  keystream("1700000000-abcdefabcdef", {zeros33.data(), 33});
  // Over zeros the output is the key stream itself: block 0, then the SHA-256 of block 0.
  EXPECT_EQ(zeros33.substr(0, 32), zeros32);
  util::Digest next(util::DigestKind::Sha256);
  next.update(zeros32);
  EXPECT_EQ(zeros33[32], next.finish()[0]);
  // Block 0 is the digest of the format's fixed label and the id: existing vaults depend on it.
  EXPECT_EQ(util::to_hex(zeros32), util::sha256_hex("quorlith-vault1"
                                                    "1700000000-abcdefabcdef"));

  std::string data = random_bytes(1000, 1);
  std::string once = scrambled(data, "a-1");
  EXPECT_NE(once, data);
  EXPECT_EQ(scrambled(once, "a-1"), data);
  EXPECT_NE(scrambled(once, "a-2"), data);

  std::string empty;
  keystream("a-1", {empty.data(), 0});
  EXPECT_TRUE(empty.empty());
}

// --- put, list, restore, delete ---------------------------------------------------------

struct RoundTrip {
  std::string label;
  std::string name;
  std::string bytes;
  mode_t mode;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.label; }

class VaultRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(VaultRoundTrip, PutListRestoreDelete) {
  const auto& c = GetParam();
  Fixture f;
  fs::path original = write(f.files / c.name, c.bytes);
  ASSERT_EQ(::chmod(original.c_str(), c.mode), 0);

  auto item = put_scanned(f.vault, original, kFound);
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_FALSE(exists_here(original));
  std::string sha = util::sha256_hex(c.bytes);
  EXPECT_EQ(item->id, fmt::format("{}-{}", item->quarantined_unix, sha.substr(0, 12)));
  EXPECT_EQ(item->original_path, fs::canonical(f.files) / c.name);
  EXPECT_EQ(item->sha256, sha);
  EXPECT_EQ(item->size, c.bytes.size());
  EXPECT_EQ(item->detections, kFound);
  EXPECT_EQ(item->mode, c.mode);

  // Private folder and content; the content is the scrambled bytes, never the original.
  auto [content, record] = *f.vault.paths(item->id);
  EXPECT_EQ(f.vault.dir(), f.home / "quarantine");
  EXPECT_EQ(mode_of(f.vault.dir()), 0700u);
  EXPECT_EQ(mode_of(content), 0600u);
  std::string stored = slurp(content);
  EXPECT_EQ(stored.size(), c.bytes.size());
  EXPECT_EQ(stored, scrambled(c.bytes, item->id));
  if (c.bytes.size() >= 16) {  // a shorter key stream may hold zero bytes by chance
    EXPECT_NE(stored, c.bytes);
  }
  EXPECT_EQ(entries(f.vault.dir()), (std::vector<std::string>{item->id + ".json", item->id + ".vault"}));

  auto listed = f.vault.list();
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *item);

  auto restored = f.vault.restore(item->id);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(*restored, item->original_path);
  EXPECT_EQ(slurp(original), c.bytes);
  EXPECT_EQ(mode_of(original), c.mode);
  EXPECT_TRUE(entries(f.vault.dir()).empty());

  // And once more, deleted for good this time.
  auto again = put_scanned(f.vault, original, {});
  ASSERT_TRUE(again) << again.error().chain();
  auto removed = f.vault.remove(again->id);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, *again);
  EXPECT_TRUE(entries(f.vault.dir()).empty());
  EXPECT_FALSE(exists_here(original));
}

INSTANTIATE_TEST_SUITE_P(Files, VaultRoundTrip,
                         testing::Values(RoundTrip{"Empty", "empty", "", 0644}, RoundTrip{"OneByte", "one", "x", 0600},
                                         RoundTrip{"FewMegabytes", "big.bin", random_bytes(3 << 20, 7), 0644},
                                         RoundTrip{"Script", "run.sh", "#!/bin/sh\necho hi\n", 0755},
                                         RoundTrip{"Spaces", "my report (final).pdf", "%PDF-1.4 x", 0640},
                                         RoundTrip{"SetGid", "tool", "ELF", 02750}),
                         [](const auto& info) { return info.param.label; });

TEST(Vault, EmptyFileHasTheDigestOfNothing) {
  Fixture f;
  auto item = put_scanned(f.vault, write(f.files / "e", ""), {});
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_THAT(item->id, testing::EndsWith("-e3b0c44298fc"));
  EXPECT_EQ(fs::file_size(f.vault.paths(item->id)->first), 0u);
}

TEST(Vault, OpenMakesThePrivateFolderEveryTime) {
  test::TempDir tmp;
  fs::path home = tmp.path() / "a" / "b";
  auto vault = Vault::open(home);
  ASSERT_TRUE(vault) << vault.error().chain();
  EXPECT_EQ(mode_of(home / "quarantine"), 0700u);
  ASSERT_EQ(::chmod((home / "quarantine").c_str(), 0755), 0);
  ASSERT_TRUE(Vault::open(home));
  EXPECT_EQ(mode_of(home / "quarantine"), 0700u);

  write(tmp.path() / "file", "x");
  EXPECT_FALSE(Vault::open(tmp.path() / "file"));
}

TEST(Vault, RecordKeepsItsKeyOrderAndLayout) {
  Fixture f;
  auto item = put_scanned(f.vault, write(f.files / "a", "abc"), kFound);
  ASSERT_TRUE(item) << item.error().chain();
  std::string text = slurp(f.vault.paths(item->id)->second);
  auto json = util::parse_json(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_path", "sha256", "size", "detections", "quarantined_unix",
                                            "mode", "owner", "group"}));
  EXPECT_EQ((*json)["mode"], 0644);
  EXPECT_EQ((*json)["owner"], ::geteuid());
  EXPECT_EQ((*json)["group"], ::getegid());
  EXPECT_EQ((*json)["detections"][1]["detail"], "yara f0_x \xC2\xB7 author: Ann");

  Item plain{"1700000000-ba7816bf8f01", "/data/a b", std::string(64, 'f'), 3, {}, 1700000000, std::nullopt, {}, {}};
  EXPECT_EQ(*write_record(plain),
            "{\n"
            "  \"id\": \"1700000000-ba7816bf8f01\",\n"
            "  \"original_path\": \"/data/a b\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'f') +
                "\",\n"
                "  \"size\": 3,\n"
                "  \"detections\": [],\n"
                "  \"quarantined_unix\": 1700000000,\n"
                "  \"mode\": null,\n"
                "  \"owner\": null,\n"
                "  \"group\": null\n"
                "}");
  plain.detections = {kFound[0]};
  plain.mode = 0755;
  plain.owner = 1000;
  plain.group = 100;
  EXPECT_THAT(*write_record(plain), HasSubstr("  \"detections\": [\n    {\n      \"engine\": \"clamav\",\n"));
  EXPECT_THAT(*write_record(plain), testing::EndsWith("\"mode\": 493,\n  \"owner\": 1000,\n  \"group\": 100\n}"));
  EXPECT_EQ(*read_record(*write_record(plain)), plain);
}

TEST(Vault, RecordReader) {
  const std::string head = R"({"id":"1-a","original_path":"/x","sha256":"00","size":1,"detections":[],)";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  const Case cases[] = {
      {head + R"("quarantined_unix":5})", std::nullopt},
      {head + R"("quarantined_unix":5,"mode":null})", std::nullopt},
      {head + R"("quarantined_unix":5,"mode":420,"later":[1]}  )"
              "\n",
       std::nullopt},
      {head + R"("quarantined_unix":5,"mode":420,"owner":0,"group":null})", std::nullopt},
      {head + R"("quarantined_unix":5,"owner":-1})", "invalid value: integer `-1`"},
      {R"({"id":"1-a","original_path":"/x","size":1,"detections":[],"quarantined_unix":5})", "missing field `sha256`"},
      {head + R"("quarantined_unix":5,"size":2})", "duplicate field `size`"},
      {head + R"("quarantined_unix":-1})", "invalid value: integer `-1`"},
      {head + R"("quarantined_unix":5,"mode":"644"})", "invalid type"},
      {head + R"("quarantined_unix":5} x)", ""},
  };
  for (const auto& c : cases) {
    auto item = read_record(c.text);
    if (!c.error) {
      ASSERT_TRUE(item) << c.text << ": " << item.error().chain();
      EXPECT_EQ(item->quarantined_unix, 5u);
      bool has_mode = c.text.find("420") != std::string::npos;
      EXPECT_EQ(item->mode, has_mode ? std::optional<uint32_t>(420) : std::nullopt);
    } else {
      ASSERT_FALSE(item) << c.text;
      EXPECT_THAT(item.error().chain(), HasSubstr(*c.error)) << c.text;
    }
  }
}

// A name that is not UTF-8 (Latin-1 here) goes into the vault and comes back byte for byte:
// the record shows it as text and keeps its bytes beside it.
TEST(Vault, NonUtf8NameRoundTripsThroughTheVault) {
  Fixture f;
  fs::path original = write(f.files / "caf\xE9.exe", "MZ payload");
  auto item = put_scanned(f.vault, original, kFound);
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_FALSE(exists_here(original));
  auto json = util::parse_json(slurp(f.vault.paths(item->id)->second));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["original_path"], (f.files.string() + "/caf\xEF\xBF\xBD.exe"));
  EXPECT_EQ((*json)["original_path_bytes"], util::to_hex(original.native()));
  ASSERT_EQ(f.vault.list()->size(), 1u);
  EXPECT_EQ(f.vault.list()->front().original_path, original);
  auto restored = f.vault.restore(item->id);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(*restored, original);
  EXPECT_EQ(slurp(original), "MZ payload");
  EXPECT_EQ(mode_of(original), 0644u);
  EXPECT_TRUE(entries(f.vault.dir()).empty());
  // The bytes must be hex, or the record is not read.
  auto bad = read_record(R"({"id":"1-a","original_path":"/x","original_path_bytes":"2F5","sha256":"00","size":1,)"
                         R"("detections":[],"quarantined_unix":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "original_path_bytes is not lower-case hex");
}

TEST(Vault, OriginalPathIsCanonical) {
  Fixture f;
  quorlith::test::make_dirs(f.files / "real");
  fs::create_directory_symlink(f.files / "real", f.files / "via");
  write(f.files / "real" / "x", "x");
  auto item = put_scanned(f.vault, f.files / "via" / ".." / "via" / "x", {});
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_EQ(item->original_path, fs::canonical(f.files) / "real" / "x");
}

// --- ids are never shared -----------------------------------------------------------------

TEST(Vault, IdenticalFilesInOneSecondGetTwoItems) {
  // Retried, each time in a new vault, in case the two puts straddle a second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Fixture f;
    auto a = put_scanned(f.vault, write(f.files / "a", "same bytes"), std::vector{kFound[0]});
    auto b = put_scanned(f.vault, write(f.files / "b", "same bytes"), std::vector{kFound[1]});
    ASSERT_TRUE(a && b);
    if (a->quarantined_unix != b->quarantined_unix) continue;
    EXPECT_EQ(b->id, a->id + "-2");
    auto listed = *f.vault.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], *a);
    EXPECT_EQ(listed[1], *b);
    ASSERT_TRUE(f.vault.restore(a->id));
    ASSERT_TRUE(f.vault.restore(b->id));
    EXPECT_EQ(slurp(f.files / "a"), "same bytes");
    EXPECT_EQ(slurp(f.files / "b"), "same bytes");
    return;
  }
  FAIL() << "no two puts within one second";
}

TEST(Vault, LeftOverRecordIsNeverOverwritten) {
  Fixture f;
  std::string prefix = util::sha256_hex("dup").substr(0, 12);
  uint64_t now = util::unix_now();
  // Records whose content was lost, for every second the put below may take.
  for (int s = 0; s < 30; ++s) {
    std::string id = fmt::format("{}-{}", now + s, prefix);
    write(f.vault.dir() / (id + ".json"), "{\"id\":\"" + id + "\"}");
  }
  auto item = put_scanned(f.vault, write(f.files / "d", "dup"), {});
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_THAT(item->id, testing::EndsWith(prefix + "-2"));
  std::string base = item->id.substr(0, item->id.size() - 2);
  EXPECT_EQ(slurp(f.vault.dir() / (base + ".json")), "{\"id\":\"" + base + "\"}");
  EXPECT_FALSE(exists_here(f.vault.dir() / (base + ".vault")));
}

TEST(Vault, TwoThreadsPuttingOneFileLoseNothing) {
  Fixture f;
  for (int round = 0; round < 25; ++round) {
    std::string bytes = random_bytes(64 << 10, round);
    fs::path original = write(f.files / "racer.exe", bytes);
    std::atomic<bool> go{false};
    Result<Item> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        while (!go) std::this_thread::yield();
        results[t] = put_scanned(f.vault, original, kFound);
      });
    go = true;
    for (auto& t : threads) t.join();

    int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(won, 1) << "round " << round;
    const Result<Item>& lost = results[0] ? results[1] : results[0];
    EXPECT_THAT(lost.error().chain(), testing::AnyOf(HasSubstr("nothing quarantined"), HasSubstr("reading ")));
    EXPECT_FALSE(exists_here(original));
    auto listed = *f.vault.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(entries(f.vault.dir()).size(), 2u);  // no stray file of the loser
    ASSERT_TRUE(f.vault.restore(listed[0].id));
    EXPECT_EQ(slurp(original), bytes);
    fs::remove(original);
  }
}

// --- refusals -----------------------------------------------------------------------------

TEST(Vault, RefusesIdsThatCouldLeaveTheFolder) {
  Fixture f;
  for (std::string id : {"a/b", "..", "../x", "a.json", "a b", "", "1700000000-abc\n", "é"}) {
    std::string want = "not a quarantine id: " + id;
    EXPECT_EQ(f.vault.paths(id).error().chain(), want);
    EXPECT_EQ(f.vault.get(id).error().chain(), want);
    EXPECT_EQ(f.vault.restore(id).error().chain(), want);
    EXPECT_EQ(f.vault.remove(id).error().chain(), want);
  }
  EXPECT_TRUE(f.vault.paths("ABC-xyz-09"));
}

TEST(Vault, UnknownItem) {
  Fixture f;
  auto r = f.vault.restore("1700000000-aaaaaaaaaaaa");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages().front(), "no quarantined item 1700000000-aaaaaaaaaaaa");
  EXPECT_EQ(r.error().chain(), "no quarantined item 1700000000-aaaaaaaaaaaa: No such file or directory");
  EXPECT_EQ(f.vault.remove("1700000000-aaaaaaaaaaaa").error().chain(), r.error().chain());
}

TEST(Vault, DamagedItemIsNotRestored) {
  Fixture f;
  fs::path original = write(f.files / "a", random_bytes(100, 3));
  auto item = *put_scanned(f.vault, original, kFound);
  fs::path content = f.vault.paths(item.id)->first;
  std::string bytes = slurp(content);
  bytes[40] ^= 0x01;
  write(content, bytes);

  auto r = f.vault.restore(item.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), fmt::format("vault item {} is damaged (SHA-256 mismatch); not restored", item.id));
  EXPECT_TRUE(entries(f.files).empty());
  ASSERT_EQ(f.vault.list()->size(), 1u);
}

TEST(Vault, RestoreNeverOverwritesOrFollowsALink) {
  Fixture f;
  fs::path original = write(f.files / "a", "payload");
  auto item = *put_scanned(f.vault, original, kFound);

  write(original, "");  // an empty file counts too
  auto r = f.vault.restore(item.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), original.string() + " already exists; restore with --to <other path>");
  EXPECT_EQ(slurp(original), "");

  fs::path link = f.files / "link";
  fs::path pointee = f.files / "pointee";
  fs::create_symlink(pointee, link);
  r = f.vault.restore(item.id, link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), link.string() + " already exists; restore with --to <other path>");
  // A caller that cannot pass another target words the refusal its own way.
  r = f.vault.restore(
      item.id, link, +[](std::string_view at) { return fmt::format("{} is taken", at); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), link.string() + " is taken");
  EXPECT_FALSE(exists_here(pointee));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(entries(f.files), (std::vector<std::string>{"a", "link"}));
  EXPECT_EQ(f.vault.list()->size(), 1u);

  // Elsewhere, with folders that do not exist yet.
  fs::path elsewhere = f.tmp.path() / "new" / "deeper" / "a";
  auto ok = f.vault.restore(item.id, elsewhere);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(*ok, elsewhere);
  EXPECT_EQ(slurp(elsewhere), "payload");
  EXPECT_TRUE(f.vault.list()->empty());
}

// A file that takes the name while the restore is writing is never replaced, and the refused
// restore leaves nothing of its own beside it. A watcher plants the file as soon as the
// restore makes the target's folder; whichever wins, the outcome must be whole.
// A restore killed midway where files cannot be made unnamed leaves
// ".quorlith-restore-{id}-{random}" beside its target: the next restore of that item removes
// it. Nothing else beside the target goes, however it is named: a user's files named like
// another program's temporary files, another item's leftover, one another user planted.
TEST(Vault, RestoreRemovesOnlyItsOwnTemporaryFileOfACutRestore) {
  Fixture f;
  auto item = put_scanned(f.vault, write(f.files / "a.exe", "MZ payload"), kFound);
  ASSERT_TRUE(item) << item.error().chain();
  auto other = put_scanned(f.vault, write(f.files / "b.exe", "MZ other"), kFound);
  ASSERT_TRUE(other) << other.error().chain();
  const std::string hex(32, 'c');
  const fs::path cut = write(f.files / fmt::format(".quorlith-restore-{}-{}", item->id, hex), "MZ pay");
  std::vector<fs::path> kept = {
      write(f.files / "a.exe.tmp-999999-1", "the user's"),
      write(f.files / "a.exe.tmp-4000000-12", "the user's too"),
      write(f.files / fmt::format("a.exe.tmp-{}-1", test::gone_pid()), "named like an old temporary file"),
      write(f.files / fmt::format(".quorlith-restore-{}-{}", other->id, hex), "another item's"),
      write(f.files / fmt::format(".quorlith-restore-{}-{}x", item->id, hex), "not a name we make"),
  };
  if (const passwd* nobody = other_user()) {
    kept.push_back(write(f.files / fmt::format(".quorlith-restore-{}-{}", item->id, std::string(32, 'd')), "theirs"));
    ASSERT_EQ(::chown(kept.back().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_TRUE(f.vault.restore(item->id));
  EXPECT_EQ(slurp(f.files / "a.exe"), "MZ payload");
  EXPECT_FALSE(exists_here(cut));
  for (const auto& path : kept) EXPECT_TRUE(exists_here(path)) << path;
}

// The name a put takes the original away to cannot be computed ahead: names planted beside
// the file for every second around the put (as the id is made) never stop it, and stay.
TEST(Vault, AsideNamesPlantedAheadDoNotStopThePut) {
  Fixture f;
  const std::string bytes = "MZ planted ahead";
  const fs::path original = write(f.files / "a.exe", bytes);
  const std::string prefix = util::sha256_hex(bytes).substr(0, 12);
  std::vector<fs::path> planted;
  const uint64_t now = util::unix_now();
  for (uint64_t t = now - 2; t <= now + 30; ++t)
    for (const std::string clash : {"", "-2", "-3"})
      planted.push_back(write(f.files / fmt::format(".quorlith-moving-{}-{}{}", t, prefix, clash), "planted"));
  auto item = put_scanned(f.vault, original, kFound);
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_FALSE(exists_here(original));
  for (const auto& path : planted) EXPECT_EQ(slurp(path), "planted") << path;
  EXPECT_EQ(entries(f.files).size(), planted.size());
}

TEST(Vault, RestoreNeverReplacesAFileThatAppearsMeanwhile) {
  Fixture f;
  const std::string bytes = random_bytes(4 << 20, 5);
  bool raced = false;
  for (int round = 0; round < 20 && !raced; ++round) {
    auto item = put_scanned(f.vault, write(f.files / "a", bytes), kFound);
    ASSERT_TRUE(item) << item.error().chain();
    const fs::path folder = f.tmp.path() / fmt::format("new{}", round);
    const fs::path target = folder / "a";
    util::Fd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), f.tmp.path().c_str(), IN_CREATE), 0);
    bool planted = false;
    std::thread planter([&] {
      char event[4096];
      if (::read(watch.get(), event, sizeof event) <= 0) return;
      util::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      planted = fd && util::write_all(fd.get(), "mine") == 0;
    });
    auto r = f.vault.restore(item->id, target);
    write(f.tmp.path() / fmt::format("wake{}", round), "");  // the watcher's event if the restore made none
    planter.join();
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a"}));
    if (planted) {
      raced = true;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), target.string() + " already exists; restore with --to <other path>");
      EXPECT_EQ(slurp(target), "mine");
      ASSERT_TRUE(f.vault.restore(item->id, f.files / "a"));
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(slurp(target), bytes);
      fs::rename(target, f.files / "a");
    }
    EXPECT_EQ(slurp(f.files / "a"), bytes);
    fs::remove(f.files / "a");
    EXPECT_TRUE(f.vault.list()->empty());
  }
  if (!raced) GTEST_SKIP() << "the restore always finished before the planted file";
}

TEST(Vault, PutRefusesWhatIsNotARegularFile) {
  Fixture f;
  fs::path target = write(f.files / "target", "x");
  fs::create_symlink(target, f.files / "link");
  quorlith::test::make_dirs(f.files / "folder");
  ASSERT_EQ(::mkfifo((f.files / "fifo").c_str(), 0644), 0);
  for (const char* name : {"link", "folder", "fifo"}) {
    auto r = put_scanned(f.vault, f.files / name, kFound);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().chain(), (f.files / name).string() + " is not a regular file");
    EXPECT_TRUE(exists_here(f.files / name));
  }
  EXPECT_EQ(slurp(target), "x");
  EXPECT_TRUE(entries(f.vault.dir()).empty());

  auto missing = put_scanned(f.vault, f.files / "missing", kFound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "reading " + (f.files / "missing").string() + ": No such file or directory");
}

TEST(Vault, FileChangedDuringThePutIsNotRemoved) {
  Fixture f;
  fs::path original = write(f.files / "a", "first");
  for (bool replace : {false, true}) {
    auto r = put_scanned(f.vault, original, kFound, [&](PutStep s) {
      if (s != PutStep::Verified) return;
      if (replace) {
        write(f.files / "new", "second");
        fs::rename(f.files / "new", original);
      } else {
        write(original, "first, then more");
      }
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), original.string() + " changed since it was scanned");
    EXPECT_TRUE(exists_here(original));
    EXPECT_TRUE(entries(f.vault.dir()).empty());
  }
}

// The file is taken away from its name before its last check: a file saved over the name just
// before that is put back untouched, one saved just after survives beside the finished move.
TEST(Vault, FileSavedOverTheNameAtTheLastMomentSurvives) {
  struct Case {
    PutStep when;
    bool moved;
  };
  for (const Case c : {Case{PutStep::Verified, false}, Case{PutStep::Taken, true}}) {
    SCOPED_TRACE(step_name(c.when));
    Fixture f;
    const fs::path original = write(f.files / "a.exe", "MZ detected");
    auto r = put_scanned(f.vault, original, kFound, [&](PutStep s) {
      if (s != c.when) return;
      write(f.files / "a.exe.new", "MZ saved by the user");
      fs::rename(f.files / "a.exe.new", original);
    });
    EXPECT_EQ(slurp(original), "MZ saved by the user");
    EXPECT_EQ(entries(f.files), std::vector<std::string>{"a.exe"});
    if (c.moved) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(f.vault.list()->size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), original.string() + " changed since it was scanned");
      EXPECT_TRUE(entries(f.vault.dir()).empty());
    }
  }
}

// Only the bytes the scan saw are moved: a clean file that took the detected one's name since
// the scan (or the file rewritten in place) stays where it is, and so does the detected one.
TEST(Vault, FileReplacedSinceTheScanIsRefused) {
  Fixture f;
  const fs::path original = f.files / "a.exe";
  const std::string detected = "MZ detected", clean = "MZ clean";
  const std::string seen = util::sha256_hex(detected);
  for (bool rewrite : {false, true}) {
    write(original, detected);
    if (rewrite) {
      write(original, clean);
    } else {
      fs::rename(original, f.files / "moved.exe");
      write(original, clean);
    }
    auto r = f.vault.put(original, seen, kFound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), original.string() + " changed since it was scanned");
    EXPECT_EQ(slurp(original), clean);
    if (!rewrite) EXPECT_EQ(slurp(f.files / "moved.exe"), detected);
    EXPECT_TRUE(entries(f.vault.dir()).empty());
  }
  write(original, detected);
  auto moved = f.vault.put(original, seen, kFound);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_FALSE(exists_here(original));
}

// A folder of the path reached through a link another user owns is never entered; the
// user's own links (and root's) are followed as before.
TEST(Vault, PutFollowsOnlyLinksOfItsUserOrRoot) {
  const passwd* nobody = other_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  Fixture f;
  const fs::path elsewhere = f.tmp.path() / "elsewhere";
  write(elsewhere / "a.exe", "MZ clean");
  plant_link(elsewhere, f.files / "planted", nobody);
  auto r = f.vault.put(f.files / "planted" / "a.exe", util::sha256_hex("MZ clean"), kFound);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "reading " + (f.files / "planted" / "a.exe").string() + ": " +
                                   (fs::canonical(f.files) / "planted").string() +
                                   " is a link owned by another user; not followed");
  EXPECT_EQ(slurp(elsewhere / "a.exe"), "MZ clean");
  EXPECT_TRUE(entries(f.vault.dir()).empty());

  plant_link(elsewhere, f.files / "mine", nullptr);
  auto ok = f.vault.put(f.files / "mine" / "a.exe", util::sha256_hex("MZ clean"), kFound);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->original_path, fs::canonical(elsewhere) / "a.exe");
  EXPECT_FALSE(exists_here(elsewhere / "a.exe"));
}

// The file is read and removed through one descriptor of its folder: a folder of the path
// swapped for a link between the read and the removal makes the move take the file it read,
// never the one the link now leads to.
TEST(Vault, FolderSwappedDuringThePutNeverCostsAnotherFile) {
  Fixture f;
  const fs::path docs = f.files / "docs";
  write(docs / "a.exe", "MZ detected");
  write(f.tmp.path() / "elsewhere" / "a.exe", "MZ detected");  // the same bytes, even
  auto r = f.vault.put(docs / "a.exe", util::sha256_hex("MZ detected"), kFound, [&](PutStep s) {
    if (s != PutStep::Verified) return;
    fs::rename(docs, f.files / "docs.moved");
    fs::create_directory_symlink(f.tmp.path() / "elsewhere", docs);
  });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->original_path, fs::canonical(f.files) / "docs" / "a.exe");
  EXPECT_FALSE(exists_here(f.files / "docs.moved" / "a.exe"));
  EXPECT_EQ(slurp(f.tmp.path() / "elsewhere" / "a.exe"), "MZ detected");
}

// Restore reaches the target's folders under the same rule: a link another user planted in
// a parent folder is refused and nothing is written where it leads; the user's own linked
// folder (a linked Downloads) works.
TEST(Vault, RestoreFollowsOnlyLinksOfItsUserOrRoot) {
  const passwd* nobody = other_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  Fixture f;
  const fs::path downloads = f.files / "Downloads";
  auto item = put_scanned(f.vault, write(downloads / "a.exe", "MZ payload"), kFound);
  ASSERT_TRUE(item) << item.error().chain();

  const fs::path elsewhere = f.tmp.path() / "elsewhere";
  quorlith::test::make_dirs(elsewhere);
  fs::remove(downloads);
  plant_link(elsewhere, downloads, nobody);
  auto r = f.vault.restore(item->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), downloads.string() + " is a link owned by another user; not followed");
  EXPECT_TRUE(entries(elsewhere).empty());
  EXPECT_EQ(f.vault.list()->size(), 1u);
  // Deeper too: the link higher up, folders below it missing.
  r = f.vault.restore(item->id, downloads / "new" / "a.exe");
  ASSERT_FALSE(r);
  EXPECT_TRUE(entries(elsewhere).empty());

  fs::remove(downloads);
  plant_link(elsewhere, downloads, nullptr);
  auto ok = f.vault.restore(item->id);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(slurp(elsewhere / "a.exe"), "MZ payload");
  EXPECT_TRUE(entries(f.vault.dir()).empty());
}

// A data home, a vault or a vault file that another user owns, or that others may write to, is
// refused before anything in it is used: an item planted there could restore a set-uid root
// shell into a folder only root may write to.
TEST(Vault, FoldersAndFilesOfAnotherUserAreRefused) {
  const passwd* nobody = other_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  const std::string id = "1700000000-aaaaaaaaaaaa", shell = "ELF shell";
  struct Case {
    std::string label;
    std::string spoiled;  // below the data home
    bool chown_it;        // else made writable by others
  };
  const Case cases[] = {
      {"home of another user", "", true},
      {"home writable by others", "", false},
      {"vault of another user", "quarantine", true},
      {"vault writable by others", "quarantine", false},
      {"record of another user", "quarantine/" + id + ".json", true},
      {"content of another user", "quarantine/" + id + ".vault", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir tmp;
    const fs::path home = tmp.path() / "home", root_only = tmp.path() / "root-only";
    quorlith::test::make_dirs(root_only);
    ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
    ASSERT_TRUE(Vault::open(home));
    Item planted{id, root_only / "sh", util::sha256_hex(shell), shell.size(), {}, 1700000000, 04755, 0, 0};
    write(home / "quarantine" / (id + ".json"), *write_record(planted));
    write(home / "quarantine" / (id + ".vault"), scrambled(shell, id));
    const fs::path spoiled = c.spoiled.empty() ? home : home / c.spoiled;
    if (c.chown_it)
      ASSERT_EQ(::chown(spoiled.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    else
      ASSERT_EQ(::chmod(spoiled.c_str(), 0777), 0);
    const std::string why =
        spoiled.string() + (c.chown_it ? " belongs to another user"
                                       : " is writable by group or others (chmod go-w " + spoiled.string() + ")");

    auto vault = Vault::open(home);
    if (vault) {
      auto restored = vault->restore(id);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().chain(), why);
    } else {
      EXPECT_EQ(vault.error().chain(), why);
    }
    EXPECT_FALSE(exists_here(root_only / "sh"));
  }
}

// As root, a restored file goes back to its owner and group; the set-id bits come back only
// on a file that belongs to its original owner, so a record that does not say who owned it
// (written before owners were kept) gets them dropped.
TEST(Vault, RestoreAsRootGivesTheFileBackToItsOwner) {
  const passwd* nobody = other_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  Fixture f;
  const fs::path original = write(f.files / "tool", "ELF setuid");
  ASSERT_EQ(::chown(original.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(original.c_str(), 06755), 0);
  auto item = put_scanned(f.vault, original, kFound);
  ASSERT_TRUE(item) << item.error().chain();
  EXPECT_EQ(item->owner, nobody->pw_uid);
  EXPECT_EQ(item->group, nobody->pw_gid);

  auto owned_by = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return std::pair{st.st_uid, st.st_gid};
  };
  ASSERT_TRUE(f.vault.restore(item->id));
  EXPECT_EQ(owned_by(original), std::pair(nobody->pw_uid, nobody->pw_gid));
  EXPECT_EQ(mode_of(original), 06755u);

  // The same item as an older record tells it: no owner, so no set-id bits for root's copy.
  item = put_scanned(f.vault, original, kFound);
  ASSERT_TRUE(item);
  Item old = *item;
  old.owner = old.group = std::nullopt;
  write(f.vault.paths(old.id)->second, *write_record(old));
  ASSERT_TRUE(f.vault.restore(old.id));
  EXPECT_EQ(owned_by(original), std::pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(mode_of(original), 0755u);
}

// Runs `body` in a child that is killed after `seconds`; true when it ended by itself.
template <class F>
bool ends_within(int seconds, F body);

// A record or content name that is not a regular file is refused at once: a FIFO named like
// a record never hangs the listing, a look-up, a restore or a delete.
TEST(Vault, FifoInThePlaceOfAFileIsRefusedAtOnce) {
  Fixture f;
  auto item = put_scanned(f.vault, write(f.files / "a", "abc"), kFound);
  ASSERT_TRUE(item);
  const std::string fifo_id = "1700000000-ffffffffffff";
  ASSERT_EQ(::mkfifo((f.vault.dir() / (fifo_id + ".json")).c_str(), 0600), 0);
  auto [content, record] = *f.vault.paths(item->id);
  ASSERT_TRUE(ends_within(30, [&] {
    auto listed = f.vault.list();
    if (listed || listed.error().chain() != (f.vault.dir() / (fifo_id + ".json")).string() + " is not a regular file")
      ::_exit(1);
    auto got = f.vault.get(fifo_id);
    if (got || got.error().messages().front() != "no quarantined item " + fifo_id) ::_exit(2);
    if (f.vault.restore(fifo_id) || f.vault.remove(fifo_id)) ::_exit(3);
    // And a FIFO in place of an item's content.
    fs::remove(content);
    if (::mkfifo(content.c_str(), 0600) != 0) ::_exit(4);
    auto restored = f.vault.restore(item->id, f.files / "back");
    if (restored || restored.error().chain() != content.string() + " is not a regular file") ::_exit(5);
  }));
  EXPECT_FALSE(exists_here(f.files / "back"));
}

// Left-overs of cuts are removed when the vault opens: content files without a record, and
// temporary files a day old. A put in progress keeps its content file (it holds it locked),
// and so does every complete item.
TEST(Vault, OpenRemovesLeftoversOfCutMoves) {
  Fixture f;
  auto item = put_scanned(f.vault, write(f.files / "kept", "kept"), kFound);
  ASSERT_TRUE(item);
  const fs::path dir = f.vault.dir();
  write(dir / "1700000000-aaaaaaaaaaaa.vault", "orphan");
  const fs::path old_temp = write(dir / "1700000000-bbbbbbbbbbbb.json.tmp-7-1", "{");
  const fs::path young_temp = write(dir / "1700000000-cccccccccccc.json.tmp-7-2", "{");
  write(dir / "notes.txt", "not ours to judge");
  const timespec two_days_ago[2] = {{static_cast<time_t>(util::unix_now() - 2 * 86400), 0},
                                    {static_cast<time_t>(util::unix_now() - 2 * 86400), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_temp.c_str(), two_days_ago, 0), 0);

  bool opened_meanwhile = false;
  auto during = put_scanned(f.vault, write(f.files / "moving", "moving"), kFound, [&](PutStep s) {
    if (s == PutStep::ContentWritten) opened_meanwhile = bool(Vault::open(f.home));
  });
  ASSERT_TRUE(opened_meanwhile);
  ASSERT_TRUE(during) << during.error().chain();
  ASSERT_TRUE(Vault::open(f.home));
  std::vector<std::string> want = {item->id + ".json",
                                   item->id + ".vault",
                                   during->id + ".json",
                                   during->id + ".vault",
                                   young_temp.filename().string(),
                                   "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir), want);
}

// A restore and a delete of one item at once: one succeeds, the other finds no such item,
// and a successful restore is never reported as a failure.
TEST(Vault, RestoreAndDeleteAtOnceEndWithOneSuccess) {
  Fixture f;
  const std::string bytes = random_bytes(1 << 20, 4);
  for (int round = 0; round < 30; ++round) {
    auto item = put_scanned(f.vault, write(f.files / "a", bytes), kFound);
    ASSERT_TRUE(item);
    std::atomic<bool> go{false};
    Result<fs::path> restored;
    Result<Item> deleted;
    std::thread restorer([&] {
      while (!go) std::this_thread::yield();
      restored = f.vault.restore(item->id);
    });
    std::thread deleter([&] {
      while (!go) std::this_thread::yield();
      deleted = f.vault.remove(item->id);
    });
    go = true;
    restorer.join();
    deleter.join();
    ASSERT_NE(bool(restored), bool(deleted)) << "round " << round;
    const std::string missing = "no quarantined item " + item->id + ": No such file or directory";
    if (restored) {
      EXPECT_EQ(deleted.error().chain(), missing);
      EXPECT_EQ(slurp(f.files / "a"), bytes);
      fs::remove(f.files / "a");
    } else {
      EXPECT_EQ(restored.error().chain(), missing);
      EXPECT_FALSE(exists_here(f.files / "a"));
    }
    EXPECT_TRUE(entries(f.vault.dir()).empty());
  }
}

// An item whose content file is gone is listed, cannot be restored, and can be deleted.
TEST(Vault, RecordWithoutContent) {
  Fixture f;
  auto item = *put_scanned(f.vault, write(f.files / "a", "abc"), {});
  fs::remove(f.vault.paths(item.id)->first);
  EXPECT_EQ(f.vault.list()->size(), 1u);
  auto r = f.vault.restore(item.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "No such file or directory");
  EXPECT_FALSE(exists_here(f.files / "a"));
  auto removed = f.vault.remove(item.id);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, item);
  EXPECT_TRUE(entries(f.vault.dir()).empty());
}

TEST(Vault, ListSkipsBrokenRecordsAndSortsById) {
  Fixture f;
  Item base{"", "/x", std::string(64, '0'), 0, {}, 1, 0644, {}, {}};
  for (std::string id : {"300-c", "100-a", "200-b"}) {
    base.id = id;
    write(f.vault.dir() / (id + ".json"), *write_record(base));
  }
  write(f.vault.dir() / "broken.json", "{\"id\": ");
  write(f.vault.dir() / "partial.json", R"({"id":"150-z"})");
  write(f.vault.dir() / ".json", *write_record(base));
  write(f.vault.dir() / "upper.JSON", *write_record(base));
  write(f.vault.dir() / "400-d.json.tmp-1-2", *write_record(base));
  auto listed = f.vault.list();
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> ids;
  for (const auto& item : *listed) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"100-a", "200-b", "300-c"}));

  quorlith::test::make_dirs(f.vault.dir() / "folder.json");
  auto failed = f.vault.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Is a directory");
}

// --- failures and crashes -----------------------------------------------------------------

// Runs `body` in a child process and returns how it ended (the wait status).
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Vault, OriginalThatCannotBeRemoved) {
  Fixture f;
  fs::path locked = f.files / "locked";
  fs::path original = write(locked / "evil.exe", "MZ evil");
  // The child: as ourselves when unprivileged, else as nobody, which can read the file
  // but not change its folder.
  passwd* nobody = ::getpwnam("nobody");
  bool root = ::geteuid() == 0;
  if (root && !nobody) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  if (root) {
    ASSERT_EQ(::chmod(f.tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(f.files.c_str(), 0755), 0);
    quorlith::test::make_dirs(f.home);
    ASSERT_EQ(::chown(f.home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(f.vault.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int status = in_child([&] {
    ::close(pipe_fds[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
                 ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0))
      ::_exit(3);
    auto vault = Vault::open(f.home);
    if (!vault) ::_exit(4);
    auto r = put_scanned(*vault, original, kFound);
    std::string said = r ? "quarantined" : r.error().chain();
    util::write_all(pipe_fds[1], said);
    ::_exit(0);
  });
  ::close(pipe_fds[1]);
  std::string said;
  util::read_fd(pipe_fds[0], said);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "could not remove " + original.string() + ": Permission denied; nothing quarantined");
  EXPECT_EQ(slurp(original), "MZ evil");
  EXPECT_TRUE(entries(f.vault.dir()).empty());
  ::chmod(locked.c_str(), 0755);
}

template <class F>
bool ends_within(int seconds, F body) {
  int status = in_child([&] {
    ::alarm(static_cast<unsigned>(seconds));
    body();
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A full disk inside the vault: the error names the file whose move it stopped, the
// original stays and the vault keeps nothing of it.
TEST(Vault, WriteErrorInsideTheVaultNamesTheFile) {
  Fixture f;
  const fs::path original = write(f.files / "big.exe", random_bytes(256 << 10, 6));
  const fs::path small = f.tmp.path() / "small";
  quorlith::test::make_dirs(small);
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  std::string said;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int status = in_child([&] {
    ::close(pipe_fds[0]);
    if (!mounted) {  // no mount allowed here: a file size limit fails the write the same way
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{64 << 10, 64 << 10};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    }
    auto vault = Vault::open(small);
    if (!vault) ::_exit(4);
    auto r = put_scanned(*vault, original, kFound);
    util::write_all(pipe_fds[1], r ? "quarantined" : r.error().chain());
    ::_exit(0);
  });
  ::close(pipe_fds[1]);
  util::read_fd(pipe_fds[0], said);
  ::close(pipe_fds[0]);
  const auto left = entries(small / "quarantine");
  if (mounted) ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(said, testing::StartsWith("writing the vault copy of " + original.string() + ": "));
  EXPECT_THAT(said, testing::AnyOf(HasSubstr("No space left on device"), HasSubstr("File too large")));
  EXPECT_EQ(fs::file_size(original), 256u << 10);
  EXPECT_TRUE(left.empty());
}

class VaultCrash : public testing::TestWithParam<PutStep> {};

// A put killed at any point leaves the original in place or a complete, restorable item.
TEST_P(VaultCrash, LeavesTheOriginalOrACompleteItem) {
  Fixture f;
  std::string bytes = random_bytes(200000, 9);
  fs::path original = write(f.files / "a.exe", bytes);
  int status = in_child([&] {
    (void)put_scanned(f.vault, original, kFound, [&](PutStep s) {
      if (s == GetParam()) ::kill(::getpid(), SIGKILL);
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  bool in_place = exists_here(original) && slurp(original) == bytes;
  auto listed = f.vault.list();
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_LE(listed->size(), 1u);
  if (!listed->empty()) {
    fs::path out = f.tmp.path() / "restored";
    auto r = f.vault.restore(listed->front().id, out);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(slurp(out), bytes);
  } else {
    EXPECT_TRUE(in_place);
  }
  bool removed_yet = GetParam() == PutStep::Taken || GetParam() == PutStep::Removed;
  EXPECT_EQ(in_place, !removed_yet);

  // What a crash leaves behind never blocks the next put of the same file.
  if (in_place) {
    auto again = put_scanned(f.vault, original, kFound);
    ASSERT_TRUE(again) << again.error().chain();
    ASSERT_TRUE(f.vault.restore(again->id));
    EXPECT_EQ(slurp(original), bytes);
  }
}

// A put killed anywhere and opened again ends as one item: the original is still at its
// name with the same bytes (the move never happened, so putting it again makes the only item),
// or it was taken and the item is whole.
TEST_P(VaultCrash, ReopenedAndPutAgainLeavesOneItem) {
  Fixture f;
  const std::string bytes = random_bytes(5000, 3);
  const fs::path original = write(f.files / "a.exe", bytes);
  int status = in_child([&] {
    (void)put_scanned(f.vault, original, kFound, [&](PutStep s) {
      if (s == GetParam()) ::kill(::getpid(), SIGKILL);
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto reopened = Vault::open(f.home);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  if (exists_here(original)) ASSERT_TRUE(put_scanned(*reopened, original, kFound));
  EXPECT_FALSE(exists_here(original));
  EXPECT_TRUE(entries(f.files).empty());
  auto listed = reopened->list();
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ(Vault::open(f.home)->list()->size(), 1u);
  ASSERT_TRUE(reopened->restore(listed->front().id));
  EXPECT_EQ(slurp(original), bytes);
  EXPECT_EQ(entries(f.vault.dir()), std::vector<std::string>{});
}

// A put cut just after it took the original away, whose folder is then out of reach: the vault
// says where the taken copy is for as long as it cannot be reached, also once the item is
// deleted, and removes it at the first open that reaches it again.
TEST(Vault, TakenCopyOfACutPutOutlivesTheDeleteOfItsItem) {
  Fixture f;
  const std::string bytes = random_bytes(3000, 4);
  const fs::path original = write(f.files / "a.exe", bytes);
  int status = in_child([&] {
    (void)put_scanned(f.vault, original, kFound, [&](PutStep s) {
      if (s == PutStep::Taken) ::kill(::getpid(), SIGKILL);
    });
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> left = entries(f.files);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_THAT(left.front(), testing::StartsWith(".quorlith-moving-"));
  const fs::path aside = fs::canonical(f.files) / left.front();
  const fs::path away = f.tmp.path() / "away";
  fs::rename(f.files, away);

  auto expect_reported = [&](const Result<Vault>& reopened) {
    ASSERT_TRUE(reopened) << reopened.error().chain();
    ASSERT_EQ(reopened->warnings().size(), 1u);
    EXPECT_THAT(reopened->warnings().front(), HasSubstr(aside.string())) << reopened->warnings().front();
    EXPECT_EQ(slurp(away / left.front()), bytes);
  };
  auto vault = Vault::open(f.home);
  expect_reported(vault);
  ASSERT_TRUE(vault);
  auto listed = vault->list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE(vault->remove(listed->front().id));
  expect_reported(Vault::open(f.home));

  fs::rename(away, f.files);
  auto back = Vault::open(f.home);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_TRUE(back->warnings().empty());
  EXPECT_TRUE(entries(f.files).empty());
  EXPECT_TRUE(entries(f.vault.dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, VaultCrash,
                         testing::Values(PutStep::Read, PutStep::ContentCreated, PutStep::ContentWritten,
                                         PutStep::RecordWritten, PutStep::Verified, PutStep::Taken, PutStep::Removed),
                         [](const auto& info) { return step_name(info.param); });

}  // namespace
}  // namespace quorlith::quarantine
