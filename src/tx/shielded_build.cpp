#include "tx/shielded_build.hpp"

#include "tx/transparent_build.hpp"
#include "tx/transparent_sign.hpp"

#include <secp256k1.h>
#include <shielded/keys.h>

#include <algorithm>

#include "address/address.hpp"
#include "chainspec/amount.hpp"
#include "chainspec/memo.hpp"
#include "orchard_pool/orchard.hpp"
#include "sapling/notes.hpp"
#include "transparent/keys.hpp"
#include "util/bridge.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace tx {

namespace {

using util::WalletError;

WalletError amount_out_of_range() { return WalletError::internal("amount out of range"); }

// The first unspent record with the planned nullifier and value.
template <class Rec>
const Rec* find_note(std::span<const Rec> notes, const PlannedSpend& s) {
  // A note matches only if it is unspent and has the planned value as well as the planned
  // nullifier, so a changed value reads as stale.
  for (const auto& n : notes)
    if (n.nullifier == s.nullifier && !n.spent_in && n.value == s.value) return &n;
  return nullptr;
}

AuthPath auth_path(const std::array<sapling::Node, 32>& nodes) {
  AuthPath p{};
  // The 32 path nodes are copied in the same order.
  std::copy(nodes.begin(), nodes.end(), p.begin());
  return p;
}

util::Result<keys::OrchardFvk> orchard_fvk(const util::SecretBytes& sk) {
  keys::OrchardFvk fvk{};
  VE_TRY(util::bridge_status(shd_orchard_fvk_from_sk(sk.data(), sk.size(), fvk.data()), "orchard full viewing key"));
  return fvk;
}

util::Status add_transparent_inputs(TxBuilder& b, const Plan& plan, const wallet::InputKeys& keys) {
  for (const auto& in : plan.inputs) {
    // The key is looked up by the input's address. The P2PKH script is rebuilt from that key's
    // public-key hash, not taken from the stored output.
    auto secret = keys.secret_key(in.address);
    if (!secret) return util::fail(WalletError::internal("no key for " + in.address));
    util::SecretBytes sk(secret->begin(), secret->end());
    const auto hash = transparent::hash160_of_pubkey(transparent::public_key_of(sk));
    const auto script = transparent::p2pkh_script(hash);
    if (in.value > chainspec::MAX_MONEY) return util::fail(amount_out_of_range());
    const chainspec::TxId txid = VE_TRYV(txid_from_hex(in.txid));
    TxIn txin;
    txin.prevout.hash = txid.bytes;
    txin.prevout.n = in.output_index;
    b.tx.vin.push_back(std::move(txin));
    // vin, spent and input_secrets grow together, so index i names the same input in all three
    // when prove_and_sign signs.
    b.spent.push_back(SpentOutput{in.value, {script.begin(), script.end()}});
    b.input_secrets.push_back(std::move(sk));
    ++b.counts.transparent_inputs;
  }
  return {};
}

util::Status add_sapling_spends(TxBuilder& b, const ShieldedBuild& in) {
  if (in.plan->sapling_spends.empty()) return {};
  // Full viewing keys of both scopes of the account key.
  auto external = VE_TRYV(keys::sapling_extfvk_of(*in.sapling_extsk));
  keys::SaplingExtSk internal_sk(SHD_SAPLING_EXTSK_LEN);
  VE_TRY(util::bridge_status(shd_sapling_extsk_derive_internal(in.sapling_extsk->data(), in.sapling_extsk->size(),
                                                               internal_sk.data()),
                             "sapling internal key"));
  auto internal = VE_TRYV(keys::sapling_extfvk_of(internal_sk));
  for (const auto& s : in.plan->sapling_spends) {
    const records::NoteRec* rec = find_note(in.sapling_notes, s);
    if (!rec) return util::fail(WalletError::preview_stale("a shielded note is no longer spendable"));
    auto witness = VE_TRYV(sapling::witness_from_hex(*rec));
    // The bundle has one anchor for all spends (the digest hashes b.anchor beside each spend), so
    // each witness root must equal it.
    if (witness.root() != in.sapling_anchor)
      return util::fail(WalletError::internal("note witness does not match the anchor"));
    auto path = witness.path();
    if (!path) return util::fail(WalletError::internal("empty witness"));
    const auto& fvk = rec->internal ? internal : external;
    auto note = VE_TRYV(sapling::note_from_record(*rec));
    auto added = b.bundles.add_sapling_spend(fvk, note.recipient, note.value, note.rseed_kind, note.rseed,
                                             auth_path(path->first), path->second);
    if (!added) return util::fail(WalletError::internal("spend: " + added.error()));
    ++b.counts.sapling_spends;
  }
  return {};
}

util::Status add_orchard_spends(TxBuilder& b, const ShieldedBuild& in, const keys::OrchardFvk& fvk) {
  for (const auto& s : in.plan->orchard_spends) {
    const records::OrchardNoteRec* rec = find_note(in.orchard_notes, s);
    if (!rec) return util::fail(WalletError::preview_stale("an Orchard note is no longer spendable"));
    auto note = VE_TRYV(orchard_pool::note_from_record(*rec));
    // Recomputing the nullifier from the note and this account's key, then comparing its hex with
    // the stored text, checks that the key owns the note.
    auto nf = orchard_pool::note_nullifier(note, fvk);
    if (!nf || util::to_hex(*nf) != rec->nullifier)
      return util::fail(WalletError::internal("Orchard note does not match its nullifier"));
    auto witness = VE_TRYV(orchard_pool::witness_from_hex(*rec));
    if (witness.root() != in.orchard_anchor)
      return util::fail(WalletError::internal("Orchard note witness does not match the anchor"));
    auto path = witness.path();
    if (!path) return util::fail(WalletError::internal("empty Orchard witness"));
    const AuthPath nodes = auth_path(path->first);
    auto cmx = orchard_pool::note_cmx(note);
    // The root is rehashed from the note's own commitment, so a witness for another leaf fails
    // here even when its stored root matches. A failed cmx also fails here.
    auto root = cmx ? orchard_path_root(*cmx, nodes, path->second) : std::nullopt;
    if (!root || *root != in.orchard_anchor)
      return util::fail(WalletError::internal("Orchard witness is not for this note"));
    auto added = b.bundles.add_orchard_spend(fvk, note.recipient, note.value, note.rho, note.rseed, nodes,
                                             path->second);
    if (!added) return util::fail(WalletError::internal("Orchard spend: " + added.error()));
    ++b.counts.orchard_spends;
  }
  return {};
}

// A recipient's memo field; the empty memo when it has none.
util::Result<MemoBytes512> recipient_memo(const wallet::Recipient& r) {
  if (!r.memo) return chainspec::MemoField::empty().bytes();
  return memo_from_hex(*r.memo);
}

util::Status add_recipient(TxBuilder& b, const OutputKeys& keys, const wallet::Recipient& r) {
  switch (r.kind) {
    case wallet::RecipientKind::Transparent: {
      auto to = VE_TRYV(address::decode_transparent(b.network, r.address));
      auto value = VE_TRYV(checked_amount(r.amount));
      auto script = output_script(to);
      // Bytes are counted as serialized: 8 for the value, 1 for the script length, then the
      // script. A 25-byte P2PKH script counts 34.
      b.counts.transparent_output_bytes += 8 + 1 + script.size();
      ++b.counts.transparent_outputs;
      b.tx.vout.push_back(TxOut{value, std::move(script)});
      return {};
    }
    case wallet::RecipientKind::Sapling: {
      auto to = address::decode_sapling(b.network, r.address);
      if (!to) return util::fail(WalletError::invalid_address(r.address));
      auto value = VE_TRYV(checked_amount(r.amount));
      auto memo = VE_TRYV(recipient_memo(r));
      // Recipient outputs use the external outgoing viewing key; the wallet's own outputs use the
      // internal one.
      auto added = b.bundles.add_sapling_output(*to, value, memo, &keys.sapling_external_ovk);
      if (!added) return util::fail(WalletError::internal("output: " + added.error()));
      ++b.counts.sapling_outputs;
      return {};
    }
    case wallet::RecipientKind::Orchard: {
      auto to = VE_TRYV(orchard_receiver(b.network, r.address));
      auto value = VE_TRYV(checked_amount(r.amount));
      auto memo = VE_TRYV(recipient_memo(r));
      auto added = b.bundles.add_orchard_output(to, value, memo, &keys.orchard_external_ovk);
      if (!added) return util::fail(WalletError::internal("Orchard output: " + added.error()));
      ++b.counts.orchard_outputs;
      return {};
    }
  }
  // Reached only for a kind value outside the three handled above.
  return util::fail(WalletError::internal("unknown recipient kind"));
}

// Proofs, then the signatures over the finished effecting data.
util::Status prove_and_sign(TxBuilder& b, const ShieldedBuild& in) {
  // The order is: build proofs; fill, with signatures still zero; hash the effecting data; sign;
  // fill again to copy the signatures. The shielded sighash reads no signatures, so the zeros do
  // not change it.
  auto fail = [](const std::string& why) { return util::fail(WalletError::internal("build: " + why)); };
  if (auto r = b.bundles.build(in.prover->handle(), true, *in.sapling_extsk); !r) return fail(r.error());
  if (auto r = b.bundles.fill(b.tx); !r) return fail(r.error());
  auto sighash = shielded_sighash(b.tx, b.spent);
  if (!sighash) return fail(sighash.error().text);
  if (auto r = b.bundles.sign(*sighash, *in.sapling_extsk, *in.orchard_sk); !r) return fail(r.error());
  if (auto r = b.bundles.fill(b.tx); !r) return fail(r.error());
  for (size_t i = 0; i < b.tx.vin.size(); ++i) {
    // Transparent inputs are signed last. The script_sig each one sets is in no signature hash, so
    // signing one input never changes another input's hash.
    auto h = transparent_sighash_all(b.tx, b.spent, i);
    if (!h) return fail(h.error().text);
    // input_secrets[i] pairs with vin[i] because both were pushed in the same loop. The first 32
    // bytes of the secret sign.
    const auto& sk = b.input_secrets[i];
    b.tx.vin[i].script_sig = VE_TRYV(p2pkh_script_sig(std::span<const uint8_t, 32>(sk.data(), 32),
                                                      transparent::public_key_of(sk), *h));
  }
  // The txid is computed last, once everything it covers is final.
  b.tx.txid = txid_v5(b.tx);
  return {};
}

}  // namespace

