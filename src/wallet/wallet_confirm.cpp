// Confirming a preview: the stored entry is taken out, checked against the
// caller's copy, its age and the wallet's current view of the chain, built,
// signed and recorded as pending before anything is sent; then the
// broadcast and the record's settling by the node's answer.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "address/refusals.hpp"
#include "chainspec/network.hpp"
#include "rpc/client.hpp"
#include "rpc/sapling_params.hpp"
#include "transparent/keys.hpp"
#include "tx/plan_checks.hpp"
#include "tx/shielded_build.hpp"
#include "tx/transparent_build.hpp"
#include "util/hex.hpp"
#include "wallet/input_keys.hpp"
#include "wallet/spendable.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

// A preview may be confirmed this long after it was made.
constexpr uint64_t kPreviewLifetimeSecs = 600;

WalletError input_gone() { return WalletError::preview_stale("an input was spent or is no longer spendable"); }

// For each planned spend, the note it spends: its transaction joins `txids`
// (each once) and its block is folded into `lowest`.
template <class Note, class Spend>
void note_links(const std::vector<Note>& notes, const std::vector<Spend>& spends, std::vector<std::string>& txids,
                std::optional<uint32_t>& lowest) {
  for (const auto& s : spends) {
    const auto n =
        std::find_if(notes.begin(), notes.end(), [&](const Note& x) { return x.nullifier == s.nullifier; });
    if (n == notes.end()) continue;
    if (std::find(txids.begin(), txids.end(), n->txid) == txids.end()) txids.push_back(n->txid);
    lowest = std::min(lowest.value_or(n->height), n->height);
  }
}

}  // namespace

