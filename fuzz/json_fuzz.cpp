// The strict JSON record readers over arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobs/settings.h"

#include "quorlith/peers/rules.h"
#include "quorlith/scan/report.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/index.h"
#include "quorlith/util/json.h"
#include "quorlith/watch/schedule.h"

// The report and settings readers take the raw text; the others share one parsed value, so they
// run only on input that parses as JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorlith::scan::read_report(text);
  // What the settings reader accepts, the writer must give back unchanged.
  if (auto settings = quorlith_app::jobs::read_settings(text)) {
    // Compares the settings read back, not the text, so spacing or key order in the input may
    // differ from what the writer produces.
    auto again = quorlith_app::jobs::read_settings(quorlith_app::jobs::settings_text(*settings));
    if (!again || *again != *settings) std::abort();
  }
  // Text that isn't JSON ends here as a normal run, not a finding.
  auto value = quorlith::util::parse_json(text);
  if (!value) return 0;
  (void)quorlith::scan::detections_from_json(*value);
  (void)quorlith::clamav::cvd_header_from_json(*value);
  (void)quorlith::clamav::coverage_from_json(*value);
  (void)quorlith::rules::manifest_from_json(*value);
  (void)quorlith::index::fingerprint_from_json(*value);
  (void)quorlith::schedule::schedule_from_json(*value);
  (void)quorlith::util::to_compact(*value);
  return 0;
}
