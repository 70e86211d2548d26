/*
 * Writes two test files into one folder under the run folder and reports how that went. The steps
 * run in a fixed order: the folder is made private first, then the product's file is written, then
 * the EICAR file. The first two end the command when they fail, while the last only fills in
 * fields of the answer.
 */
#include "commands/test_files.h"

#include <fcntl.h>

#include <filesystem>

#include "quorlith/scan/engines.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/run_folder.h"

namespace quorlith_app {

namespace fs = std::filesystem;
using quorlith::util::Json;

namespace {

// The standard EICAR anti-malware test string, 68 characters.
constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Replaces the file's content without following a link at its name.
int write_test_file(const fs::path& path, std::string_view bytes) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link, so O_TRUNC
  // cannot empty the file it points to.
  quorlith::util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // Failures are passed on as errno values and 0 means written, which is what both callers test
  // for.
  if (!fd) return errno;
  return quorlith::util::write_all(fd.get(), bytes);
}

}  // namespace

Answer eicar_folder() {
  auto parent = quorlith::util::run_folder();
  if (!parent) return std::unexpected(parent.error().chain());
  const fs::path folder = *parent / kTestFolderName;
  if (auto made = quorlith::util::ensure_private_folder(folder, quorlith::util::LooseRights::TakeAway); !made)
    return std::unexpected(made.error().chain());
  if (int e = write_test_file(folder / quorlith::scan::kTestFileName, quorlith::scan::kTestFileText))
    return std::unexpected(quorlith::os_error(e).message());
  // Kept rather than returned: EACCES, for example, gives "eicar" false and its message in
  // "eicar_error", while 0 gives true and null.
  const int eicar_error = write_test_file(folder / kEicarName, kEicar);
  Json out = Json::object();
  out["dir"] = quorlith::util::text(folder.native());
  out["eicar"] = eicar_error == 0;
  out["eicar_error"] = eicar_error ? Json(quorlith::os_error(eicar_error).message()) : Json(nullptr);
  return out;
}

}  // namespace quorlith_app
