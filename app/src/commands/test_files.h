// The two harmless test files the page offers: the product's own and the EICAR test file.
#pragma once

#include <string_view>

#include "commands/answer.h"

namespace quorlith_app {

inline constexpr std::string_view kTestFolderName = "Quorlith test file";
inline constexpr std::string_view kEicarName = "eicar.com";

// Writes the product's test file and the EICAR test file into a private folder, "Quorlith test
// file" in the process's run folder (util::run_folder): {"dir", "eicar", "eicar_error"}. Only the folder and the
// product's file can fail the command; a refused "eicar.com" is reported as data.
Answer eicar_folder();

}  // namespace quorlith_app
