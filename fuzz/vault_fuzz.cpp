// The vault over arbitrary bytes: the record reader (alone and as a record file the vault
// lists), and put and restore of the bytes as a file in a private folder. A record it
// accepts must write back and read the same; the content scrambler must undo itself; a put
// with the digest of the bytes must move them and a restore give them back whole, a put with
// another digest must leave the file as it was.
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/vault/quarantine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace q = quorlith::quarantine;
namespace util = quorlith::util;

void check_record(std::string_view text) {
  if (auto item = q::read_record(text)) {
    // The path is handed to the system as a C string: a NUL would make it name another file.
    if (item->original_path.native().find('\0') != std::string::npos) __builtin_trap();
    if (auto bytes = q::write_record(*item)) {
      auto again = q::read_record(*bytes);
      if (!again || !(*again == *item)) __builtin_trap();
    }
    (void)q::valid_id(item->id);
  }
}

void check_keystream(std::string_view text) {
  std::string scrambled(text);
  std::string_view id = text.substr(0, std::min<size_t>(text.size(), 24));
  q::keystream(id, scrambled);
  q::keystream(id, scrambled);
  if (scrambled != text) __builtin_trap();
}

void check_put_and_restore(const fs::path& base, std::string_view text) {
  auto vault = q::Vault::open(base / "home");
  if (!vault) __builtin_trap();
  const fs::path file = base / "files" / "sample.bin";
  fs::create_directories(file.parent_path());
  const uint8_t first = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
  const mode_t mode = 0600 | ((first & 0x0E) << 8);  // set-id and sticky bits too
  if (!util::write_file_atomic(file, text, 0600) || ::chmod(file.c_str(), mode) != 0) __builtin_trap();
  const bool honest = (first & 1) == 0;
  const std::string seen = util::sha256_hex(honest ? std::string(text) : std::string(text) + "+");
  auto item = vault->put(file, seen, {});
  if (!honest) {
    auto still = util::read_file(file);
    if (item || !still || *still != text) __builtin_trap();
    fs::remove(file);
    return;
  }
  if (!item) __builtin_trap();
  auto got = vault->get(item->id);
  if (!got || !(*got == *item)) __builtin_trap();
  auto to = vault->restore(item->id);
  auto back = util::read_file(file);
  struct stat st {};
  if (!to || !back || *back != text || ::lstat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != mode)
    __builtin_trap();
  fs::remove(file);
  // The bytes as a record file of the vault: the listing and a look-up read it or refuse it.
  const fs::path record = vault->dir() / "1-fuzz.json";
  if (!util::write_file_atomic(record, text, 0600)) __builtin_trap();
  auto listed = vault->list();
  auto one = vault->get("1-fuzz");
  if (!listed || bool(one) != bool(q::read_record(text))) __builtin_trap();
  fs::remove(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_record(text);
  check_keystream(text);
  // One private folder for the whole run, removed when the run ends.
  static const quorlith::test::TempDir dir;
  check_put_and_restore(dir.path(), text);
  return 0;
}