util::Result<uint64_t> checked_amount(uint64_t value) {
  if (value > chainspec::MAX_MONEY) return util::fail(amount_out_of_range());
  return value;
}

util::Result<MemoBytes512> memo_from_hex(std::string_view hex) {
  auto bytes = util::from_hex(hex);
  // Bad hex, or more than 512 decoded bytes, fails. Shorter memos are zero-padded at the end.
  if (!bytes || bytes->size() > 512) return util::fail(WalletError::internal("memo"));
  MemoBytes512 memo{};
  std::copy(bytes->begin(), bytes->end(), memo.begin());
  return memo;
}

util::Result<RawAddress43> orchard_receiver(chainspec::Network network, std::string_view address) {
  auto decoded = VE_TRYV(address::decode_unified(network, address));
  // A decode error is passed on; an address with no Orchard receiver fails as InvalidAddress.
  if (!decoded || !decoded->orchard)
    return util::fail(WalletError::invalid_address(std::string(address) + " has no Orchard receiver"));
  return *decoded->orchard;
}

util::Result<TxBuilder> new_builder(chainspec::Network network, uint32_t target_height, const Anchor& sapling_anchor,
                                    const Anchor& orchard_anchor) {
  const auto branch = chainspec::branch_for_height(network, target_height);
  // The branch comes from the target height, and Sprout has no version-5 format.
  if (branch == chainspec::BranchId::Sprout)
    return util::fail(WalletError::internal("transaction version for block " + std::to_string(target_height) +
                                            ": the Sprout branch has no version-5 transactions"));
  // Both anchors are passed non-null, so the bundles use them rather than the empty-tree root.
  auto bundles = BundleBuilder::make(false, &sapling_anchor, &orchard_anchor);
  if (!bundles)
    return util::fail(WalletError::internal("transaction version for block " + std::to_string(target_height) + ": " +
                                            bundles.error()));
  TxBuilder b{.network = network, .target_height = target_height, .tx = {}, .bundles = std::move(*bundles)};
  b.tx.version = 5;
  b.tx.overwintered = true;
  b.tx.version_group_id = kV5VersionGroupId;
  b.tx.consensus_branch_id = chainspec::branch_id_value(branch);
  // This is the default expiry; build_shielded replaces it with the plan's expiry.
  b.tx.expiry_height = target_height + chainspec::kExpiryDelta;
  return b;
}

