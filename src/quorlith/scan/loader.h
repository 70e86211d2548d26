// Building the engine set from the data home's database folder `db`: ClamAV databases
// (through the on-disk index), YARA rule files and plain hash lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorlith/scan/engines.h"
#include "quorlith/util/error.h"

namespace quorlith::loader {

// What a load reads besides or instead of the data home's folders. The application and the
// headless scan always pass the default.
struct LoadOptions {
  std::optional<std::filesystem::path> clam_dir;  // read instead of db/clamav, whatever it holds
  std::vector<std::filesystem::path> yara_files;  // instead of db/yara
  std::vector<std::filesystem::path> hash_files;  // instead of the files of db/hashes
  bool no_defaults = false;                       // leave db/clamav, db/yara and db/hashes out
  bool pua = false;                               // also the potentially-unwanted kinds
  bool no_index = false;                          // read the ClamAV folder without the index
};

struct Loaded {
  scan::Engines engines;
  std::vector<std::string> warnings;  // every YARA line, every hash-list line, then ClamAV's unused signatures
};

// Loads the engine set. Fails when the ClamAV folder cannot be read, or a hash list cannot be
// read or is not UTF-8 (the error names the file). A rule file that does not compile and
// hash-list lines that are not hashes are only warnings, each naming its file; missing folders
// are not errors.
// Writes nothing itself; the index may be built in db/index.
Result<Loaded> load(const std::filesystem::path& home, const LoadOptions& options);

}  // namespace quorlith::loader
