/*
 * Parses the model catalogue compiled into the program and judges each entry against this
 * machine's memory. Control starts in fit_table, which probes the hardware once per process;
 * build_fit_table then derives a graphics and a processor budget and passes both to assess with
 * the parsed models. The resulting entries are what pick searches for a default and what to_json
 * writes out. The finished table is shared and never changed afterwards, so hardware that changes
 * later goes unseen until the program restarts.
 */
#include "quorlith/model/models.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "quorlith/util/names.h"

namespace quorlith::embedded {
std::string_view models_json();
}

namespace quorlith::models {
namespace {

// Drops the fraction; a value at or above 2^64 gives the largest value.
uint64_t to_u64_saturating(double value) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0. Together with
  // the next check it keeps the cast in range; casting a double that does not fit is undefined
  // behaviour.
  if (!(value >= 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

Result<Model> read_model(const util::Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto f, util::Fields::of(value));
  Model m;
  QUORLITH_TRY(util::first_error({
      util::read_into(f.str("name"), m.name),
      util::read_into(f.u64("download_bytes"), m.download_bytes),
      util::read_into(f.str("license"), m.license),
      util::read_into(f.boolean("permissive"), m.permissive),
      util::read_into(f.boolean("recommended"), m.recommended),
      util::read_into(f.boolean("reasoning"), m.reasoning),
  }));
  return m;
}

}  // namespace

std::string_view catalog_text() { return embedded::models_json(); }

Result<Catalog> parse_catalog(std::string_view text) {
  QUORLITH_ASSIGN_OR_RETURN(auto json, util::parse_json(text));
  QUORLITH_ASSIGN_OR_RETURN(auto f, util::Fields::of(json));
  Catalog catalog;
  auto models = f.value("models", [](const util::Json& list) { return util::read_array<Model>(list, read_model); });
  QUORLITH_TRY(util::read_into(std::move(models), catalog.models));
  return catalog;
}

Catalog catalog() {
  auto parsed = parse_catalog(catalog_text());
  if (!parsed) throw std::logic_error("models.json: " + parsed.error().chain());
  return std::move(*parsed);
}

uint64_t gpu_budget(const hw::Hardware& hardware) {
  // Dividing first keeps the product from overflowing and loses less than two bytes: 17179869184 /
  // 3 * 2 gives 11453246122.
  if (hardware.apple_silicon) return hardware.ram_bytes / 3 * 2;
  uint64_t best = 0;
  // Cards are not added up: 8 GB and 12 GB give 12 GB. With no known size the budget stays 0,
  // which no model meets, since each need is at least 1 GB.
  for (const auto& gpu : hardware.gpus)
    if (gpu.vram_bytes) best = std::max(best, *gpu.vram_bytes);
  return best;
}

uint64_t cpu_budget(const hw::Hardware& hardware) {
  return to_u64_saturating(static_cast<double>(hardware.ram_bytes) * 0.6);
}

std::vector<Assessed> assess(const std::vector<Model>& models, uint64_t gpu, uint64_t cpu) {
  std::vector<Assessed> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    // A download of 5000000000 bytes needs 7000000000. With a graphics budget of 0 and a processor
    // budget of 9600000000 it is judged Cpu.
    uint64_t need = to_u64_saturating(static_cast<double>(m.download_bytes) * 1.2 + 1000000000.0);
    Fit fit = need <= gpu ? Fit::Gpu : need > cpu ? Fit::TooBig : Fit::Cpu;
    out.push_back({m.name, m.download_bytes, m.license, m.permissive, m.recommended, m.reasoning, need, fit});
  }
  return out;
}

// The result points into `assessed`, so it is valid only while that vector lives and is not
// changed.
const Assessed* pick(const std::vector<Assessed>& assessed) {
  struct Pass {
    bool reasoning;
    Fit fit;
    bool largest;
  };
  // Pass order outranks size: a small non-reasoning model that fits only the processor beats a
  // large reasoning one that fits the graphics budget.
  static constexpr Pass passes[] = {
      {false, Fit::Gpu, true}, {false, Fit::Cpu, false}, {true, Fit::Gpu, true}, {true, Fit::Cpu, false}};
  for (const auto& pass : passes) {
    const Assessed* best = nullptr;
    for (const auto& a : assessed) {
      if (!a.recommended || !a.permissive || a.reasoning != pass.reasoning || a.fit != pass.fit) continue;
      // Ties: the largest pass keeps the later entry, the smallest pass the earlier one.
      if (!best || (pass.largest ? a.download_bytes >= best->download_bytes : a.download_bytes < best->download_bytes))
        best = &a;
    }
    if (best) return best;
  }
  return nullptr;
}

FitTable build_fit_table(hw::Hardware hardware) {
  // Both budgets must be read before `hardware` is moved into the result.
  auto judged = assess(catalog().models, gpu_budget(hardware), cpu_budget(hardware));
  return {std::move(hardware), std::move(judged)};
}

const FitTable& fit_table() {
  static std::once_flag once;
  static const FitTable* table = nullptr;  // never destroyed: job threads may outlive main
  // call_once lets the next caller try again when a build throws.
  std::call_once(once, [] { table = new FitTable(build_fit_table(hw::detect())); });
  return *table;
}

std::string_view fit_name(Fit fit) {
  static constexpr auto kFitNames =
      util::name_table<Fit>({{Fit::Gpu, "gpu"}, {Fit::Cpu, "cpu"}, {Fit::TooBig, "too-big"}});
  return kFitNames.name(fit);
}

util::Json to_json(Fit fit) { return util::Json(std::string(fit_name(fit))); }

util::Json to_json(const Assessed& a) {
  util::Json j = util::Json::object();
  j["name"] = util::text(a.name);
  j["download_bytes"] = a.download_bytes;
  j["license"] = util::text(a.license);
  j["permissive"] = a.permissive;
  j["recommended"] = a.recommended;
  j["reasoning"] = a.reasoning;
  j["need_bytes"] = a.need_bytes;
  j["fit"] = to_json(a.fit);
  return j;
}

// Starting from an array makes an empty list come out as [] and not null.
util::Json to_json(const std::vector<Assessed>& assessed) {
  util::Json list = util::Json::array();
  for (const auto& a : assessed) list.push_back(to_json(a));
  return list;
}

}  // namespace quorlith::models