util::Result<SignedTx> Wallet::sign_preview(const Preview& preview) {
  if (watch_only()) return util::fail(watch_only_refusal("signing needs a spending key"));
  // From here on the entry is gone, whatever happens: a failed confirmation
  // needs a new preview.
  std::optional<PreviewEntry> taken = take_preview(preview.id);
  if (!taken) return util::fail(WalletError::preview_stale("unknown preview id"));
  const PreviewEntry entry = std::move(*taken);
  if (!(preview == entry.preview)) return util::fail(WalletError::preview_stale("preview was modified"));
  if (const uint64_t now = util::unix_now(); now > 0) {
    const uint64_t age = now > entry.created ? now - entry.created : 0;
    if (age > kPreviewLifetimeSecs) return util::fail(WalletError::preview_stale("preview older than 10 minutes"));
  }
  VE_TRY(sync_if_auto());
  VE_TRY(check_fresh());
  VE_TRY(keep_anchor_on_node_chain(entry));

  const chainspec::Network net = network();
  records::PendingTx record;
  record.to = entry.preview.to;
  // The whole amount paid: for a withdrawal to several recipients, all of
  // them, so the pending history row shows what leaves the wallet.
  record.amount = entry.preview.amount;
  SignedTx signed_tx;
  signed_tx.preview = entry.preview;

  if (const auto* t = std::get_if<TransparentPreviewPlan>(&entry.plan)) {
    if (orchard_allowed_next())
      return util::fail(
          WalletError::shielded_only("transparent-to-transparent payments are not allowed on this network"));
    if (!tx::transparent_inputs_unspent(t->plan, tx::input_outpoint_set(spendable_utxos())))
      return util::fail(input_gone());

    std::optional<tx::KeyHash20> change_hash;
    if (t->has_change) {
      if (t->change_index != data_.next_internal)
        return util::fail(WalletError::preview_stale("change index moved"));
      const auto [index, change_address] = VE_TRYV(next_transparent_address(transparent::kInternalChain));
      (void)index;
      if (!entry.preview.change_to || change_address != *entry.preview.change_to)
        return util::fail(WalletError::internal("change address mismatch"));
      VE_TRY(save());
      const auto key = transparent_keys_.find(change_address);
      if (key == transparent_keys_.end()) return util::fail(WalletError::internal("change address mismatch"));
      change_hash = transparent::hash160_of_pubkey(transparent::public_key_of(key->second.secret));
    }

    const uint32_t build_height = std::max(next_height(), entry.target_height);
    const uint32_t expiry = VE_TRYV(transparent_expiry_guard(build_height, true));
    const InputKeys keys = input_keys();
    auto [txid, raw] = VE_TRYV(tx::build_transparent(net, build_height, expiry, t->plan, t->to, change_hash, keys));

    record.txid = txid;
    record.inputs = tx::outpoint_texts(t->plan.inputs);
    record.fee = t->plan.fee;
    record.change = t->plan.change;
    record.change_address = entry.preview.change_to;
    record.expiry_height = expiry;
    signed_tx.txid = std::move(txid);
    signed_tx.raw_hex = util::to_hex(raw);
    signed_tx.expiry_height = expiry;
  } else {
    const tx::Plan& plan = std::get<tx::Plan>(entry.plan);
    if (!tx::plan_inputs_unspent(plan, tx::utxo_outpoint_set(data_.transparent.utxos),
                                 locked_outpoints(data_)))
      return util::fail(input_gone());
    const std::vector<records::NoteRec> sapling_notes = spendable_sapling_notes();
    const std::vector<records::OrchardNoteRec> orchard_notes = spendable_orchard_notes();
    if (!tx::sapling_spends_spendable(plan.sapling_spends, sapling_notes) ||
        !tx::orchard_spends_spendable(plan.orchard_spends, orchard_notes))
      return util::fail(WalletError::preview_stale("a shielded note was spent or is no longer spendable"));

    const uint32_t target = next_height();
    const tx::PlanCounts counts = tx::plan_counts(net, plan);
    if ((counts.orchard_spends > 0 || counts.orchard_outputs > 0) && !chainspec::nu1_active_at(net, target))
      return util::fail(address::orchard_not_yet_error(net, "this payment"));
    const bool sapling_allowed = sapling_allowed_next();
    if ((counts.sapling_spends > 0 || counts.sapling_outputs > 0) && !sapling_allowed)
      return util::fail(WalletError::orchard_only("this payment spends or creates a Sapling note, and Tovalin " +
                                                  std::string(chainspec::network_name(net)) + " is Orchard only" +
                                                  nu2_suffix() + "; preview it again"));
    const uint32_t expiry = VE_TRYV(check_preview_pools(target, plan));
    const tx::Anchor sapling_root = VE_TRYV(sapling_anchor());
    const tx::Anchor orchard_root = VE_TRYV(orchard_anchor());

    if (!sapling_extsk() || !orchard_sk()) return util::fail(WalletError::watch_only("no spending key"));
    const sapling::SaplingProver prover = VE_TRYV(sapling::load_prover());
    const InputKeys keys = input_keys();
    const tx::ShieldedBuild build{.network = net,
                                  .target_height = target,
                                  .expiry_height = expiry,
                                  .sapling_allowed = sapling_allowed,
                                  .plan = &plan,
                                  .sapling_notes = sapling_notes,
                                  .sapling_anchor = sapling_root,
                                  .orchard_notes = orchard_notes,
                                  .orchard_anchor = orchard_root,
                                  .sapling_extsk = sapling_extsk(),
                                  .orchard_sk = orchard_sk(),
                                  .transparent_keys = &keys,
                                  .prover = &prover};
    tx::BuiltTx built = VE_TRYV(tx::build_shielded(build));

    record.txid = built.txid;
    record.inputs = tx::outpoint_texts(plan.inputs);
    record.fee = plan.fee;
    record.expiry_height = built.expiry_height;
    for (const auto& s : plan.sapling_spends) record.nullifiers.push_back(s.nullifier);
    for (const auto& s : plan.orchard_spends) record.nullifiers.push_back(s.nullifier);
    // Kept now: once a reorganisation takes a spent note's transaction away,
    // the note is gone from the scan and its nullifier names no transaction.
    std::optional<uint32_t> lowest_note;
    note_links(sapling_notes, plan.sapling_spends, record.spent_note_txids, lowest_note);
    note_links(orchard_notes, plan.orchard_spends, record.spent_note_txids, lowest_note);
    record.lowest_note = lowest_note ? std::max<uint32_t>(*lowest_note, 1) : 0;
    // The wallet's own output: the change, and the payment itself when the
    // plan pays the wallet (shield, move).
    const uint64_t own = VE_TRYV(tx::add_amounts(plan.change, plan.recipient ? 0 : plan.amount));
    (plan.change_orchard ? record.orchard_change : record.shielded_change) = own;
    signed_tx.txid = std::move(built.txid);
    signed_tx.raw_hex = util::to_hex(built.raw);
    signed_tx.expiry_height = built.expiry_height;
  }

  // The lowest block a chain the node may still move to can mine it in:
  // the window below the next block of the chain the wallet follows (the
  // node's, and no higher than the scan's).
  uint32_t next = next_height();
  if (data_.sapling && data_.sapling->tip) next = std::min(next, data_.sapling->tip->height + 1);
  record.window_from = window_below(next);
  record.created = util::unix_now();
  signed_tx.window_from = record.window_from;
  signed_tx.lowest_note = record.lowest_note;
  data_.pending.push_back(std::move(record));
  if (auto saved = save(); !saved) {
    // The caller gets no transaction to send: nothing ever will.
    release_unsent(signed_tx.txid);
    return util::fail(std::move(saved).error());
  }
  return signed_tx;
}

