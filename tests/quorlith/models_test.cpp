/*
 * Pins the model catalog and the arithmetic that decides which models a machine can run. The tests
 * follow the data: the compiled-in text is parsed into models, assess turns each size into a need
 * and compares it with a graphics and a processor budget, build_fit_table does so with budgets
 * taken from the hardware, and pick chooses one entry. Expected numbers are exact integers, so a
 * change in rounding or in the order of operations fails here.
 */
#include "quorlith/model/models.h"

#include <gtest/gtest.h>

#include "quorlith/util/json.h"

namespace quorlith::models {
namespace {

// Binary unit for memory sizes; the fixed part added to a model's need is a decimal 1,000,000,000
// bytes instead.
constexpr uint64_t GiB = 1ull << 30;

TEST(Catalog, CompiledInListHasTheTwentyFourModelsInOrder) {
  // Sizes ascend, and the fit table test relies on it: whatever fits a single budget is then a
  // prefix of the list.
  const std::pair<std::string_view, uint64_t> expected[] = {
      {"qwen3:0.6b", 522653277},      {"gemma3:1b", 806067267},         {"llama3.2:1b", 1321097844},
      {"qwen3:1.7b", 1359292957},     {"granite3.3:2b", 1545321220},    {"llama3.2:3b", 2019392628},
      {"phi4-mini:3.8b", 2491876363}, {"qwen3:4b", 2497293444},         {"gemma3:4b", 3350272259},
      {"mistral:7b", 4372823897},     {"qwen2.5-coder:7b", 4683087074}, {"llama3.1:8b", 4920752841},
      {"granite3.3:8b", 4942891236},  {"deepseek-r1:8b", 5225375560},   {"qwen3:8b", 5225387677},
      {"gemma3:12b", 8164039587},     {"deepseek-r1:14b", 8988111721},  {"phi4:14b", 9053115905},
      {"qwen3:14b", 9276198077},      {"gpt-oss:20b", 13793441427},     {"gemma3:27b", 17413409507},
      {"qwen3:30b", 18556698820},     {"qwen3:32b", 20201253341},       {"gpt-oss:120b", 65369819443},
  };
  Catalog c = catalog();
  // Must stop the test on a mismatch, since the loop below indexes expected by the catalog's own
  // length.
  ASSERT_EQ(c.models.size(), std::size(expected));
  int permissive = 0, recommended = 0, reasoning = 0;
  for (size_t i = 0; i < c.models.size(); ++i) {
    EXPECT_EQ(c.models[i].name, expected[i].first);
    EXPECT_EQ(c.models[i].download_bytes, expected[i].second) << expected[i].first;
    permissive += c.models[i].permissive;
    recommended += c.models[i].recommended;
    reasoning += c.models[i].reasoning;
    // Recommending a model implies a permissive license; the reverse need not hold, as 17 are
    // permissive and 13 recommended.
    if (c.models[i].recommended) {
      EXPECT_TRUE(c.models[i].permissive) << c.models[i].name;
    }
  }
  EXPECT_EQ(permissive, 17);
  EXPECT_EQ(recommended, 13);
  EXPECT_EQ(reasoning, 11);
  EXPECT_EQ(c.models[1].license, "Gemma Terms of Use");
  EXPECT_EQ(c.models[13].license, "MIT");
  EXPECT_TRUE(c.models[13].reasoning);
  EXPECT_FALSE(c.models[13].recommended);

  auto doc = util::parse_json(catalog_text());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["checked"], "2026-11-26");
  EXPECT_EQ((*doc)["note"],
            "reasoning = prints its thinking before answering; slower for short explanations, so picked only when "
            "nothing else fits");
}

TEST(Catalog, ReaderNeedsEveryKeyAndRefusesDuplicates) {
  // Unknown keys are ignored at both levels, and the top level needs neither "checked" nor "note".
  auto ok = parse_catalog(R"({"models": [{"name": "a:1", "download_bytes": 5, "license": "MIT", "permissive": true,
    "recommended": false, "reasoning": false, "extra": [1]}], "other": 1})");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->models[0].name, "a:1");
  EXPECT_EQ(ok->models[0].download_bytes, 5u);

  auto missing = parse_catalog(R"({"models": [{"name": "a:1", "download_bytes": 5, "license": "MIT",
    "permissive": true, "recommended": false}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "missing field `reasoning`");

  // The entry also lacks required keys, so this pins that the duplicate is what gets reported.
  auto twice = parse_catalog(R"({"models": [{"name": "a", "name": "b"}]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().chain(), "duplicate field `name`");

  EXPECT_FALSE(parse_catalog(R"({"models": [{"name": "a:1", "download_bytes": -5, "license": "MIT",
    "permissive": true, "recommended": false, "reasoning": false}]})"));
  EXPECT_FALSE(parse_catalog(R"({"source": "x"})"));
}

