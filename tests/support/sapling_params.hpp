// The real Sapling proving parameters, when scripts/fetch-params.sh has
// cached them on this machine.
#pragma once

#include <filesystem>
#include <vector>

#include <shielded/params.h>

namespace testsupport {

// Where the cached files may be: VE_SAPLING_PARAMS_DIR, the cache folder the
// fetch script fills, and ~/.zcash-params.
std::vector<std::filesystem::path> cached_params_dirs();

// The cached parameters loaded once for the whole test program; null when
// they are not cached (a load failure of cached files fails the test).
const ShdSaplingProver* cached_prover();

}  // namespace testsupport