util::Result<OutputKeys> output_keys(const keys::SaplingExtSk& sapling_extsk, const util::SecretBytes& orchard_sk) {
  auto extfvk = VE_TRYV(keys::sapling_extfvk_of(sapling_extsk));
  keys::SaplingFull sapling{};
  // The diversifiable viewing key is dfvk.size() bytes of the extended key, starting at offset 41.
  std::copy_n(extfvk.begin() + 41, sapling.dfvk.size(), sapling.dfvk.begin());
  keys::OrchardFull orchard{VE_TRYV(orchard_fvk(orchard_sk))};
  auto set = VE_TRYV(keys::WalletKeys::make(sapling, orchard));
  const auto sovks = set.sapling_ovks();
  const auto oovks = set.orchard_ovks();
  auto schange = set.sapling_internal_address();
  auto ochange = set.orchard_internal_address();
  // Each pool must yield exactly two outgoing viewing keys and a change address. Index 0 and index
  // 1 fill OutputKeys in its declaration order, which add_recipient and add_own_output read as
  // external and internal.
  if (sovks.size() != 2 || oovks.size() != 2 || !schange || !ochange)
    return util::fail(WalletError::internal("output keys"));
  return OutputKeys{sovks[0], sovks[1], *schange, oovks[0], oovks[1], *ochange};
}