TEST(Assess, NeedIsSizeTimesOnePointTwoPlusOneGigabyte) {
  auto judged = assess(catalog().models, 0, 0);
  // 522653277 * 1.2 + 1000000000 = 1627183932.4, and the fraction is dropped. The third model
  // shows it is not rounded: 2585317412.8 gives 2585317412.
  EXPECT_EQ(judged[0].need_bytes, 1627183932u);
  EXPECT_EQ(judged[1].need_bytes, 1967280720u);
  EXPECT_EQ(judged[2].need_bytes, 2585317412u);
}

TEST(Assess, GraphicsTestComesFirst) {
  std::vector<Model> ms = {{"a", 1000000000, "MIT", true, true, false}};  // needs 2.2 GB
  EXPECT_EQ(assess(ms, 3000000000, 0)[0].fit, Fit::Gpu);
  EXPECT_EQ(assess(ms, 2200000000, 0)[0].fit, Fit::Gpu);  // equal to the budget fits
  EXPECT_EQ(assess(ms, 0, 2200000000)[0].fit, Fit::Cpu);
  // One byte short in each budget: the two are compared separately and never added together.
  EXPECT_EQ(assess(ms, 2199999999, 2199999999)[0].fit, Fit::TooBig);
}

hw::Hardware machine(uint64_t ram, std::optional<uint64_t> vram, bool apple) {
  hw::Hardware h;
  h.ram_bytes = ram;
  h.apple_silicon = apple;
  // A shared GPU of unknown memory comes first in each machine, so gpu_budget has to give 0 for it
  // alone and still find a card listed after it.
  h.gpus.push_back({"shared", "", std::nullopt, true});
  if (vram) h.gpus.push_back({"card", "", vram, false});
  return h;
}

