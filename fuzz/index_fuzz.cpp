// The index file reader over damaged index files. An input that starts with "QLIDX001" is the
// whole file; any other input is a list of 5-byte edits (little-endian offset, new byte) made to a
// valid index of a small database, and a last odd byte cuts the file short.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/hashes.h"
#include "quorlith/signatures/index.h"
#include "quorlith/util/fs.h"
#include "support/temp_dir.h"

namespace {

using namespace quorlith;

struct Base {
  test::TempDir dir;
  index::Fingerprint fingerprint;
  std::string image;

  Base() {
    auto db = dir.path() / "clamav";
    std::filesystem::create_directories(db);
    auto put = [&](const char* name, std::string_view text) {
      util::Fd fd(::open((db / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      util::write_all(fd.get(), text);
    };
    put("a.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar.Md5\nd41d8cd98f00b204e9800998ecf8427e:0:Empty\n");
    put("a.hsb", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:Eicar.Sha256\n");
    put("a.mdb", "512:23db1dd3f77fae25610b6a32701313ae:Clam.Section\n");
    put("a.ndb",
        "Body.One:0:*:0102030405060708\nBody.Two:0:0,64:414243{2-8}444546??47\nBody.Three:1:*:4d5a*deadbeef\n");
    put("a.fp", "44d88612fea8a8f36de82e1278abb02f:68:Allowed\n");
    auto loaded = clamav::ClamDb::load_dir(db, false);
    auto fp = index::Fingerprint::of(db, false);
    if (!loaded || !fp) __builtin_trap();
    fingerprint = *fp;
    auto path = dir.path() / "base.qlx";
    if (!index::write(*loaded, fingerprint, path)) __builtin_trap();
    image = *util::read_file(path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  std::string bytes;
  if (size >= 8 && std::memcmp(data, "QLIDX001", 8) == 0) {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  } else {
    bytes = base.image;
    size_t i = 0;
    for (; i + 5 <= size; i += 5) {
      uint32_t offset;
      std::memcpy(&offset, data + i, 4);
      if (!bytes.empty()) bytes[offset % bytes.size()] = static_cast<char>(data[i + 4]);
    }
    if (i < size) bytes.resize(bytes.size() * data[i] / 256);
  }
  auto path = base.dir.path() / "fuzz.qlx";
  {
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    util::write_all(fd.get(), bytes);
  }
  if (auto db = index::open(path, base.fingerprint)) {
    // A database that opened must answer lookups without reading outside the mapping.
    auto digests = hashes::FileDigests::of(bytes);
    (void)db->file_hashes().lookup(digests);
    (void)db->allow_list().lookup(digests);
    (void)db->body().scan(bytes);
    (void)db->scan_sections(bytes);
  }
  return 0;
}
