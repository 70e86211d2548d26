// The machine and the model catalogue judged against it, built once per process.
#pragma once

#include "quorlith/models.h"

namespace quorlith_app::jobs {

// Probes the hardware and judges the catalogue on the first call; later calls share that table.
// A failed build (a broken catalogue) throws and leaves the table to the next caller.
const quorlith::models::FitTable& fit_table();

}  // namespace quorlith_app::jobs
