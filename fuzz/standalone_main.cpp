// Runs a fuzz target over files and folders of saved inputs, without libFuzzer: the regression
// run of the normal and sanitizer builds. Exits non-zero when an input could not be read, or took
// longer than "-timeout=N" seconds (as libFuzzer's option: a slow input is a finding too); a crash
// or sanitizer report ends the process by itself. The limit counts the process's own processor
// time, so other work on a busy machine never makes an input slow.
#include <sys/time.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static char running[4096];

static void on_timeout(int) {
  static const char text[] = "input ran past the time limit: ";
  (void)!::write(2, text, sizeof text - 1);
  (void)!::write(2, running, std::strlen(running));
  (void)!::write(2, "\n", 1);
  ::_exit(1);
}

static unsigned timeout_s = 0;

// Arms (or, with 0, disarms) the limit on the processor time the process spends from now.
static void set_limit(unsigned seconds) {
  itimerval limit{};
  limit.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_PROF, &limit, nullptr);
}

static bool run_file(const std::filesystem::path& path) {
  std::snprintf(running, sizeof running, "%s", path.c_str());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  set_limit(timeout_s);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  set_limit(0);
  return true;
}

int main(int argc, char** argv) {
  size_t count = 0;
  bool ok = true;
  std::signal(SIGPROF, on_timeout);
  for (int i = 1; i < argc; ++i) {
    std::string_view flag(argv[i]);
    if (flag.starts_with("-timeout=")) {
      timeout_s = static_cast<unsigned>(std::stoul(std::string(flag.substr(9))));
      continue;
    }
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) ok &= run_file(f), ++count;
    } else if (std::filesystem::exists(arg)) {
      ok &= run_file(arg), ++count;
    }
  }
  std::printf("%zu inputs ran\n", count);
  return ok ? 0 : 1;
}
