#include "fit_table.h"

#include <memory>
#include <mutex>

namespace quorlith_app::jobs {

const quorlith::models::FitTable& fit_table() {
  static std::once_flag once;
  static std::unique_ptr<const quorlith::models::FitTable> table;
  // call_once lets the next caller try again when a build throws.
  std::call_once(once, [] {
    table = std::make_unique<const quorlith::models::FitTable>(quorlith::models::build_fit_table(quorlith::hw::detect()));
  });
  return *table;
}

}  // namespace quorlith_app::jobs
