// The Sapling proving parameters: found on disk by digest, or downloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct ShdSaplingProver;

namespace sapling {

// Where both parameter files are served (an https base URL, no trailing '/').
inline constexpr std::string_view kParamsEndpoint = "https://params.tovalin.network";

inline constexpr std::string_view kSpendName = "sapling-spend.params";
inline constexpr std::string_view kSpendDigest =
    "8270785a1a0d0bc77196f000ee6d221c9c9894f55307bd9357c3f0105d31ca63"
    "991ab91324160d8f53e2bbd3c2633a6eb8bdf5205d822e7f3f73edac51b2b70c";
inline constexpr std::string_view kOutputName = "sapling-output.params";
inline constexpr std::string_view kOutputDigest =
    "657e3d38dbb5cb5e7dd2970e8b03d69b4787dd907285b5a7f0790dcc8072f60b"
    "f593b32cc2d1c030e00ff5ae64bf84c5c3beb84ddc841d48264b4a171744d028";

// A downloaded file is read up to this many bytes; the whole download may
// take at most kDownloadTimeoutSecs.
inline constexpr size_t kMaxParamsBytes = 209'715'200;
inline constexpr long kDownloadTimeoutSecs = 900;

// The loaded spend and output parameters, for the shielded transaction
// builder. Owns the bridge's prover handle.
class SaplingProver {
 public:
  SaplingProver() = default;
  explicit SaplingProver(ShdSaplingProver* handle) : handle_(handle) {}
  SaplingProver(SaplingProver&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  SaplingProver& operator=(SaplingProver&& o) noexcept;
  SaplingProver(const SaplingProver&) = delete;
  SaplingProver& operator=(const SaplingProver&) = delete;
  ~SaplingProver();

  const ShdSaplingProver* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  ShdSaplingProver* handle_ = nullptr;
};

// Where the parameters are sought and stored. `standard()` is the wallet's:
// the published digests, the known folders, the download endpoint and the
// data folder's "params".
struct ParamsSource {
  std::string spend_digest;
  std::string output_digest;
  std::vector<std::filesystem::path> dirs;
  std::optional<std::filesystem::path> download_dir;
  std::string endpoint;

  static ParamsSource standard();
};

// 128 lower-case hex digits of the unkeyed BLAKE2b-512 digest.
std::string blake2b_hex(std::span<const uint8_t> bytes);

// ~/.zcash-params, <data>/vozador-ezoraz/params, the executable's folder and
// its "params"; folders whose base cannot be found are left out.
std::vector<std::filesystem::path> params_dirs();

// The first copy of `name` in `dirs` whose digest matches; unreadable and
// mismatching copies are passed over silently.
std::optional<std::vector<uint8_t>> find_params_file(std::string_view name, std::string_view digest,
                                                     const std::vector<std::filesystem::path>& dirs);
std::optional<std::vector<uint8_t>> find_params_file(std::string_view name, std::string_view digest);

// GET {endpoint}/{name}, digest-checked, stored atomically in `dest`.
util::Result<std::vector<uint8_t>> fetch_params(std::string_view endpoint, std::string_view name,
                                                std::string_view digest,
                                                const std::filesystem::path& dest);
// fetch_params from the wallet's endpoint into the data folder's "params".
util::Result<std::vector<uint8_t>> download_params(std::string_view name, std::string_view digest);

// The spend and the output file's bytes: found, else downloaded.
struct ParamsBytes {
  std::vector<uint8_t> spend;
  std::vector<uint8_t> output;
};
util::Result<ParamsBytes> load_params(const ParamsSource& source);

// Hands digest-checked bytes to the bridge's Sapling provers.
util::Result<SaplingProver> prover_from_bytes(std::span<const uint8_t> spend,
                                              std::span<const uint8_t> output);

// load_params(ParamsSource::standard()), then prover_from_bytes.
util::Result<SaplingProver> load_prover();

}  // namespace sapling
