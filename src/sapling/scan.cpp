/*
 * Scans blocks for the wallet's shielded notes. decrypt_block gathers every Sapling output and
 * Orchard action of a block into one trial-decryption call per pool. scan_decrypted_block then
 * walks the transactions in block order, using take to cut each transaction's share out of those
 * lists, marking spends through the RunNotes nullifier lookup, appending every commitment to its
 * pool's tree and recording found notes with a witness slot. The ScanRun carries this state
 * between blocks until checkpoint writes the witnesses into the records and turns the run into a
 * new tip of the scan state. tx_info builds the summary kept for each relevant transaction.
 */
#include "sapling/scan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "address/address.hpp"
#include "util/hex.hpp"

namespace sapling {

namespace {

using util::WalletError;

// A checkpoint from a run that breaks its own invariants would store a wrong
// tree or witness, which could lose coins: the process stops instead.
[[noreturn]] void broken_run(const char* what) {
  std::fprintf(stderr, "fatal: checkpoint: %s\n", what);
  std::abort();
}

// The transaction id text, made once and only when needed.
class TxIdText {
 public:
  explicit TxIdText(const tx::Transaction& t) : tx_(t) {}
  // The empty string means the text is not made yet, so a transaction that touches no note and no
  // spend never pays for the hex conversion.
  const std::string& get() {
    if (text_.empty()) text_ = tx_.txid.reversed_hex();
    return text_;
  }

