// Saving a wallet with 10,000 notes, beside one bare Argon2id derivation at
// the parameters every save uses. Everything but the derivation
// (serialisation, encryption, base64, writing, two flushes) is measured
// separately and should stay well under the derivation's cost.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "deposit_wallet.hpp"
#include "exchange/deposits.hpp"
#include "records/wallet_data.hpp"
#include "storage/atomic_write.hpp"
#include "storage/base64.hpp"
#include "storage/crypto.hpp"
#include "storage/wallet_file.hpp"
#include "storage/wallet_lock.hpp"
#include "support/vectors.hpp"
#include "wallet/wallet.hpp"

namespace {

// Number of notes in the fixture wallet. Each note carries a full memo and witness in hex, so this
// count drives the file size.
constexpr size_t kNotes = 10000;

// Builds a hex string of 2*bytes characters from a fixed pattern, so contents differ by seed
// without any randomness. For seed 0 the characters at indexes 0 to 3 are kHex[0], kHex[7],
// kHex[14] and kHex[21&15=5], giving "07e5".
std::string hex_of(size_t bytes, size_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(bytes * 2, '0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = kHex[(i * 7 + seed * 13) & 15];
  return s;
}

// Wallet data built only in memory: a fixed seed phrase, testnet, and one scan point at height
// 2,000,000. That point holds kNotes notes, and each note's hex fields are derived from its index.
records::WalletData wallet_with_notes() {
  records::WalletData d;
  d.seed_phrase = util::secret_text(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art");
  d.network = chainspec::Network::Testnet;
  d.rpc.url = "http://127.0.0.1:18732";
  records::SaplingState s;
  s.birthday = 1;
  records::ScanPoint tip;
  tip.height = 2'000'000;
  tip.block_hash = hex_of(32, 1);
  tip.tree = hex_of(1100, 2);
  tip.notes.reserve(kNotes);
  // "f6" followed by 1022 zeros gives a memo of 1024 hex characters, shared by every note.
  const std::string memo = "f6" + std::string(1022, '0');
  for (size_t i = 0; i < kNotes; ++i) {
    records::NoteRec n;
    n.txid = hex_of(32, i);
    n.output_index = static_cast<uint32_t>(i % 3);
    n.height = static_cast<uint32_t>(1'000'000 + i);
    // Value and height grow by one per note, so no two NoteRec entries are equal.
    n.value = 100'000'000 + i;
    n.recipient = hex_of(43, i + 1);
    n.rseed = hex_of(33, i + 2);
    n.nullifier = hex_of(32, i + 3);
    n.memo = memo;
    n.witness = hex_of(1100, i + 4);  // a depth-32 witness in its byte form
    tip.notes.push_back(std::move(n));
  }
  s.tip = std::move(tip);
  d.sapling = std::move(s);
  return d;
}

// Members are initialised in declaration order, so dir and path already exist when wallet's
// initializer uses path.
struct Fixture {
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "testnet.wallet";
  wallet::Wallet wallet;
  Fixture()
      : wallet(*wallet::Wallet::from_data(path, util::secret_text("bench passphrase"), wallet_with_notes(),
                                          *storage::lock_wallet(path))) {}
};

// Built once, on first use, and shared by the save, open and serialise benchmarks below, so they
// all work on the same wallet and the same file.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration is a full save, including the key derivation. file_bytes is the size of the file
// left by the last save.
void BM_WalletSave10kNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.wallet.save()) state.SkipWithError("save failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(f.path));
}
BENCHMARK(BM_WalletSave10kNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Builds KdfParams from the storage constants and derives one key per iteration. DoNotOptimize
// keeps each key from being discarded.
void BM_Argon2idStandard(benchmark::State& state) {
  std::array<uint8_t, 16> salt{};
  const storage::KdfParams kdf{"argon2id", storage::KdfParams::kMemoryKib, storage::KdfParams::kPasses,
                               storage::KdfParams::kLanes, storage::base64_encode(salt)};
  for (auto _ : state) {
    auto key = storage::derive_key(storage::bytes_of("bench passphrase"), kdf);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idStandard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A save without the derivation: serialise, encrypt in place, base64 into
// the envelope text, atomic write with both flushes.
void BM_SaveWithoutDerivation10kNotes(benchmark::State& state) {
  auto& f = fixture();
  const std::filesystem::path target = f.dir.path() / "copy.wallet";
  // The key is passed straight to seal_with_key, so no derivation runs inside the loop.
  const std::array<uint8_t, 32> key{};
  // The header is built by hand, with format and version from the storage constants. This lets
  // sealing run without a passphrase.
  const storage::FileHeader header{std::string(storage::kWalletFormat), storage::kWalletFileVersion,
                                   chainspec::Network::Testnet,
                                   {"argon2id", 65536, 3, 1, storage::base64_encode(std::array<uint8_t, 16>{})},
                                   storage::base64_encode(std::array<uint8_t, 24>{})};
  size_t plain_bytes = 0;
  for (auto _ : state) {
    util::SecretText plain;
    // A fresh SecretText each round with only a small reservation, so growing the buffer during
    // serialisation is part of the measured cost.
    plain.reserve(128);
    (void)f.wallet.data().write_json(plain);
    // Keeps the size from the last round; it is reported as plaintext_bytes.
    plain_bytes = plain.size();
    auto text = storage::seal_with_key(header, key, storage::bytes_of(plain));
    if (!text || !storage::write_atomic(target, *text)) state.SkipWithError("seal or write failed");
  }
  state.counters["plaintext_bytes"] = static_cast<double>(plain_bytes);
}
BENCHMARK(BM_SaveWithoutDerivation10kNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Opening the saved file: read, parse the envelope, one derivation, decrypt.
void BM_WalletFileOpen10kNotes(benchmark::State& state) {
  auto& f = fixture();
  // Saves once first if no file exists yet, for example when a filter runs this benchmark alone.
  // Otherwise the file left by the earlier saves is reused.
  if (!std::filesystem::exists(f.path) && !f.wallet.save()) state.SkipWithError("save failed");
  for (auto _ : state) {
    // Uses the wallet's own passphrase, so each iteration repeats one derivation and one
    // decryption of the file on disk.
    auto opened = storage::open_wallet_file(f.path, storage::bytes_of(f.wallet.passphrase()));
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_WalletFileOpen10kNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The serialisation alone.
void BM_SerialiseOnly10kNotes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    util::SecretText plain;
    plain.reserve(128);
    (void)f.wallet.data().write_json(plain);
    // The text is discarded. Compared with BM_SaveWithoutDerivation10kNotes, this run separates
    // serialisation cost from the cost of encryption and writing.
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_SerialiseOnly10kNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- An exchange's wallet ----------------------------------------------------
// Deposits with their memos to 1,000 book addresses, and a tenth as many
// final withdrawals (their raw transactions dropped): 10,000 and 200,000
// deposits side by side. File size, save and open time should grow no
// faster than the deposits. The Heavy runs build the 200,000-deposit wallet
// (a few hundred MB of file) once per process; leave them out with
// --benchmark_filter='^[^H]*$'.

namespace exchange_wallet {

// The growth of the peak resident memory while `f` runs in a child process
// (the child starts from this process's pages; their peak is reset first).
uint64_t child_peak_growth(const std::function<bool()>& f) {
  // The pipe carries the child's 8-byte result back to the parent. If the pipe cannot be created,
  // the function returns 0.
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t pid = ::fork();
  // In the child: reset the peak, sample the current resident size, run f, then read the peak. The
  // difference is the memory f added.
  if (pid == 0) {
    ::close(fds[0]);
    // Reads a kB field from /proc/self/status and returns it in bytes, or 0 when the field is
    // absent. For "VmRSS:   1234 kB", stoull skips the leading spaces and stops at " kB", giving
    // 1234*1024.
    auto rss = [](const char* field) -> uint64_t {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field))) * 1024;
      return 0;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t before = rss("VmRSS:");
    // When f fails, the child reports 0 growth.
    const uint64_t grown = f() ? rss("VmHWM:") - before : 0;
    (void)!::write(fds[1], &grown, sizeof grown);
    // _Exit ends the child without running destructors or atexit handlers, so nothing the child
    // inherited from the parent is torn down from inside the child.
    std::_Exit(0);
  }
  ::close(fds[1]);
  uint64_t grown = 0;
  // A failed fork or a short read leaves the result at 0.
  if (pid < 0 || ::read(fds[0], &grown, sizeof grown) != sizeof grown) grown = 0;
  ::close(fds[0]);
  // Reaps the child so it does not remain as a zombie.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return grown;
}

// One fixture per deposit count: the node the wallet talks to, the file, the opened wallet, and
// memory figures measured once at build time.
struct Fixture {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::filesystem::path path = dir.path() / "exchange.wallet";
  std::optional<wallet::Wallet> w;  // opened from the file
  uint64_t file_bytes = 0;
  uint64_t open_peak_growth = 0;
  uint64_t save_peak_growth = 0;  // beside the open wallet's own memory
};

// Writes the file through a first wallet that is saved and destroyed at the end of its block. It
// then measures the memory of an open in one child, opens the file for real, and measures the
// memory of a save in another child. Any failure on the way returns nullptr.
std::unique_ptr<Fixture> build(size_t deposits) {
  auto f = std::make_unique<Fixture>();
  benchsupport::answer_chain(f->node);
  f->node.start();
  auto d = benchsupport::deposit_wallet_data(
      f->dir.path(), f->node.url(), benchsupport::DepositWalletShape{deposits, 1000, true, deposits / 10});
  if (!d) return nullptr;
  {
    auto w = testsupport::wallet_from_data(f->path, std::move(*d));
    if (!w || !w->save()) return nullptr;
  }
  // Read after the first wallet is gone, so this is the size of the saved file.
  f->file_bytes = std::filesystem::file_size(f->path);
  // No wallet is held yet when this child starts, so the growth is what one open from the file
  // costs.
  f->open_peak_growth = child_peak_growth([&] {
    return wallet::Wallet::open(f->path, testsupport::kTestPassphrase).has_value();
  });
  auto w = wallet::Wallet::open(f->path, testsupport::kTestPassphrase);
  if (!w) return nullptr;
  f->w.emplace(std::move(*w));
  // Measured with the opened wallet already held, so the growth is the save's memory beyond that
  // wallet.
  f->save_peak_growth = child_peak_growth([&] { return f->w->save().has_value(); });
  return f;
}

// One fixture per deposit count, built on first request and kept for the whole process. A failed
// build leaves the slot empty, so the next call tries to build it again.
Fixture* fixture(size_t deposits) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[deposits];
  if (!slot) slot = build(deposits);
  return slot.get();
}

// Sets counters shared by the benchmarks: the deposit count from the argument, the file size, and
// each peak growth divided by the file size. For example, 300 MB of growth over a 100 MB file
// gives 3. A file size of 0 gives ratios of 0 instead of a division.
void counters(benchmark::State& state, const Fixture& f) {
  state.counters["deposits"] = static_cast<double>(state.range(0));
  state.counters["file_bytes"] = static_cast<double>(f.file_bytes);
  state.counters["open_peak_per_file_byte"] =
      f.file_bytes == 0 ? 0.0 : static_cast<double>(f.open_peak_growth) / static_cast<double>(f.file_bytes);
  state.counters["save_peak_per_file_byte"] =
      f.file_bytes == 0 ? 0.0 : static_cast<double>(f.save_peak_growth) / static_cast<double>(f.file_bytes);
}

void BM_ExchangeWalletSave(benchmark::State& state) {
  Fixture* f = fixture(static_cast<size_t>(state.range(0)));
  if (!f) return state.SkipWithError("the wallet could not be built");
  for (auto _ : state)
    if (!f->w->save()) state.SkipWithError("save failed");
  counters(state, *f);
}

// Open as the program opens a file: read, derive, decrypt, parse, keys.
void BM_ExchangeWalletOpen(benchmark::State& state) {
  Fixture* f = fixture(static_cast<size_t>(state.range(0)));
  if (!f) return state.SkipWithError("the wallet could not be built");
  // Drops the held wallet so that it and the wallets opened in the loop are not in memory
  // together. A fresh wallet is opened after the loop for the benchmarks that follow.
  f->w.reset();
  for (auto _ : state) {
    auto w = wallet::Wallet::open(f->path, testsupport::kTestPassphrase);
    if (!w) state.SkipWithError("open failed");
  }
  auto w = wallet::Wallet::open(f->path, testsupport::kTestPassphrase);
  if (w) f->w.emplace(std::move(*w));
  counters(state, *f);
}

void BM_ExchangeWalletList(benchmark::State& state) {
  Fixture* f = fixture(static_cast<size_t>(state.range(0)));
  if (!f || !f->w) return state.SkipWithError("the wallet could not be built");
  // The listing starts from the middle cursor and must return exactly 1000 deposits; any other
  // count marks the run as failed.
  const std::string cursor = benchsupport::middle_cursor();
  for (auto _ : state) {
    auto page = exchange::list_deposits(*f->w, cursor, 10, 1000);
    if (!page || page->deposits.size() != 1000) state.SkipWithError("listing failed");
  }
  counters(state, *f);
}

// Save and open run only three iterations each. The "Heavy_" prefix in the names is what the
// filter in the comment above matches to leave them out.
BENCHMARK(BM_ExchangeWalletSave)->Name("Heavy_ExchangeWalletSave")->Arg(10'000)->Arg(200'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeWalletOpen)->Name("Heavy_ExchangeWalletOpen")->Arg(10'000)->Arg(200'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeWalletList)->Name("Heavy_ExchangeWalletList")->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace exchange_wallet

}  // namespace