TEST(FitTable, WorkedExamples) {
  struct Case {
    const char* what;
    hw::Hardware hardware;
    uint64_t gpu_budget;
    uint64_t cpu_budget;
    size_t gpu_count, cpu_count;  // how many models fit each way
    size_t cpu_through;           // models 1..n are the "cpu" ones (0: ignore)
    std::optional<std::string> pick;
  };
  // The processor budget is 60% of RAM, rounded down: 8 GiB gives 5153960755. A card counts with
  // its whole memory. Apple silicon gets two thirds of RAM, divided before multiplying: 8589934592
  // / 3 = 2863311530, times 2 = 5726623060. With 4 GiB only the first two models fit; gemma3:1b is
  // not permissive, so the pick falls back to the reasoning qwen3:0.6b.
  const Case cases[] = {
      {"8 GiB RAM", machine(8 * GiB, std::nullopt, false), 0, 5153960755, 0, 9, 9, "granite3.3:2b"},
      {"4 GiB RAM", machine(4 * GiB, std::nullopt, false), 0, 2576980377, 0, 2, 2, "qwen3:0.6b"},
      {"2 GiB RAM", machine(2 * GiB, std::nullopt, false), 0, 1288490188, 0, 0, 0, std::nullopt},
      {"16 GiB + 8 GiB VRAM", machine(16 * GiB, 8 * GiB, false), 8589934592, 10307921510, 15, 0, 0, "granite3.3:8b"},
      {"Apple 8 GiB", machine(8 * GiB, std::nullopt, true), 5726623060, 5153960755, 9, 0, 0, "phi4-mini:3.8b"},
      {"64 GiB + 24 GiB VRAM", machine(64 * GiB, 24 * GiB, false), 24 * GiB, 41231686041, 23, 0, 0, "phi4:14b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gpu_budget(c.hardware), c.gpu_budget);
    EXPECT_EQ(cpu_budget(c.hardware), c.cpu_budget);
    FitTable table = build_fit_table(c.hardware);
    ASSERT_EQ(table.models.size(), 24u);
    size_t gpu = 0, cpu = 0;
    for (size_t i = 0; i < table.models.size(); ++i) {
      gpu += table.models[i].fit == Fit::Gpu;
      cpu += table.models[i].fit == Fit::Cpu;
      // Checks the exact prefix, not just the count; the ninth model needs 5020326710 bytes and
      // the tenth 6247388676, either side of the 8 GiB budget.
      if (c.cpu_through) {
        EXPECT_EQ(table.models[i].fit, i < c.cpu_through ? Fit::Cpu : Fit::TooBig) << i;
      }
    }
    EXPECT_EQ(gpu, c.gpu_count);
    EXPECT_EQ(cpu, c.cpu_count);
    if (c.hardware.apple_silicon) {  // models 1 to 9 are "gpu"
      for (size_t i = 0; i < 24; ++i) EXPECT_EQ(table.models[i].fit, i < 9 ? Fit::Gpu : Fit::TooBig) << i;
    }
    const Assessed* chosen = pick(table.models);
    if (c.pick) {
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->name, *c.pick);
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
  }
}

TEST(Pick, TiesGoToTheLaterForLargestAndTheEarlierForSmallest) {
  auto entry = [](std::string name, bool reasoning, Fit fit) {
    // Equal sizes force a tie, and fit is set by hand, so pick is tested without assess.
    return Assessed{std::move(name), 100, "MIT", true, true, reasoning, 0, fit};
  };
  std::vector<Assessed> gpu = {entry("g1", false, Fit::Gpu), entry("g2", false, Fit::Gpu)};
  EXPECT_EQ(pick(gpu)->name, "g2");
  std::vector<Assessed> cpu = {entry("c1", false, Fit::Cpu), entry("c2", false, Fit::Cpu)};
  EXPECT_EQ(pick(cpu)->name, "c1");
  // The processor entry comes last, so choosing r2 also shows that a graphics fit wins over a
  // later processor fit.
  std::vector<Assessed> rgpu = {entry("r1", true, Fit::Gpu), entry("r2", true, Fit::Gpu), entry("rc", true, Fit::Cpu)};
  EXPECT_EQ(pick(rgpu)->name, "r2");

  // Only recommended permissive entries take part.
  std::vector<Assessed> none = {entry("x", false, Fit::Gpu)};
  none[0].recommended = false;
  EXPECT_EQ(pick(none), nullptr);
  // Restored so that the missing permissive flag alone rules the entry out.
  none[0].recommended = true;
  none[0].permissive = false;
  EXPECT_EQ(pick(none), nullptr);
}

TEST(FitJson, AssessedKeysInOrderAndFitAsText) {
  // The need matches the formula: 2497293444 * 1.2 + 1000000000, rounded down.
  Assessed a{"qwen3:4b", 2497293444, "Apache-2.0", true, true, true, 3996752132, Fit::TooBig};
  EXPECT_EQ(util::to_compact(to_json(std::vector<Assessed>{a})),
            R"([{"name":"qwen3:4b","download_bytes":2497293444,"license":"Apache-2.0","permissive":true,)"
            R"("recommended":true,"reasoning":true,"need_bytes":3996752132,"fit":"too-big"}])");
  EXPECT_EQ(to_json(Fit::Gpu), "gpu");
  EXPECT_EQ(to_json(Fit::Cpu), "cpu");
}

}  // namespace
}  // namespace quorlith::models