 private:
  // Holds a reference, so a TxIdText must not outlive its transaction; the scan makes one per loop
  // iteration.
  const tx::Transaction& tx_;
  std::string text_;
};

// Marks every unspent record whose nullifier is `nf` as spent in this
// transaction and drops its witness. True when one was found.
template <class Rec, class Tree>
bool mark_spent(RunNotes<Rec>& notes, Tree& tree, std::vector<std::optional<WitnessId>>& slots,
                const tx::Bytes32& nf, TxIdText& txid, uint32_t height) {
  const auto marked = notes.mark_spent(nf, txid.get(), height);
  // The bounds check covers notes that have no slot in the witness list. Forgetting the witness
  // makes the tree stop extending it on later appends, and the emptied slot keeps checkpoint from
  // writing it.
  for (const size_t i : marked) {
    if (i < slots.size() && slots[i]) {
      tree.forget(*slots[i]);
      slots[i].reset();
    }
  }
  return !marked.empty();
}

// An Orchard receiver shown on its own, as the unified address holding it.
std::string orchard_address_text(chainspec::Network net, const RawAddress& a) {
  // Encodes the receiver alone, with no second receiver, and falls back to its plain hex when
  // encoding fails.
  auto text = address::encode_unified(net, a, std::nullopt);
  return text ? *text : util::to_hex(a);
}

util::Status scan_orchard(ScanRun& run, const keys::WalletKeys& keys, const tx::OrchardBundle& bundle,
                          std::span<const std::optional<orchard_pool::DecryptedNote>> found, uint32_t height,
                          TxIdText& txid,
                          ShieldedScan& result, bool& relevant) {
  // Spends are marked before this transaction's commitments are appended, so the witnesses of
  // spent notes are dropped before those appends and never grow by them.
  for (const auto& a : bundle.actions)
    if (mark_spent(run.orchard_notes, run.orchard_tree, run.orchard_witnesses, a.nullifier, txid, height)) relevant = true;

  const auto fvk = keys.orchard_fvk();
  for (size_t p = 0; p < bundle.actions.size(); ++p) {
    const auto& a = bundle.actions[p];
    // Every commitment is appended, the wallet's or not, so that the tree and the live witnesses
    // stay in step with the chain.
    switch (VE_TRYV(run.orchard_tree.append(a.cmx))) {
      case AppendOutcome::TreeFull:
        return util::fail(WalletError::internal("orchard tree full"));
      case AppendOutcome::WitnessFull:
        return util::fail(WalletError::internal("orchard witness full"));
      case AppendOutcome::Ok:
        break;
    }
    // found is shorter than the action list, or empty, when there are no Orchard keys; those
    // actions are only appended.
    if (p >= found.size() || !found[p]) continue;
    const auto& d = *found[p];
    const auto cmx = orchard_pool::note_cmx(d.note);
    // A decrypted note is kept only when its recomputed commitment equals the one on chain.
    if (!cmx || *cmx != a.cmx) continue;
    // owner->second is the scope of the receiving address; a receiver outside the wallet's keys is
    // skipped.
    const auto owner = keys.orchard_scope_of(d.note.recipient);
    if (!owner) continue;
    // Taken straight after the append, while the last leaf is this action's commitment.
    const auto witness = run.orchard_tree.witness_last_leaf();
    if (!witness) return util::fail(err_orchard_witness());
    Node nf{};
    // Without a full viewing key the nullifier stays unset and is cleared below, so RunNotes never
    // indexes the note and no spend can mark it.
    if (fvk) {
      auto n = orchard_pool::note_nullifier(d.note, *fvk);
      if (!n) return util::fail(WalletError::internal("orchard nullifier"));
      nf = *n;
    }
    auto rec = orchard_pool::record_from_note(txid.get(), static_cast<uint32_t>(p), height, d.note,
                                              owner->second == keys::Scope::Internal, nf, d.memo);
    if (!fvk) rec.nullifier.clear();
    run.orchard_notes.add(std::move(rec));
    // Pushed together with the record, so a record's index in the note list is also its slot's
    // index in the witness list.
    run.orchard_witnesses.push_back(witness);
    ++result.notes_found;
    relevant = true;
  }
  return {};
}

util::Status scan_sapling(ScanRun& run, const tx::SaplingBundle& bundle,
                          std::span<const std::optional<DecryptedNote>> found, const SaplingKeyList& sapling_keys,
                          const SaplingNullifierKeys& nks, uint32_t height, TxIdText& txid, ShieldedScan& result,
                          bool& relevant) {
  for (const auto& s : bundle.spends)
    if (mark_spent(run.sapling_notes, run.sapling_tree, run.sapling_witnesses, s.nullifier, txid, height)) relevant = true;

  for (size_t p = 0; p < bundle.outputs.size(); ++p) {
    const auto& o = bundle.outputs[p];
    switch (VE_TRYV(run.sapling_tree.append(o.cmu))) {
      case AppendOutcome::TreeFull:
        return util::fail(WalletError::internal("tree full"));
      case AppendOutcome::WitnessFull:
        return util::fail(WalletError::internal("witness full"));
      case AppendOutcome::Ok:
        break;
    }
    if (p >= found.size() || !found[p]) continue;
    const auto& d = *found[p];
    const auto witness = run.sapling_tree.witness_last_leaf();
    if (!witness) return util::fail(err_witness());
    // The leaf just appended: with five leaves in the tree after the append, the position is 4.
    const uint64_t position = run.sapling_tree.size() - 1;
    const keys::Scope scope = sapling_keys.scope(d.key);
    // Index 1 is the internal key and 0 the external one, the order in which
    // sapling_nullifier_keys builds the pair.
    const auto& nk = nks[scope == keys::Scope::Internal ? 1 : 0];

    records::NoteRec rec;
    rec.txid = txid.get();
    rec.output_index = static_cast<uint32_t>(p);
    rec.height = height;
    rec.value = d.note.value;
    rec.internal = scope == keys::Scope::Internal;
    rec.recipient = util::to_hex(d.note.recipient);
    // Stored as 33 bytes, the rseed kind (0x01 for rcm, 0x02 for ZIP-212) followed by the 32 rseed
    // bytes, giving 66 hex digits.
    std::array<uint8_t, 33> rseed{};
    rseed[0] = d.note.rseed_kind;
    std::copy(d.note.rseed.begin(), d.note.rseed.end(), rseed.begin() + 1);
    rec.rseed = util::to_hex(rseed);
    // With no nullifier key for the scope the record keeps an empty nullifier and is never marked
    // spent.
    if (nk) {
      auto nf = note_nullifier(d.note, *nk, position);
      if (!nf) return util::fail(WalletError::internal("sapling nullifier"));
      rec.nullifier = util::to_hex(*nf);
    }
    rec.memo = util::to_hex(d.memo);
    run.sapling_notes.add(std::move(rec));
    run.sapling_witnesses.push_back(witness);
    ++result.notes_found;
    relevant = true;
  }
  return {};
}

}  // namespace

namespace {

// The bytes of a record's nullifier text when it is what the scan writes
// (64 lowercase hex digits); none otherwise, also for an empty one. Only
// such a text can equal the text of a nullifier of the chain.
std::optional<tx::Bytes32> record_nullifier(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return util::from_hex_array<32>(text);
}

}  // namespace

template <class Rec>
RunNotes<Rec>::RunNotes(std::vector<Rec> records, uint32_t height) : records_(std::move(records)) {
  unspent_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) index(i, height);
}

