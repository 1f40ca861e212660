/*
 * Obtains the two Sapling proving parameter files and turns them into a prover handle. load_params
 * looks for each file in a list of folders and keeps the first copy whose BLAKE2b-512 hex digest
 * equals the expected one. Only when no copy matches does it fetch the file over HTTP, check the
 * same digest, and store it atomically in the download folder. The spend file is sought before the
 * output file. prover_from_bytes passes both byte buffers to the bridge, and SaplingProver frees
 * the resulting handle when it is destroyed or replaced by a move.
 */
#include "rpc/sapling_params.hpp"

#include <curl/curl.h>
#include <shielded/params.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "rpc/url.hpp"
#include "storage/atomic_write.hpp"
#include "util/bridge.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace sapling {

namespace {

using util::WalletError;

// Reads the file in 64 KiB chunks. A final short read sets failbit, so gcount() is also checked to
// keep its bytes, and eof ends the loop. A missing file or a hard read error gives none rather
// than a partial buffer.
std::optional<std::vector<uint8_t>> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> out;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.insert(out.end(), buf, buf + in.gcount());
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

// Accumulates a response body; capped records that the size limit, not the network, cut the
// transfer short.
struct Download {
  std::vector<uint8_t> body;
  bool capped = false;
};

// libcurl write callback that appends each chunk until kMaxParamsBytes is reached. A chunk that
// would cross the limit is cut to the remaining room, and 0 is returned so that curl aborts with
// CURLE_WRITE_ERROR. For example, with 10 bytes of room and a 16-byte chunk, 10 bytes are kept and
// capped is set, and the truncated body later fails the digest.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  const size_t room = kMaxParamsBytes - d->body.size();
  if (len > room) {
    d->body.insert(d->body.end(), data, data + room);
    d->capped = true;
    return 0;  // stop reading; the digest check refuses the bytes
  }
  d->body.insert(d->body.end(), data, data + len);
  return len;
}

}  // namespace

