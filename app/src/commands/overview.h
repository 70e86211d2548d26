// The page's overall status in one answer, and the two harmless test files.
#pragma once

#include <filesystem>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

inline constexpr std::string_view kTestFolderName = "Quorlith test file";
inline constexpr std::string_view kEicarName = "eicar.com";

// Version, platform, data home, load state, databases, last update, tools, vault size, watch,
// and whether an update or a scan runs. Never fails: a failing source gives a neutral value.
quorlith::util::Json overview(jobs::App& app);

// Writes the product's test file and the EICAR test file into a private folder of the
// temporary folder: {"dir", "eicar", "eicar_error"}. Only the folder and the product's file
// can fail the command; a refused "eicar.com" is reported as data.
Answer eicar_folder();

}  // namespace quorlith_app