util::Result<BroadcastResult> Wallet::broadcast_signed(const SignedTx& signed_tx) {
  // The raw transaction is on disk before the node sees it, so a later sync
  // can send it again.
  for (auto& p : data_.pending) {
    if (p.txid != signed_tx.txid || !p.raw_hex.empty()) continue;
    p.raw_hex = signed_tx.raw_hex;
    if (auto saved = save(); !saved) {
      // Nothing is sent and the failure is reported: the payment is not
      // made, and its coins are free again at once (the file still names
      // them until a save succeeds; the next open releases them too).
      p.raw_hex.clear();
      release_unsent(signed_tx.txid);
      (void)save();
      return util::fail(std::move(saved).error());
    }
    break;
  }
  util::Result<std::string> outcome = broadcast_tx(signed_tx, data_.rpc);
  VE_TRY(record_broadcast(signed_tx, outcome));
  if (!outcome) return util::fail(std::move(outcome).error());
  return BroadcastResult{std::move(*outcome), signed_tx.preview};
}

util::Result<BroadcastResult> Wallet::confirm_preview(const Preview& preview) {
  const SignedTx signed_tx = VE_TRYV(sign_preview(preview));
  return broadcast_signed(signed_tx);
}

util::Status Wallet::record_broadcast(const SignedTx& signed_tx, const util::Result<std::string>& outcome) {
  if (!outcome && outcome.error().kind == util::ErrorKind::Rpc) {
    // The node refused the transaction: its inputs are free again.
    std::erase_if(data_.pending, [&](const records::PendingTx& p) { return p.txid == signed_tx.txid; });
    return save();
  }
  for (auto& p : data_.pending) {
    if (p.txid != signed_tx.txid || !p.raw_hex.empty()) continue;
    p.raw_hex = signed_tx.raw_hex;
    return save();
  }
  return {};
}

util::Result<std::string> broadcast_tx(const SignedTx& signed_tx, const records::RpcConfig& settings) {
  rpc::NodeClient client = VE_TRYV(rpc::NodeClient::create(settings));
  std::string txid = VE_TRYV(client.send_raw_transaction(signed_tx.raw_hex, signed_tx.txid));
  if (txid != signed_tx.txid)
    return util::fail(
        WalletError::internal("node returned txid " + util::sanitize_display(txid) + ", expected " + signed_tx.txid));
  return txid;
}

}  // namespace wallet