util::Status add_own_output(TxBuilder& b, const OutputKeys& keys, const Plan& plan, uint64_t value) {
  VE_TRY(checked_amount(value));
  const auto memo = chainspec::MemoField::empty().bytes();
  // The wallet's own outputs carry the empty memo and go to the change address of the plan's
  // change pool.
  if (plan.change_orchard) {
    auto added = b.bundles.add_orchard_output(keys.orchard_change, value, memo, &keys.orchard_internal_ovk);
    if (!added) return util::fail(WalletError::internal("Orchard output: " + added.error()));
    ++b.counts.orchard_outputs;
  } else {
    auto added = b.bundles.add_sapling_output(keys.sapling_change, value, memo, &keys.sapling_internal_ovk);
    if (!added) return util::fail(WalletError::internal("output: " + added.error()));
    ++b.counts.sapling_outputs;
  }
  return {};
}

util::Result<BuiltTx> build_shielded(const ShieldedBuild& in) {
  if (!in.plan) return util::fail(WalletError::internal("no plan"));
  if (!in.sapling_extsk || !in.orchard_sk || !in.transparent_keys || !in.prover || !*in.prover)
    return util::fail(WalletError::watch_only("no spending key"));
  const Plan& plan = *in.plan;

  // 1. The plan balances.
  unsigned __int128 ins = 0, outs = plan.amount;
  // The sums run in 128 bits, so many 64-bit values cannot wrap: two inputs of 2^63 reach 2^64
  // exactly.
  for (const auto& u : plan.inputs) ins += u.value;
  for (const auto& s : plan.sapling_spends) ins += s.value;
  for (const auto& s : plan.orchard_spends) ins += s.value;
  for (const auto& r : plan.other_recipients) outs += r.amount;
  outs += plan.change;
  outs += plan.fee;
  // The inputs must equal amount plus the other recipients, change and fee, exactly.
  if (ins != outs) return util::fail(WalletError::internal("shielded plan does not balance"));
  // 2. Fee cap; 3. expiry.
  if (plan.fee > kFeeCap) return util::fail(WalletError::fee_cap_exceeded(plan.fee, kFeeCap));
  // An expiry equal to the target height is allowed.
  if (in.expiry_height < in.target_height)
    return util::fail(WalletError::internal("expiry before the target block"));
  // 4. and 5. The pools the network allows at the target height.
  const PlanCounts planned = plan_counts(in.network, plan);
  if ((planned.orchard_spends > 0 || planned.orchard_outputs > 0) &&
      !chainspec::nu1_active_at(in.network, in.target_height))
    return util::fail(WalletError::refused("no Orchard before the network upgrade NU1"));
  if (planned.sapling_spends > 0 || planned.sapling_outputs > 0) {
    if (!in.sapling_allowed)
      return util::fail(WalletError::orchard_only(
          "this network has no Sapling: the payment would spend or create a Sapling note"));
    // Sapling is refused if the transaction could be mined at or after NU2. With NU2 at 1000,
    // expiry 999 passes, while expiry 1000, or any target from 1000, fails.
    if (auto nu2 = chainspec::scheduled_nu2_height(in.network);
        nu2 && (in.target_height >= *nu2 || in.expiry_height > *nu2 - 1))
      return util::fail(WalletError::orchard_only("a transaction with Sapling notes expiring at block " +
                                                  std::to_string(in.expiry_height) +
                                                  " could be mined where the network is Orchard only"));
  }
  // 6. The builder.
  TxBuilder b = VE_TRYV(new_builder(in.network, in.target_height, in.sapling_anchor, in.orchard_anchor));
  // The plan's expiry replaces the default and is checked again after serialization.
  b.tx.expiry_height = in.expiry_height;
  // 7. to 9. Inputs.
  VE_TRY(add_transparent_inputs(b, plan, *in.transparent_keys));
  VE_TRY(add_sapling_spends(b, in));
  // The Orchard key is derived only when an Orchard note is spent.
  if (!plan.orchard_spends.empty()) {
    auto fvk = VE_TRYV(orchard_fvk(*in.orchard_sk));
    VE_TRY(add_orchard_spends(b, in, fvk));
  }
  // 10. to 13. Outputs: own payment, recipients, change.
  const OutputKeys keys = VE_TRYV(output_keys(*in.sapling_extsk, *in.orchard_sk));
  // With no recipient, the wallet pays itself plan.amount, and plan_outputs then holds only the
  // other recipients.
  if (!plan.recipient) VE_TRY(add_own_output(b, keys, plan, plan.amount));
  for (const auto& r : plan_outputs(plan)) VE_TRY(add_recipient(b, keys, r));
  if (plan.change != 0) VE_TRY(add_own_output(b, keys, plan, plan.change));
  // 14. The ZIP-317 fee of what the builder holds.
  const uint64_t fee = VE_TRYV(zip317_fee(in.network, in.target_height, b.counts));
  // b.counts reflect what was actually added, real transparent script sizes included. A plan whose
  // fee no longer matches these counts fails here, before any proving.
  if (fee != plan.fee)
    return util::fail(WalletError::internal("fee " + std::to_string(plan.fee) + " differs from ZIP-317 fee " +
                                            std::to_string(fee)));
  // 15. to 17. Prove, sign, serialize.
  VE_TRY(prove_and_sign(b, in));
  auto raw = write_v5(b.tx);
  if (!raw) return util::fail(WalletError::io(raw.error().text));
  // Parsing the written bytes back gives the txid as read and confirms that the expiry survived
  // serialization.
  auto written = parse_transaction(*raw);
  if (!written || written->expiry_height != in.expiry_height)
    return util::fail(WalletError::internal("expiry height differs from the plan"));
  // 18. The bytes against the plan.
  VE_TRY(verify_built_shielded(in.network, in.target_height, in.sapling_allowed, *raw, plan, *in.sapling_extsk,
                               *in.orchard_sk));
  // The txid is returned as reversed hex.
  return BuiltTx{written->txid.reversed_hex(), std::move(*raw), in.expiry_height};
}

}  // namespace tx