// Frees the handle this object already owns before taking o's, and leaves o empty so that only one
// destructor frees it. Self-assignment is skipped so a handle is never freed while it is still
// held.
SaplingProver& SaplingProver::operator=(SaplingProver&& o) noexcept {
  if (this != &o) {
    shd_sapling_prover_free(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

SaplingProver::~SaplingProver() { shd_sapling_prover_free(handle_); }

// The download folder is also the second entry of params_dirs(), so a file fetched once is found
// on disk by later loads. When no data folder is known, download_dir stays empty, and load_params
// can then only use files already present.
ParamsSource ParamsSource::standard() {
  ParamsSource s;
  s.spend_digest = std::string(kSpendDigest);
  s.output_digest = std::string(kOutputDigest);
  s.dirs = params_dirs();
  if (auto data = rpc::data_dir()) s.download_dir = std::filesystem::path(*data) / "vozador-ezoraz" / "params";
  s.endpoint = std::string(kParamsEndpoint);
  return s;
}

// 64 is the digest length in bytes, so the result has 128 hex digits, compared as text with the
// expected digest.
std::string blake2b_hex(std::span<const uint8_t> bytes) { return util::to_hex(util::blake2b(64, bytes)); }

// Order matters because find_params_file takes the first matching copy: the home folder, then the
// data folder, then the executable's folder and its params subfolder. The executable path comes
// from /proc/self/exe; if that link cannot be read, those two entries are left out.
std::vector<std::filesystem::path> params_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') dirs.push_back(std::filesystem::path(home) / ".zcash-params");
  if (auto data = rpc::data_dir()) dirs.push_back(std::filesystem::path(*data) / "vozador-ezoraz" / "params");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    dirs.push_back(exe.parent_path());
    dirs.push_back(exe.parent_path() / "params");
  }
  return dirs;
}

std::optional<std::vector<uint8_t>> find_params_file(std::string_view name, std::string_view digest,
                                                     const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    // Each candidate is read in full and hashed, so a mismatching copy costs a whole read before
    // the next folder is tried.
    auto bytes = read_whole(dir / std::string(name));
    if (!bytes) continue;
    if (blake2b_hex(*bytes) == digest) return bytes;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> find_params_file(std::string_view name, std::string_view digest) {
  return find_params_file(name, digest, params_dirs());
}

util::Result<std::vector<uint8_t>> fetch_params(std::string_view endpoint, std::string_view name,
                                                std::string_view digest, const std::filesystem::path& dest) {
  static std::once_flag once;
  // call_once makes curl_global_init run once per process, even when several threads fetch at the
  // same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string url = std::string(endpoint) + "/" + std::string(name);
  CURL* h = curl_easy_init();
  if (!h) return util::fail(WalletError::params_download("downloading " + url + ": cannot start an HTTP request"));
  Download d;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL stops curl from using signals for its timeouts, which matters when it runs outside
  // the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vozador-ezoraz/0.4.0");
  // This timeout bounds the whole transfer, including a slow body; the connect timeout below only
  // bounds setting up the connection.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kDownloadTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The bytes are digest-checked, so a redirect may be followed, but only
  // to https.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  // The status is read before cleanup because the handle is gone afterwards; it stays 0 if no
  // response arrived.
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);

  // A write error caused by the size cap is not treated as a transfer failure; the truncated body
  // falls through to the digest check, which refuses it. Receive and partial-file errors are
  // reported as reading failures, and all other errors as downloading failures.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && d.capped)) {
    const std::string text = util::sanitize_display(errbuf[0] ? errbuf : curl_easy_strerror(code));
    if (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE)
      return util::fail(WalletError::params_download("reading " + url + ": " + text));
    return util::fail(WalletError::params_download("downloading " + url + ": " + text));
  }
  // Any status of 300 or above is refused, including a redirect that was not followed.
  if (status >= 300)
    return util::fail(WalletError::params_download("downloading " + url + ": HTTP " + std::to_string(status)));
  if (blake2b_hex(d.body) != digest)
    return util::fail(WalletError::params_download(std::string(name) + " from " + url +
                                                   " failed its BLAKE2b check (" + std::to_string(d.body.size()) +
                                                   " bytes); not used"));
  // The file is written only after the digest matches, so a bad download never creates or replaces
  // a file on disk.
  auto saved = storage::write_atomic(dest / std::string(name), std::span<const uint8_t>(d.body));
  if (!saved)
    return util::fail(WalletError::params_download("saving " + std::string(name) + ": " + saved.error().message()));
  return std::move(d.body);
}

util::Result<std::vector<uint8_t>> download_params(std::string_view name, std::string_view digest) {
  auto data = rpc::data_dir();
  if (!data) return util::fail(WalletError::params_download("no data directory to store the parameters in"));
  // Uses the same folder as ParamsSource::standard().download_dir.
  return fetch_params(kParamsEndpoint, name, digest, std::filesystem::path(*data) / "vozador-ezoraz" / "params");
}

util::Result<ParamsBytes> load_params(const ParamsSource& source) {
  // Looks on disk first and downloads only on a miss; without a download folder, a miss is an
  // error.
  auto get = [&](std::string_view name, const std::string& digest) -> util::Result<std::vector<uint8_t>> {
    if (auto found = find_params_file(name, digest, source.dirs)) return std::move(*found);
    if (!source.download_dir)
      return util::fail(WalletError::params_download("no data directory to store the parameters in"));
    return fetch_params(source.endpoint, name, digest, *source.download_dir);
  };
  ParamsBytes out;
  out.spend = VE_TRYV(get(kSpendName, source.spend_digest));
  out.output = VE_TRYV(get(kOutputName, source.output_digest));
  return out;
}

util::Result<SaplingProver> prover_from_bytes(std::span<const uint8_t> spend, std::span<const uint8_t> output) {
  // handle starts null and is set by the bridge; the SaplingProver built from it then owns it and
  // frees it on destruction.
  ShdSaplingProver* handle = nullptr;
  VE_TRY(util::bridge_status(
      shd_sapling_prover_load(spend.data(), spend.size(), output.data(), output.size(), &handle),
      "sapling parameters"));
  return SaplingProver(handle);
}

util::Result<SaplingProver> load_prover() {
  auto bytes = VE_TRYV(load_params(ParamsSource::standard()));
  return prover_from_bytes(bytes.spend, bytes.output);
}

}  // namespace sapling