template <class Rec>
void RunNotes<Rec>::index(size_t i, uint32_t height) {
  const Rec& r = records_[i];
  // Records already spent at or below `height` are left out of the lookup.
  if (records::spent_by(r, height)) return;
  if (auto nf = record_nullifier(r.nullifier)) unspent_.emplace(*nf, i);
}

template <class Rec>
void RunNotes<Rec>::add(Rec rec) {
  records_.push_back(std::move(rec));
  // Indexed with UINT32_MAX, the constructor's default height.
  index(records_.size() - 1, UINT32_MAX);
}

template <class Rec>
std::vector<size_t> RunNotes<Rec>::mark_spent(const tx::Bytes32& nf, const std::string& txid, uint32_t height) {
  std::vector<size_t> marked;
  // Two records that share a nullifier are both marked by one spend.
  const auto [from, to] = unspent_.equal_range(nf);
  for (auto it = from; it != to; ++it) {
    Rec& r = records_[it->second];
    r.spent_in = txid;
    r.spent_height = height;
    marked.push_back(it->second);
  }
  // Spent now: a later spend of the same nullifier finds nothing.
  unspent_.erase(from, to);
  return marked;
}

// Explicit instantiations for both pools, since the member definitions are only in this file.
template class RunNotes<records::NoteRec>;
template class RunNotes<records::OrchardNoteRec>;

SaplingNullifierKeys sapling_nullifier_keys(const keys::WalletKeys& keys) {
  // Only a full Sapling key set yields nullifier keys; otherwise both stay empty and found notes
  // get no nullifier.
  if (!std::holds_alternative<keys::SaplingFull>(keys.sapling())) return {};
  return {keys.sapling_nk(keys::Scope::External), keys.sapling_nk(keys::Scope::Internal)};
}

util::Result<DecryptedBlock> decrypt_block(const SaplingKeyList& sapling_keys,
                                           const orchard_pool::OrchardKeyList& orchard_keys,
                                           const ParsedBlock& block) {
  // Every output and action of the block in one call per pool, so that the
  // library can batch.
  OutputBatch outputs;
  orchard_pool::ActionBatch actions;
  // A pool without keys contributes nothing, so its decryption list stays empty and take hands its
  // transactions an empty span.
  if (!sapling_keys.empty() || !orchard_keys.empty()) {
    for (const auto& t : block.transactions) {
      if (t.sapling && !sapling_keys.empty())
        for (const auto& o : t.sapling->outputs) outputs.add(o);
      if (t.orchard && !orchard_keys.empty())
        for (const auto& a : t.orchard->actions) actions.add(a);
    }
  }
  DecryptedBlock d;
  // Enforced accepts only plaintexts with lead byte 0x02.
  d.sapling = VE_TRYV(trial_decrypt(sapling_keys, outputs, Zip212::Enforced));
  d.orchard = VE_TRYV(orchard_pool::trial_decrypt(orchard_keys, actions));
  return d;
}

