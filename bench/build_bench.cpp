// Building shielded transactions from a plan: a shield of three transparent
// outputs into Orchard and a Sapling-to-Sapling send with change. Each
// iteration times the whole tx::build_shielded and, beside it, the bare
// proving of the same bundles through the bridge (notes, padding and proofs,
// nothing of the wallet's). The counter wallet_share_pct is the wallet's own
// part (plan checks, note and witness reads, digests, signing, the check of
// the bytes against the plan) relative to proving; it should stay under 5.
// One wallet save of the same wallet is measured beside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "address/address.hpp"
#include "keys/wallet_keys.hpp"
#include "orchard_pool/orchard.hpp"
#include "records/wallet_data.hpp"
#include "sapling/notes.hpp"
#include "storage/wallet_lock.hpp"
#include "support/sapling_params.hpp"
#include "support/vectors.hpp"
#include "support/wallet_support.hpp"
#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"
#include "transparent/keys.hpp"
#include "tx/bundle_builder.hpp"
#include "tx/shielded_build.hpp"
#include "wallet/wallet.hpp"

namespace {

constexpr auto kNet = chainspec::Network::Regtest;
using Clock = std::chrono::steady_clock;

struct Setup {
  testsupport::TempDir dir;
  testnode::TestNode node;
  std::shared_ptr<testnode::RegtestChain> chain;
  std::optional<wallet::Wallet> w;
  std::unique_ptr<sapling::SaplingProver> prover;  // borrows the test support's handle
  bool ok = false;

