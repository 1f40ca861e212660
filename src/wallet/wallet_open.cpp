// The roads to an open wallet: opening an existing file (and upgrading a
// version-1 file), creating one from a seed phrase, a fresh phrase or a
// restored one, and creating a watch-only wallet from a viewing key.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "rpc/client.hpp"
#include "rpc/url.hpp"
#include "storage/atomic_write.hpp"
#include "storage/wallet_file.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "wallet/wallet.hpp"

namespace wallet {
namespace {

namespace fs = std::filesystem;

// Whether anything (file, folder, link, even a dangling one) stands at the
// path. A path that cannot be looked up for another reason than its absence
// is an error: nothing is written over what cannot be seen.
util::Result<bool> path_taken(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return util::fail(util::WalletError::from_io(errno));
}

util::WalletError exists_error(const fs::path& p) { return util::WalletError::file_exists(p.native()); }

util::Status check_passphrase(std::string_view passphrase) {
  if (passphrase.empty()) return util::fail(util::WalletError::internal("passphrase must not be empty"));
  return {};
}

// The lock of a wallet file about to be created: the path is looked up
// before and again after the lock is taken, so that two creators never both
// go ahead. The temporary files of killed writers are removed under it.
util::Result<storage::WalletLock> lock_for_create(const fs::path& path) {
  if (VE_TRYV(path_taken(path))) return util::fail(exists_error(path));
  storage::WalletLock lock = VE_TRYV(storage::lock_wallet(path));
  if (VE_TRYV(path_taken(path))) return util::fail(exists_error(path));  // the lock is released on return
  storage::remove_stale_temp_files(path);
  return lock;
}

// The stored state of a new wallet: the counters and the seed phrase are
// the caller's to set.
records::WalletData fresh_data(chainspec::Network network, records::RpcConfig rpc, uint32_t birthday) {
  records::WalletData d;
  d.network = network;
  d.rpc = std::move(rpc);
  d.sapling = records::SaplingState{};
  d.sapling->birthday = std::max<uint32_t>(birthday, 1);
  d.sapling->start = d.sapling->lookup_from = window_below(d.sapling->birthday);
  return d;
}

// The first block a new wallet can have received anything in: the block
// after the node's tip, or 1 when the node cannot tell.
uint32_t birthday_from_node(const records::RpcConfig& rpc) {
  auto client = rpc::NodeClient::create(rpc);
  if (!client) return 1;
  const auto tip = rpc::NodeClient::try_tip_height(std::move(*client));
  // A tip at the largest height would wrap to 0; start from 1 then.
  if (!tip || *tip == UINT32_MAX) return 1;
  return *tip + 1;
}

// Builds the wallet over its lock and writes its first file. On a failure
// no wallet file is left at the path: the atomic writer leaves the target
// as it was, and nothing stood there.
util::Result<Wallet> build_and_save(const fs::path& path, std::string_view passphrase, records::WalletData data,
                                    storage::WalletLock lock) {
  Wallet w = VE_TRYV(Wallet::from_data(path, util::secret_text(passphrase), std::move(data), std::move(lock)));
  VE_TRY(w.save());
  return w;
}

// 24 words of the BIP-39 English list for 32 bytes of entropy: the 256 bits
// and the first 8 bits of their SHA-256, 11 bits per word.
util::SecretText phrase_from_entropy(std::span<const uint8_t, 32> entropy) {
  std::array<uint8_t, 33> bits{};
  util::WipeOnExit<std::array<uint8_t, 33>> wipe_bits{bits};
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  util::Hash256 check = util::sha256(entropy);
  bits[32] = check[0];
  util::wipe(check.data(), check.size());

  util::SecretText phrase;
  phrase.reserve(24 * 9);
  for (size_t word = 0; word < 24; ++word) {
    uint32_t index = 0;
    for (size_t b = word * 11; b < word * 11 + 11; ++b) index = (index << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1u);
    if (word > 0) util::append(phrase, " ");
    util::append(phrase, keys::kEnglishWords[index]);
  }
  return phrase;
}

}  // namespace

util::Result<Wallet> Wallet::open(const fs::path& path, std::string_view passphrase) {
  // The lock comes first: a file open elsewhere is refused before it is read
  // and before the passphrase is tried.
  storage::WalletLock lock = VE_TRYV(storage::lock_wallet(path));
  // The temporary files of saves lie beside the file a link names.
  if (auto real = storage::resolve_links(path)) storage::remove_stale_temp_files(*real);
  // The plaintext is a wiping buffer: zeroed when released, on every path.
  storage::OpenedFile opened = VE_TRYV(storage::open_wallet_file(path, storage::bytes_of(passphrase)));
  auto data = records::WalletData::from_json_text(
      std::string_view(reinterpret_cast<const char*>(opened.plaintext.data()), opened.plaintext.size()));
  if (!data) return util::fail(util::WalletError::corrupt(std::move(data).error()));
  if (data->network != opened.network) return util::fail(util::WalletError::corrupt("network mismatch"));
  Wallet w = VE_TRYV(from_data(path, util::secret_text(passphrase), std::move(*data), std::move(lock)));
  // Holding the lock proves that the process that signed a payment whose
  // raw transaction never reached the file has ended: nothing can send it.
  const bool released = w.settle_unsent();
  // The marks of a version that kept a block per verdict, before anything
  // settles a verdict anew.
  bool restart = false;
  const bool mapped = w.map_earlier_marks(restart);
  // Before a version-1 upgrade discards the scan state, which tells what
  // earlier versions' records read.
  const bool upgraded = w.upgrade_scan_start();
  // What final payments spent, while the scan state that shows it is here.
  const bool spends = w.keep_final_spends();
  // A final payment an older release marked given up: it keeps its block,
  // and the alarm that it may have been paid twice is written with this
  // open's save, for the next round that reports to tell, whatever command
  // opened the file.
  bool alarms = false;
  for (auto& [id, send] : w.data_.exchange.sends)
    if (keep_final_over_given_up(send)) alarms = true;
  if (restart) w.restart_scan(w.data_.sapling->birthday, start_without_block(w.data_, w.data_.sapling->birthday));
  if (opened.version < storage::kWalletFileVersion) {
    VE_TRY(w.migrate_v1(opened.version));
  } else if (released || upgraded || mapped || spends || restart || alarms) {
    // A failed save leaves the records in the file; the next open releases
    // them again, and any later save writes the release.
    (void)w.save();
  }
  return w;
}

util::Result<Wallet> Wallet::create(const fs::path& path, std::string_view passphrase, chainspec::Network network,
                                    records::RpcConfig rpc, std::string_view phrase,
                                    std::optional<uint32_t> birthday) {
  VE_TRY(rpc::check_node_url(rpc));
  VE_TRY(check_passphrase(passphrase));
  storage::WalletLock lock = VE_TRYV(lock_for_create(path));
  const uint32_t born = birthday ? *birthday : birthday_from_node(rpc);
  records::WalletData data = fresh_data(network, std::move(rpc), born);
  data.seed_phrase = util::secret_text(phrase);
  data.next_external = 1;
  return build_and_save(path, passphrase, std::move(data), std::move(lock));
}

util::Result<std::pair<Wallet, util::SecretText>> Wallet::create_new(const fs::path& path,
                                                                     std::string_view passphrase,
                                                                     chainspec::Network network,
                                                                     records::RpcConfig rpc) {
  std::array<uint8_t, 32> entropy{};
  util::WipeOnExit<std::array<uint8_t, 32>> wipe_entropy{entropy};
  if (::sodium_init() < 0) return util::fail(util::WalletError::internal("random source unavailable"));
  ::randombytes_buf(entropy.data(), entropy.size());
  util::SecretText phrase = phrase_from_entropy(entropy);  // wiped on release, so also on failure
  Wallet w = VE_TRYV(create(path, passphrase, network, std::move(rpc), util::view(phrase), std::nullopt));
  return std::pair<Wallet, util::SecretText>{std::move(w), std::move(phrase)};
}

util::Result<Wallet> Wallet::restore(const fs::path& path, std::string_view passphrase, std::string_view phrase,
                                     chainspec::Network network, records::RpcConfig rpc, uint32_t birthday) {
  const util::SecretText canonical = VE_TRYV(keys::normalize_phrase(phrase));  // wiped on release
  Wallet w = VE_TRYV(create(path, passphrase, network, std::move(rpc), util::view(canonical),
                            std::max<uint32_t>(birthday, 1)));
  // The wallet exists on disk now; a failing first sync is for a later one
  // to make up.
  (void)w.sync();
  return w;
}

util::Result<Wallet> Wallet::create_watch_only(const fs::path& path, std::string_view passphrase,
                                               chainspec::Network network, records::RpcConfig rpc,
                                               std::string_view key_text, uint32_t birthday) {
  VE_TRY(rpc::check_node_url(rpc));
  // A wrong key is reported before a missing passphrase.
  viewkey::Imported imported = VE_TRYV(viewkey::parse_import(network, key_text));
  VE_TRY(check_passphrase(passphrase));
  storage::WalletLock lock = VE_TRYV(lock_for_create(path));
  records::WalletData data = fresh_data(network, std::move(rpc), birthday);
  records::WatchOnlyData watch;
  watch.viewing_key = util::secret_text(util::trim_unicode(key_text));
  watch.encoding = std::move(imported.encoding);
  watch.imported = util::unix_now();
  data.watch_only = std::move(watch);
  return build_and_save(path, passphrase, std::move(data), std::move(lock));
}

util::Status Wallet::migrate_v1(uint32_t version) {
  if (version == 0) return util::fail(util::WalletError::unsupported_version(0));

  // The file as it was, kept once: an existing backup is never replaced
  // (it may be the only copy of an earlier upgrade's original).
  const fs::path backup = path_.parent_path() / (path_.filename().native() + ".v1.bak");
  if (!VE_TRYV(path_taken(backup))) {
    const std::string bytes = VE_TRYV(storage::read_wallet_file(path_));
    VE_TRY(storage::write_atomic(backup, bytes));
  }

  // Scanning starts again at the birthday; the diversifier counters stay so
  // that no address is handed out twice. The transparent state stays.
  records::SaplingState& s = *data_.sapling;
  s.birthday = std::max<uint32_t>(s.birthday, 1);
  s.start = s.lookup_from = start_without_block(data_, s.birthday);
  s.high_tip = 0;
  s.tip.reset();
  s.history.clear();
  s.txs.clear();
  s.note_blocks.clear();
  bump_scan_generation();
  return save();
}

}  // namespace wallet
