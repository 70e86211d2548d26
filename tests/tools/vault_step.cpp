// One vault step for the crash trials, which kill it at random points:
//   vault_step put BASE FILE SHA  quarantine FILE (whose scan saw SHA) into the vault of BASE
//   vault_step restore BASE ID    restore item ID to its original path
#include <cstdio>
#include <string_view>

#include "quorlith/vault/quarantine.h"

int main(int argc, char** argv) {
  using namespace quorlith;
  std::string_view op = argc > 1 ? argv[1] : "";
  if (argc != (op == "put" ? 5 : 4)) {
    std::fputs("usage: vault_step put BASE FILE SHA256 | restore BASE ID\n", stderr);
    return 2;
  }
  auto vault = quarantine::Vault::open(argv[2]);
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().chain().c_str());
    return 1;
  }
  if (op == "put") {
    const scan::Detection found{scan::Engine::Clamav, "Trial.Sample", "trial.hdb"};
    auto item = vault->put(argv[3], argv[4], std::span(&found, 1));
    if (!item) {
      std::fprintf(stderr, "%s\n", item.error().chain().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "restore") {
    auto to = vault->restore(argv[3]);
    if (!to) {
      std::fprintf(stderr, "%s\n", to.error().chain().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown step %s\n", argv[1]);
  return 2;
}
