// The wallet file: an indented JSON envelope around the compact JSON of the
// wallet's records, encrypted with XChaCha20-Poly1305 under a key derived from
// the passphrase with Argon2id. The envelope's header is the associated data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chainspec/network.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace storage {

inline constexpr std::string_view kWalletFormat = "vozador-ezoraz";
inline constexpr uint32_t kWalletFileVersion = 2;

// Key-derivation parameters as they stand in the file.
struct KdfParams {
  std::string alg;
  uint32_t m_cost_kib = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;
  std::string salt;  // base64

  // What every save writes: "argon2id", 64 MiB, 3 passes, 1 lane.
  static constexpr uint32_t kMemoryKib = 65536;
  static constexpr uint32_t kPasses = 3;
  static constexpr uint32_t kLanes = 1;
  static constexpr size_t kSaltBytes = 16;

  bool operator==(const KdfParams&) const = default;
};

// The first five members of the envelope, which also form the associated
// data of the encryption.
struct FileHeader {
  std::string format;
  uint32_t version = 0;
  chainspec::Network network = chainspec::Network::Testnet;
  KdfParams kdf;
  std::string nonce;  // base64

  bool operator==(const FileHeader&) const = default;
};

// The whole envelope.
struct FileRepr {
  FileHeader header;
  std::string ciphertext;  // base64 of ciphertext || tag

  // Reads the envelope text. Errors are CorruptWalletFile carrying the JSON
  // reader's message with its line and column.
  static util::Result<FileRepr> parse(std::string_view text);
  // The indented text of the file (2 spaces per level, no final line break).
  std::string write() const;
};

// The decrypted content of a wallet file. The caller owns the plaintext.
struct OpenedFile {
  uint32_t version = 0;
  chainspec::Network network = chainspec::Network::Testnet;
  util::SecretBytes plaintext;
};

// The key-derivation parameters are read before the file is authenticated:
// a demand beyond these bounds is refused as a damaged file instead of being
// attempted (a hostile file could otherwise hold the wallet lock for years).
// Passes alone, and memory times passes (KiB x passes): the files this
// program writes ask for 3 passes over 64 MiB.
inline constexpr uint32_t kMaxKdfPasses = 64;
inline constexpr uint64_t kMaxKdfWorkKibPasses = uint64_t{4} << 20;  // 4 GiB in one pass, 64 MiB in 64

// The largest wallet file that is read or written follows from the memory
// this process may use (max_wallet_file_bytes below). Opening a file takes
// about four times its size at the peak (its text, the decoded ciphertext,
// the plaintext, then the parsed records, which stay about three times the
// file's size while the wallet is open), and a save of an open wallet about
// three times more beside them. A sixteenth of the tightest memory limit
// keeps an open wallet that saves under half of that limit, with room for
// the rest of the process and the computer. Where no limit can be read at
// all, the fallback is the bound.
inline constexpr uint64_t kFallbackMaxWalletFileBytes = uint64_t{256} << 20;
inline constexpr uint64_t kWalletFileMemoryShare = 16;

// The memory limits that apply to this process, in bytes; none where there
// is no limit.
struct MemoryLimits {
  std::optional<uint64_t> physical;     // the machine's memory
  std::optional<uint64_t> cgroup;       // the tightest limit of the process's memory cgroups
  std::optional<uint64_t> address_space;  // RLIMIT_AS
  std::optional<uint64_t> data;         // RLIMIT_DATA
};
MemoryLimits current_memory_limits();

// The tightest memory limit of the cgroups the process belongs to: cgroup v2
// `memory.max` and cgroup v1 `memory.limit_in_bytes`, of the process's own
// group and of every group above it up to the hierarchy's mount. The texts
// are those of /proc/self/cgroup and /proc/self/mountinfo; `root` is put in
// front of every mount point (empty: the real file system).
std::optional<uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                            const std::filesystem::path& root = {});

// The largest wallet file under these limits: the tightest of them divided
// by kWalletFileMemoryShare; kFallbackMaxWalletFileBytes when none is known.
uint64_t max_wallet_file_bytes(const MemoryLimits& limits);
// The same under the limits of this process (read again at every call).
uint64_t max_wallet_file_bytes();

// The memory a file may ask Argon2id for under these limits: 4 GiB, or half
// of the tightest limit when that is smaller (the rest of the process needs
// room too), and never less than what this program writes.
uint32_t kdf_memory_cap_kib(const MemoryLimits& limits);
// The same under the limits of this process.
uint32_t max_kdf_memory_kib();

// Checks the parameters and runs Argon2id over the passphrase; 32 bytes.
util::Result<util::SecretBytes> derive_key(std::span<const uint8_t> passphrase, const KdfParams& kdf);

// The associated data: the header as compact JSON, rebuilt from its values.
std::string header_json(const FileHeader& h);

// Seals a plaintext into envelope text with fresh salt and nonce and the given
// cost parameters. write_wallet_file uses the standard ones.
util::Result<std::string> seal_wallet_text(chainspec::Network net, std::span<const uint8_t> passphrase,
                                           std::span<const uint8_t> plaintext, uint32_t m_cost_kib,
                                           uint32_t t_cost, uint32_t p_cost);

// Encrypts under a key already derived for `h` (whose nonce text it uses)
// and writes the envelope text; seal_wallet_text's last step.
util::Result<std::string> seal_with_key(const FileHeader& h, std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t> plaintext);

// Opens envelope text (steps after reading the file).
util::Result<OpenedFile> open_wallet_text(std::string_view text, std::span<const uint8_t> passphrase);

// Seals the plaintext with the standard parameters and replaces the file at
// `path` through write_atomic. Always writes the current version. A file
// larger than max_wallet_file_bytes (which no open would read) is refused
// with Io before anything is written; the old file stays.
util::Status write_wallet_file(const std::filesystem::path& path, chainspec::Network net,
                               std::span<const uint8_t> passphrase, std::span<const uint8_t> plaintext);

// The whole wallet file at `path`: FileNotFound when missing; Io when it
// cannot be read, is no regular file (a FIFO, a device, a folder: refused
// without blocking) or is larger than max_wallet_file_bytes().
util::Result<std::string> read_wallet_file(const std::filesystem::path& path);

// Reads, checks and decrypts the file at `path`. FileNotFound when missing.
util::Result<OpenedFile> open_wallet_file(const std::filesystem::path& path, std::span<const uint8_t> passphrase);

// The two errors of the envelope's base64 members.
util::WalletError err_bad_nonce();
util::WalletError err_bad_ciphertext();

// Byte views of secret text, for the functions above.
inline std::span<const uint8_t> bytes_of(const util::SecretText& t) {
  return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
}
inline std::span<const uint8_t> bytes_of(std::string_view t) {
  return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
}

}  // namespace storage