  Setup() {
    // Without cached Sapling parameters the constructor returns here, leaving ok false and no
    // chain or wallet, so every benchmark skips.
    const ShdSaplingProver* raw = testsupport::cached_prover();
    if (!raw) return;
    // The raw handle stays owned by the test support; the destructor releases it from this
    // unique_ptr instead of deleting it.
    prover = std::make_unique<sapling::SaplingProver>(const_cast<ShdSaplingProver*>(raw));
    chain = std::make_shared<testnode::RegtestChain>(testnode::ChainConfig{.nu1_height = 1, .sapling_params = raw});
    node.set_backend(chain);
    node.start();
    records::WalletData d = testsupport::seeded_data(kNet);
    d.rpc.url = node.url();
    d.rpc.mode = records::NodeMode::OwnNode;
    d.sapling = records::SaplingState{};
    const auto path = dir.path() / "regtest.wallet";
    // The wallet is opened over the seeded data and holds the lock on its own file for as long as
    // the Setup lives.
    w.emplace(std::move(*wallet::Wallet::from_data(path, util::secret_text("pw"), std::move(d),
                                                   std::move(*storage::lock_wallet(path)))));
    const std::string taddr = transparent::address_of_secret(kNet, *transparent::derive_secret(kNet, *w->seed(), 0, 0));
    testnode::CoinbaseSpec ours{.transparent_address = taddr};
    // Each mined block pays its coinbase to the wallet's transparent address at account 0, index
    // 0, and 100,000 to its first Sapling address, with a memo whose first byte is 0xF6.
    ours.sapling = {{w->keys().sapling_address_at(0)->second, 100'000, {0xF6}}};
    for (int i = 0; i < 3; ++i) chain->mine(ours);
    // The three paying blocks give the wallet three transparent outputs and three Sapling notes.
    // The 100 blocks mined on top bury those coinbases to the coinbase maturity depth before the
    // sync.
    chain->mine_n(100);
    ok = w->sync(std::chrono::minutes(5)).has_value();
  }

  ~Setup() { (void)prover.release(); }
};

Setup& setup() {
  // The static is built on the first call, and all three benchmarks share that one wallet.
  static Setup s;
  return s;
}

struct Measured {
  double build_s = 0;
  double prove_s = 0;
};

// Totals are divided by the iteration count. The share is the wallet's extra time over bare
// proving: for example, build 1.05 s against prove 1.00 s gives 5. A zero proving total reports 0
// rather than dividing by zero.
void report(benchmark::State& state, const Measured& m) {
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = 1000 * m.build_s / n;
  state.counters["prove_ms"] = 1000 * m.prove_s / n;
  state.counters["wallet_share_pct"] = m.prove_s > 0 ? 100 * (m.build_s - m.prove_s) / m.prove_s : 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The key set, spendable notes and anchors are read from the wallet on every call, so those reads
// fall inside the timed build. Expiry is set 20 blocks past the target height.
util::Result<tx::BuiltTx> build(Setup& s, const tx::Plan& plan) {
  const wallet::InputKeys keys = s.w->input_keys();
  const auto sapling_notes = s.w->spendable_sapling_notes();
  const auto orchard_notes = s.w->spendable_orchard_notes();
  tx::ShieldedBuild in{.network = kNet,
                       .target_height = s.w->next_height(),
                       .expiry_height = s.w->next_height() + 20,
                       .sapling_allowed = true,
                       .plan = &plan,
                       .sapling_notes = sapling_notes,
                       .sapling_anchor = *s.w->sapling_anchor(),
                       .orchard_notes = orchard_notes,
                       .orchard_anchor = *s.w->orchard_anchor(),
                       .sapling_extsk = s.w->sapling_extsk(),
                       .orchard_sk = s.w->orchard_sk(),
                       .transparent_keys = &keys,
                       .prover = s.prover.get()};
  return tx::build_shielded(in);
}

void BM_ShieldThreeIntoOrchard(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("Sapling parameters not cached or the wallet did not sync");
  (void)shd_builder_warm_orchard();
  tx::Plan plan;
  // The plan spends every stored transparent output. Its amount is their sum less the fee, and it
  // goes to the wallet's own Orchard change.
  for (const auto& u : s.w->data().transparent.utxos) plan.inputs.push_back(tx::spendable_from_stored(u));
  for (const auto& u : plan.inputs) plan.amount += u.value;
  plan.fee = 25'000;
  plan.amount -= plan.fee;
  plan.change_orchard = true;
  const auto change = *s.w->keys().orchard_internal_address();
  const std::array<uint8_t, 512> memo{0xF6};
  Measured m;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto built = build(s, plan);
    const double b = seconds_since(t0);
    if (!built) return state.SkipWithError(built.error().message().c_str());
    t0 = Clock::now();
    // The bare counterpart is a single Orchard output of the same amount to the internal address,
    // built with no anchors and no Sapling prover handle.
    auto bare = tx::BundleBuilder::make(false, nullptr, nullptr);
    (void)bare->add_orchard_output(change, plan.amount, memo, nullptr);
    if (!bare->build(nullptr, true, {})) return state.SkipWithError("bare proving failed");
    const double p = seconds_since(t0);
    m.build_s += b, m.prove_s += p;
    // Only the wallet's build is reported as the iteration time (manual timing). The bare proving
    // feeds only the counters.
    state.SetIterationTime(b);
  }
  report(state, m);
}

void BM_SaplingSendWithChange(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("Sapling parameters not cached or the wallet did not sync");
  // The first spendable note is one of the 100,000 coinbase payments, so the change works out to
  // 100,000 - 60,000 - 10,000 = 30,000.
  const records::NoteRec note = s.w->spendable_sapling_notes().at(0);
  // A wallet from a fixed seed of 64 bytes of 7 supplies a recipient that does not belong to the
  // benchmarked wallet.
  auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), kNet);
  const auto to = other->keys.sapling_address_at(0)->second;
  tx::Plan plan;
  plan.recipient = wallet::Recipient{wallet::RecipientKind::Sapling, address::encode_sapling(kNet, to), {}, 0};
  plan.sapling_spends = {{note.nullifier, note.value}};
  plan.amount = 60'000;
  plan.fee = 10'000;
  plan.change = note.value - plan.amount - plan.fee;
  // The bare proving of the same bundle: the spend and two outputs.
  const auto extfvk = *keys::sapling_extfvk_of(*s.w->sapling_extsk());
  const auto rebuilt = *sapling::note_from_record(note);
  const auto path = *sapling::witness_from_hex(note)->path();
  tx::AuthPath nodes{};
  // The witness path's nodes are copied into the fixed-size path the builder takes. path.second,
  // passed with them, is the note's position.
  std::copy(path.first.begin(), path.first.end(), nodes.begin());
  const tx::Bytes32 anchor = *s.w->sapling_anchor();
  const auto change = *s.w->keys().sapling_internal_address();
  const std::array<uint8_t, 512> memo{0xF6};
  Measured m;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto built = build(s, plan);
    const double b = seconds_since(t0);
    if (!built) return state.SkipWithError(built.error().message().c_str());
    t0 = Clock::now();
    // The bare builder gets the wallet's Sapling anchor, so its spend is proved against the same
    // root as the wallet's build.
    auto bare = tx::BundleBuilder::make(false, &anchor, nullptr);
    (void)bare->add_sapling_spend(extfvk, rebuilt.recipient, rebuilt.value, rebuilt.rseed_kind, rebuilt.rseed, nodes,
                                  path.second);
    (void)bare->add_sapling_output(to, plan.amount, memo, nullptr);
    (void)bare->add_sapling_output(change, plan.change, memo, nullptr);
    // Proving uses the same prover handle and the wallet's extended spending key, so the proving
    // and signing work matches the wallet's build.
    if (!bare->build(s.prover->handle(), false, *s.w->sapling_extsk())) return state.SkipWithError("bare proving failed");
    const double p = seconds_since(t0);
    m.build_s += b, m.prove_s += p;
    state.SetIterationTime(b);
  }
  report(state, m);
}

void BM_WalletSaveBeside(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("Sapling parameters not cached or the wallet did not sync");
  // Each iteration rewrites the same unchanged wallet, under the library's default timing.
  for (auto _ : state)
    if (!s.w->save()) return state.SkipWithError("save failed");
}

// The proving benchmarks run a fixed five iterations because each one proves twice. The save
// benchmark lets the library pick its own count.
BENCHMARK(BM_ShieldThreeIntoOrchard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaplingSendWithChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletSaveBeside)->Unit(benchmark::kMillisecond);

}  // namespace
