// The data home and the user's own model store: where the program's state and models live.
#pragma once

#include <filesystem>

namespace quorlith::runtime {

// The data home: QUORLITH_HOME unchanged when set (even empty); else
// "Library/Application Support/Corvendrake/Quorlith" under HOME, else USERPROFILE, else ".".
// Computes a path only: nothing is created or checked.
std::filesystem::path home();

// The user's own model store: OLLAMA_MODELS unchanged when set; else ".ollama/models" under
// HOME, else USERPROFILE, else the bare relative path.
std::filesystem::path user_models_dir();

}  // namespace quorlith::runtime
