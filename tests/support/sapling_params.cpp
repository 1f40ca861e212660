/*
 * Finds the cached Sapling spend and output parameter files in a list of folders and loads them
 * into one prover, built on the first call and kept for the rest of the program. The folder list
 * is read from the environment each time it is asked for, but the prover is built only once.
 */
#include "support/sapling_params.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "rpc/sapling_params.hpp"

namespace fs = std::filesystem;

namespace testsupport {

std::vector<fs::path> cached_params_dirs() {
  std::vector<fs::path> dirs;
  if (const char* d = std::getenv("VE_SAPLING_PARAMS_DIR")) dirs.emplace_back(d);
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // XDG_CACHE_HOME counts only when it is an absolute path; otherwise the cache folder under HOME
  // is used.
  if (cache && cache[0] == '/') dirs.push_back(fs::path(cache) / "vozador-ezoraz" / "sapling-params");
  else if (home) dirs.push_back(fs::path(home) / ".cache" / "vozador-ezoraz" / "sapling-params");
  if (home) dirs.push_back(fs::path(home) / ".zcash-params");
  return dirs;
}

const ShdSaplingProver* cached_prover() {
  // The lambda runs once, even under concurrent first calls, and a miss is remembered as nullopt.
  static const std::optional<sapling::SaplingProver> prover = []() -> std::optional<sapling::SaplingProver> {
    const auto dirs = cached_params_dirs();
    auto spend = sapling::find_params_file(sapling::kSpendName, sapling::kSpendDigest, dirs);
    auto output = sapling::find_params_file(sapling::kOutputName, sapling::kOutputDigest, dirs);
    // A missing file means the parameters are not cached, giving null without a test failure; only
    // files that are found but do not load fail the test.
    if (!spend || !output) return std::nullopt;
    auto r = sapling::prover_from_bytes(*spend, *output);
    if (!r) {
      ADD_FAILURE() << "the cached Sapling parameters do not load: " << r.error().message();
      return std::nullopt;
    }
    return std::move(*r);
  }();
  return prover ? prover->handle() : nullptr;
}

}  // namespace testsupport
