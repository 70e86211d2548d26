#include "headless.h"

#include <cstdio>

#include "quorlith/util/json.h"
#include "quorlith/util/version.h"

namespace quorlith_app {

int headless_scan(int /*count*/, char** /*paths*/) {
  quorlith::util::Json out = quorlith::util::Json::object();
  out["ok"] = false;
  out["quorlith"] = quorlith::kVersion;
  out["error"] = "the scan engine is not built yet";
  std::puts(quorlith::util::to_compact(out).c_str());
  return 2;
}

}  // namespace quorlith_app