namespace {

// The part of a pool's decryption list that belongs to the next `n` entries
// of the block; empty when the list is (no keys for the pool).
template <class T>
std::span<const T> take(const std::vector<T>& all, size_t& at, size_t n) {
  if (all.empty()) return {};
  // Clamps both ends to the list: with 5 entries, at 3 and n 4, from is 3, at becomes 5 and the
  // span holds 2 entries.
  const size_t from = std::min(at, all.size());
  at = from + std::min(n, all.size() - from);
  return std::span(all).subspan(from, at - from);
}

}  // namespace

util::Status scan_decrypted_block(ScanRun& run, chainspec::Network network, const keys::WalletKeys& keys,
                                  const SaplingKeyList& sapling_keys, const SaplingNullifierKeys& sapling_nks,
                                  uint32_t height, const ParsedBlock& block, const DecryptedBlock& decrypted,
                                  ShieldedScan& result) {
  // partial is set before anything changes and cleared only after the whole block succeeds. Any
  // early return from VE_TRY leaves it set, so later blocks and checkpoints are refused.
  if (run.partial) return util::fail(WalletError::internal("the scan holds part of an earlier block"));
  run.partial = true;
  const uint32_t found_before = result.notes_found;
  const size_t txs_before = run.new_txs.size();
  // Cursors into the decryption lists, advanced in the same transaction order in which
  // decrypt_block filled them.
  size_t sapling_at = 0, orchard_at = 0;
  for (const auto& t : block.transactions) {
    TxIdText txid(t);
    bool relevant = false;
    if (t.orchard) {
      const auto found = take(decrypted.orchard, orchard_at, t.orchard->actions.size());
      VE_TRY(scan_orchard(run, keys, *t.orchard, found, height, txid, result, relevant));
    }
    if (t.sapling) {
      const auto found = take(decrypted.sapling, sapling_at, t.sapling->outputs.size());
      VE_TRY(scan_sapling(run, *t.sapling, found, sapling_keys, sapling_nks, height, txid, result, relevant));
    }
    // A transaction with no note or spend of the wallet still counts when its id is one of the
    // wallet's own.
    if (!relevant && run.own_txids && run.own_txids->contains(t.txid.bytes)) relevant = true;
    if (relevant) run.new_txs.push_back(tx_info(network, t, height, static_cast<int64_t>(block.time), keys));
  }

  // The block of every note and of every transaction of the wallet: a
  // verdict on a payment keeps the block it rests on.
  if (result.notes_found != found_before || run.new_txs.size() != txs_before)
    run.new_note_blocks.emplace_back(height, block.hash);
  // Set only after every transaction has been scanned, so the run's height and hash always name
  // the last whole block.
  run.last_hash = block.hash;
  run.height = height;
  run.partial = false;
  return {};
}

util::Status scan_block(ScanRun& run, chainspec::Network network, const keys::WalletKeys& keys,
                        const SaplingKeyList& sapling_keys, const SaplingNullifierKeys& sapling_nks,
                        const orchard_pool::OrchardKeyList& orchard_keys, uint32_t height, const ParsedBlock& block,
                        ShieldedScan& result) {
  const DecryptedBlock decrypted = VE_TRYV(decrypt_block(sapling_keys, orchard_keys, block));
  return scan_decrypted_block(run, network, keys, sapling_keys, sapling_nks, height, block, decrypted, result);
}

namespace {

// Writes the bytes of every present witness into its note's record.
template <class Rec, class Tree>
void write_witnesses(RunNotes<Rec>& notes, const Tree& tree, const std::vector<std::optional<WitnessId>>& slots,
                     const char* missing) {
  // Only indices present in both lists are written; an empty slot means a spent note keeps the
  // witness text it already has.
  const size_t n = std::min(notes.size(), slots.size());
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i]) continue;
    auto b = tree.witness_bytes(*slots[i]);
    // A live slot whose bytes the tree cannot give means the run broke its own invariant.
    if (!b) broken_run(missing);
    notes.set_witness(i, util::to_hex(*b));
  }
}

}  // namespace

