// The catalogue of local language models we offer, judged against the machine's memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/model/hw.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::models {

struct Model {
  std::string name;  // the model server's name: model ":" tag
  uint64_t download_bytes = 0;
  std::string license;
  bool permissive = false;   // usable without extra terms
  bool recommended = false;  // may be picked as the default
  bool reasoning = false;    // prints its thinking before it answers
};

struct Catalog {
  std::vector<Model> models;
};

enum class Fit { Gpu, Cpu, TooBig };

struct Assessed {
  std::string name;
  uint64_t download_bytes = 0;
  std::string license;
  bool permissive = false;
  bool recommended = false;
  bool reasoning = false;
  uint64_t need_bytes = 0;  // memory the model is taken to need
  Fit fit = Fit::TooBig;
};

// The catalogue text compiled into the library.
std::string_view catalog_text();

// Reads a catalogue: every model needs all six keys; unknown keys are ignored.
Result<Catalog> parse_catalog(std::string_view text);

// The compiled-in catalogue. It is known to be valid: a failure to read it throws
// std::logic_error("models.json: …").
Catalog catalog();

// Graphics budget: two thirds of memory on Apple silicon, else the largest dedicated video memory.
uint64_t gpu_budget(const hw::Hardware& hardware);
// Processor budget: 60% of memory.
uint64_t cpu_budget(const hw::Hardware& hardware);

// Judges each model (same order): need = size × 1.2 + 1 GB; "gpu" within the graphics budget,
// else "cpu" within the processor budget, else "too-big".
std::vector<Assessed> assess(const std::vector<Model>& models, uint64_t gpu_budget, uint64_t cpu_budget);

// The default model among the recommended permissive ones, or nullptr when none fits:
// non-reasoning before reasoning, graphics (largest) before processor (smallest).
const Assessed* pick(const std::vector<Assessed>& assessed);

// The machine and the catalogue judged against it.
struct FitTable {
  hw::Hardware hardware;
  std::vector<Assessed> models;
};
// Judges the compiled-in catalogue against `hardware` (throws like `catalog`).
FitTable build_fit_table(hw::Hardware hardware);
// This machine's table: probes the hardware and judges the catalogue on the first call; later
// calls share that table. A failed build throws and leaves the table to the next caller.
const FitTable& fit_table();

std::string_view fit_name(Fit fit);
util::Json to_json(Fit fit);
util::Json to_json(const Assessed& assessed);
util::Json to_json(const std::vector<Assessed>& assessed);

}  // namespace quorlith::models
