// The digest limit: every file under the given folders (and every file given) read and hashed
// with MD5, SHA-1 and SHA-256 on all cores (or -j N). No scanner that computes the three digests
// can be faster than this. One file with -j 1 is that file's one-core digest, one stream of the
// one-big-file-at-a-time limit. Prints {"files": n, "bytes": n, "seconds": x}.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include "quorlith/util/digest.h"

using quorlith::util::Digest;
using quorlith::util::DigestKind;

int main(int argc, char** argv) {
  size_t threads = tbb::info::default_concurrency();
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-j" && i + 1 < argc)
      threads = std::strtoul(argv[++i], nullptr, 10);
    else
      roots.emplace_back(argv[i]);
  }
  if (roots.empty() || threads == 0) {
    std::fprintf(stderr, "usage: digest_limit_bench PATH... [-j N]\n");
    return 2;
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::filesystem::path> files;
  for (const auto& root : roots) {
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(root))) {
      files.push_back(root);
      continue;
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
  }

  std::atomic<uint64_t> total{0};
  tbb::enumerable_thread_specific<std::vector<char>> buffers([] { return std::vector<char>(1 << 20); });
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    auto& buffer = buffers.local();
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Digest md5(DigestKind::Md5), sha1(DigestKind::Sha1), sha256(DigestKind::Sha256);
    ssize_t n;
    uint64_t bytes = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      std::string_view chunk(buffer.data(), static_cast<size_t>(n));
      md5.update(chunk);
      sha1.update(chunk);
      sha256.update(chunk);
      bytes += static_cast<uint64_t>(n);
    }
    ::close(fd);
    md5.finish(), sha1.finish(), sha256.finish();
    total += bytes;
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"files\": %zu, \"bytes\": %llu, \"seconds\": %.6f}\n", files.size(),
              static_cast<unsigned long long>(total.load()), seconds);
  return 0;
}