void checkpoint(ScanRun& run, records::SaplingState& state) {
  if (run.partial) broken_run("the run holds part of a block");
  write_witnesses(run.sapling_notes, run.sapling_tree, run.sapling_witnesses,
                  "a Sapling note's witness is missing from its tree");
  write_witnesses(run.orchard_notes, run.orchard_tree, run.orchard_witnesses,
                  "an Orchard note's witness is missing from its tree");

  records::ScanPoint tip;
  tip.height = run.height;
  tip.block_hash = run.last_hash;
  // The records are copied, so the run keeps its notes and can go on scanning after the
  // checkpoint.
  tip.tree = tree_to_hex(run.sapling_tree);
  tip.notes = run.sapling_notes.records();
  tip.orchard_tree = orchard_pool::tree_to_hex(run.orchard_tree);
  tip.orchard_notes = run.orchard_notes.records();

  // With 21 entries already in the history, the push makes 22 and the loop trims it back to 21,
  // oldest first.
  if (state.tip) state.history.push_back(std::move(*state.tip));
  state.tip = std::move(tip);
  while (state.history.size() > kHistoryLimit) state.history.pop_front();

  for (auto& t : run.new_txs) {
    // The key is copied before t is moved. A later summary of the same transaction replaces the
    // earlier one.
    std::string key = t.txid;
    state.txs.insert_or_assign(std::move(key), std::move(t));
  }
  run.new_txs.clear();
  // insert_or_assign lets a height that was scanned again replace its earlier hash.
  for (auto& [h, hash] : run.new_note_blocks) state.note_blocks.insert_or_assign(h, std::move(hash));
  run.new_note_blocks.clear();
  for (auto& [h, hash] : run.new_hashes) state.recent_hashes.insert_or_assign(h, std::move(hash));
  run.new_hashes.clear();
  run.checkpoint_height = run.height;
}

records::TxInfo tx_info(chainspec::Network network, const tx::Transaction& t, std::optional<uint32_t> height,
                        std::optional<int64_t> time, const keys::WalletKeys& keys) {
  records::TxInfo info;
  info.txid = t.txid.reversed_hex();
  info.height = height;
  info.time = time;

  // A single input with a null prevout marks a coinbase, whose inputs list stays empty.
  if (t.vin.size() == 1 && t.vin[0].prevout.is_null()) {
    info.coinbase = true;
  } else {
    for (const auto& in : t.vin) info.inputs.emplace_back(util::to_hex_reversed(in.prevout.hash), in.prevout.n);
  }
  for (const auto& out : t.vout) info.outputs.emplace_back(out.value, address::transparent_from_script(network, out.script_pubkey));

  if (t.sapling) {
    info.sapling_spends = static_cast<uint32_t>(t.sapling->spends.size());
    info.sapling_value_balance = t.sapling->value_balance;
    const auto ovks = keys.sapling_ovks();
    // Sent outputs are recovered only with a full Sapling key set, using its first outgoing
    // viewing key.
    if (std::holds_alternative<keys::SaplingFull>(keys.sapling()) && !ovks.empty()) {
      const auto ivks = keys.sapling_ivks();
      for (const auto& r : recover_sent_outputs(t, ovks[0])) {
        // Zero-value outputs and outputs to one of the wallet's own addresses are not listed as
        // sent.
        if (!r || r->note.value == 0) continue;
        if (owns_address(ivks, r->note.recipient)) continue;
        info.sent_to.emplace_back(address::encode_sapling(network, r->note.recipient), r->note.value);
      }
    }
  }
  if (t.orchard) {
    info.orchard_actions = static_cast<uint32_t>(t.orchard->actions.size());
    info.orchard_value_balance = t.orchard->value_balance;
    const auto ovks = keys.orchard_ovks();
    for (const auto& r : orchard_pool::recover_sent_actions(t, ovks)) {
      if (!r || r->note.value == 0) continue;
      // A recipient with a wallet scope is one of the wallet's own addresses and is not listed as
      // sent.
      if (keys.orchard_scope_of(r->note.recipient)) continue;
      info.sent_to.emplace_back(orchard_address_text(network, r->note.recipient), r->note.value);
    }
  }
  return info;
}

}  // namespace sapling
