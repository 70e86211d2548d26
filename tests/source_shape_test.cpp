// The include graph of the sources: modules stack in one order, no header reaches itself, an
// area's internal headers stay inside the area, and the application's jobs know one another only
// through the App.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "quorlith/util/fs.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = QUORLITH_SOURCE_DIR;

// The modules by rank, one row per rank, lowest first: a module may include its own files and those
// of the modules in the rows above its own. The library's stores (signature databases, the index,
// the records they hand out) rank below the engines and the scan that read them; the scan ranks
// below what acts on its findings (the vault, the watch, the scan plans) and below the application.
const std::vector<std::vector<std::string>> kRanks = {
    // The shared helpers.
    {"util"},
    // Plain records, file formats and leaf services that need only the helpers.
    {"report", "hashes", "pe", "ndb", "yara", "index_status", "layout", "bundle", "hw", "schedule"},
    // Stores and services built on those.
    {"hashdb", "explain", "engine", "runtime", "models"},
    {"clamav"},
    {"index", "update"},
    // The engines a scan runs, then the loading and the scan itself.
    {"engines"},
    {"loader", "scan", "rules"},
    // What acts on a scan's findings or plans one.
    {"quarantine", "watch", "places"},
    // The application.
    {"page"},
    {"jobs", "headless"},
    {"commands"},
    {"shell"},
    {"main"},
};

// The application's jobs (app/src/jobs/<name>.h and .cpp). Each job's files include no other
// job's header: what one asks of another goes through app.h. The App's own files, which hold the
// jobs, include them all. A new job gets a row here.
const std::set<std::string> kJobs = {"ai_job", "last_report", "scan_job", "schedule_job", "update_job", "watch_job"};
const fs::path kJobsFolder = "app/src/jobs";

const std::map<std::string, int> kRank = [] {
  std::map<std::string, int> rank;
  for (size_t i = 0; i < kRanks.size(); ++i)
    for (const auto& module : kRanks[i]) rank[module] = static_cast<int>(i);
  return rank;
}();

// A library file belongs to the longest module name its stem starts with, followed by nothing or
// by "_" ("clamav_load" to "clamav", "index_status" to itself, "engines" to "engines").
std::string library_module(const std::string& stem) {
  std::string best;
  for (const auto& [name, rank] : kRank) {
    const bool match = stem == name || (stem.starts_with(name) && stem[name.size()] == '_');
    if (match && name.size() > best.size()) best = name;
  }
  return best;
}

// The module of a file, by its path under the source folder.
std::string module_of(const fs::path& relative) {
  const std::string text = relative.generic_string();
  if (text.starts_with("src/quorlith/util/")) return "util";
  if (text.starts_with("src/quorlith/")) return library_module(relative.stem().string());
  if (text.starts_with("app/src/")) {
    const fs::path rest = relative.lexically_relative("app/src");
    auto first = rest.begin();
    return std::next(first) == rest.end() ? rest.stem().string() : first->string();
  }
  return {};
}

// Each file, as a path under the source folder, and the files it includes.
using Graph = std::map<fs::path, std::set<fs::path>>;

// Our own includes, resolved as the build resolves them: against src/, app/src/ and the file's folder.
Graph read_graph() {
  Graph graph;
  const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const char* base : {"src", "app/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / base)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      const fs::path file = entry.path().lexically_relative(kSource);
      auto& out = graph[file];
      std::istringstream text(quorlith::util::read_file(entry.path()).value());
      std::smatch m;
      for (std::string line; std::getline(text, line);) {
        if (!std::regex_search(line, m, include_line)) continue;
        for (const fs::path& root : {fs::path("src"), fs::path("app/src"), file.parent_path()}) {
          const fs::path target = (root / m[1].str()).lexically_normal();
          if (fs::exists(kSource / target)) {
            if (target != file) out.insert(target);
            break;
          }
        }
      }
    }
  }
  return graph;
}

TEST(SourceShape, NoModuleIncludesOneAboveIt) {
  const Graph graph = read_graph();
  ASSERT_FALSE(graph.empty());
  for (const auto& [file, targets] : graph) {
    const std::string from = module_of(file);
    ASSERT_TRUE(kRank.contains(from)) << file << " is in no known module";
    for (const auto& target : targets) {
      const std::string to = module_of(target);
      ASSERT_TRUE(kRank.contains(to)) << target << " is in no known module";
      if (to == from) continue;
      EXPECT_LT(kRank.at(to), kRank.at(from)) << file << " (" << from << ", rank " << kRank.at(from) << ") includes "
                                              << target << " (" << to << ", rank " << kRank.at(to) << ")";
    }
  }
}

TEST(SourceShape, NoJobIncludesAnotherJob) {
  const Graph graph = read_graph();
  for (const auto& job : kJobs) ASSERT_TRUE(graph.contains(kJobsFolder / (job + ".h"))) << job << " is no job's header";
  for (const auto& [file, targets] : graph) {
    // The App and its start-up are the centre every job hangs from.
    if (file.parent_path() != kJobsFolder || file.stem() == "app" || file.stem() == "start") continue;
    for (const auto& target : targets) {
      const std::string to = target.stem().string();
      if (target.parent_path() == kJobsFolder && kJobs.contains(to) && to != file.stem())
        ADD_FAILURE() << file << " includes " << target << ", another job's header; ask the App instead";
    }
  }
}

// The library's areas are its folders; the headers in an area's internal/ serve that area alone.
TEST(SourceShape, NoFileOutsideAnAreaIncludesItsInternalHeaders) {
  const Graph graph = read_graph();
  for (const auto& [file, targets] : graph) {
    for (const auto& target : targets) {
      const std::string text = target.generic_string();
      const auto at = text.find("/internal/");
      if (at == std::string::npos) continue;
      const std::string area = text.substr(0, at + 1);
      if (!file.generic_string().starts_with(area))
        ADD_FAILURE() << file << " includes " << target << ", an internal header of " << area;
    }
  }
}

TEST(SourceShape, NoHeaderIncludesItself) {
  const Graph graph = read_graph();
  enum State { Unseen, Open, Done };
  std::map<fs::path, State> state;
  std::vector<fs::path> path;
  std::function<void(const fs::path&)> visit = [&](const fs::path& file) {
    state[file] = Open;
    path.push_back(file);
    for (const auto& next : graph.at(file)) {
      if (state[next] == Open) {
        std::string loop;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) loop += it->string() + " → ";
        ADD_FAILURE() << "include loop: " << loop << next.string();
      } else if (state[next] == Unseen) {
        visit(next);
      }
    }
    path.pop_back();
    state[file] = Done;
  };
  for (const auto& [file, targets] : graph)
    if (state[file] == Unseen) visit(file);
}

}  // namespace
