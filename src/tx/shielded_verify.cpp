// The check of a built shielded transaction against its plan: the bytes are
// read again and nothing the builder reported is trusted.
#include <algorithm>
#include <unordered_set>

#include "address/address.hpp"
#include "orchard_pool/orchard.hpp"
#include "sapling/merkle.hpp"
#include "sapling/notes.hpp"
#include "transparent/keys.hpp"
#include "tx/shielded_build.hpp"
#include "util/hex.hpp"

namespace tx {

namespace {

using util::WalletError;
using RawOutput = std::pair<RawAddress43, uint64_t>;
using ScriptOutput = std::pair<std::vector<uint8_t>, uint64_t>;

// Outputs the keys recover, in output order: for each output the first key
// that decrypts it; value 0 (padding and dummies) is left out.
template <class Found>
void keep_recovered(const std::vector<std::vector<Found>>& per_key, std::vector<RawOutput>& out) {
  // The output count comes from the first key's list only, and `i < found.size()` guards shorter
  // lists from later keys. The `break` runs even when the decrypted value is 0, so a zero-value
  // note found by the external key stops the search and the internal key is not tried for that
  // output.
  const size_t n = per_key.empty() ? 0 : per_key.front().size();
  for (size_t i = 0; i < n; ++i)
    for (const auto& found : per_key)
      if (i < found.size() && found[i]) {
        if (found[i]->note.value != 0) out.emplace_back(found[i]->note.recipient, found[i]->note.value);
        break;
      }
}

// Both vectors are taken by value because they are sorted here. Sorting makes the comparison
// ignore order: {(A,5),(B,3)} and {(B,3),(A,5)} both sort to the same sequence and compare equal.
bool same_multiset(std::vector<RawOutput> a, std::vector<RawOutput> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // The sizes are already known to be equal here, as `raw_outputs_equal` expects.
  return raw_outputs_equal(a, b);
}

}  // namespace

std::vector<std::string> orchard_nullifiers_hex(const OrchardBundle& bundle) {
  std::vector<std::string> out;
  out.reserve(bundle.actions.size());
  for (const auto& a : bundle.actions) out.push_back(util::to_hex(a.nullifier));
  return out;
}

// The four-iterator form of `std::equal` also returns false when the lengths differ.
bool raw_outputs_equal(std::span<const RawOutput> a, std::span<const RawOutput> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool outputs_equal(std::span<const ScriptOutput> a, std::span<const ScriptOutput> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

util::Status verify_built_shielded(chainspec::Network network, uint32_t target_height, bool sapling_allowed,
                                   std::span<const uint8_t> bytes, const Plan& plan,
                                   const keys::SaplingExtSk& sapling_extsk, const util::SecretBytes& orchard_sk) {
  // 1. to 4. Format, pools and branch.
  auto parsed = parse_transaction(bytes);
  // The bytes are parsed with default options, so a consensus branch id that chainspec does not
  // know is refused here.
  if (!parsed) return util::fail(WalletError::internal("reparse: " + parsed.error().text));
  const Transaction& t = *parsed;
  if (t.sapling && !sapling_allowed)
    return util::fail(
        WalletError::orchard_only("the built transaction has a Sapling bundle on a network without Sapling"));
  // With a scheduled NU2 height h, the Sapling bundle fails if the target height is at least h or
  // the expiry height exceeds h - 1. For h = 1000, expiry 999 passes and expiry 1000 fails.
  if (auto nu2 = chainspec::scheduled_nu2_height(network);
      t.sapling && nu2 && (target_height >= *nu2 || t.expiry_height > *nu2 - 1))
    return util::fail(WalletError::orchard_only(
        "the built transaction has a Sapling bundle that could be mined where the network is Orchard only"));
  // The expiry height must fall in the target height's branch, so the transaction cannot stay
  // valid into a later branch that has a different branch id.
  const auto branch = chainspec::branch_for_height(network, target_height);
  if (t.version != 5 || t.consensus_branch_id != chainspec::branch_id_value(branch) ||
      chainspec::branch_for_height(network, t.expiry_height) != branch)
    return util::fail(WalletError::internal("wrong version/branch"));

  // 5. Transparent inputs: the plan's outpoints, in plan order.
  if (t.vin.size() != plan.inputs.size())
    return util::fail(WalletError::internal("transparent input count mismatch"));
  // Inputs are compared position by position. `plan.inputs[i].txid` is compared against the
  // reversed hex of the outpoint hash, matching the display order used for txids.
  for (size_t i = 0; i < t.vin.size(); ++i) {
    const auto& in = t.vin[i].prevout;
    if (util::to_hex_reversed(in.hash) != plan.inputs[i].txid || in.n != plan.inputs[i].output_index)
      return util::fail(WalletError::internal("transparent inputs differ from the plan"));
  }

  // 6. and 7. Transparent outputs.
  const auto recipients = plan_outputs(plan);
  // Transparent outputs are compared in order as (script, value) pairs, unlike the shielded
  // outputs, which are compared as multisets.
  std::vector<ScriptOutput> expected_t, actual_t;
  for (const auto& r : recipients)
    if (r.kind == wallet::RecipientKind::Transparent) {
      // A recipient address that does not decode as transparent for this network returns that
      // error at once.
      auto to = VE_TRYV(address::decode_transparent(network, r.address));
      expected_t.emplace_back(output_script(to), r.amount);
    }
  for (const auto& o : t.vout) actual_t.emplace_back(o.script_pubkey, o.value);
  if (expected_t.size() != actual_t.size() || !outputs_equal(expected_t, actual_t))
    return util::fail(WalletError::internal("transparent outputs differ from the plan"));
  const uint32_t nu1 = chainspec::nu1_height(network);
  // A zero NU1 height skips this check. Otherwise, any transparent output is refused when the
  // expiry height is at or past NU1.
  if (!expected_t.empty() && nu1 != 0 && t.expiry_height >= nu1)
    return util::fail(WalletError::shielded_only("transparent outputs after the shielded-only activation"));

  // 8. The shielded outputs the plan asks for.
  const OutputKeys keys = VE_TRYV(output_keys(sapling_extsk, orchard_sk));
  std::vector<RawOutput> expected_s, expected_o;
  // The wallet's own outputs go to whichever pool the plan chose for change: Orchard when
  // `change_orchard` is set, otherwise Sapling.
  auto own = [&](uint64_t value) {
    if (plan.change_orchard)
      expected_o.emplace_back(keys.orchard_change, value);
    else
      expected_s.emplace_back(keys.sapling_change, value);
  };
  // A plan without a recipient pays its amount to the wallet's own change address. A zero amount
  // adds no expected output, matching `keep_recovered`, which drops value-0 outputs.
  if (!plan.recipient && plan.amount != 0) own(plan.amount);
  if (plan.change != 0) own(plan.change);
  for (const auto& r : recipients) {
    // Transparent recipients were checked above, so only Sapling and Orchard recipients add to the
    // shielded expectations.
    if (r.kind == wallet::RecipientKind::Sapling) {
      auto to = address::decode_sapling(network, r.address);
      if (!to) return util::fail(WalletError::invalid_address(r.address));
      expected_s.emplace_back(*to, r.amount);
    } else if (r.kind == wallet::RecipientKind::Orchard) {
      expected_o.emplace_back(VE_TRYV(orchard_receiver(network, r.address)), r.amount);
    }
  }

  // 9. Sapling: recovered outputs and the nullifiers spent.
  std::vector<RawOutput> decrypted_s, decrypted_o;
  if (t.sapling) {
    std::vector<std::vector<std::optional<sapling::DecryptedNote>>> per_key;
    // Each output is tried with the external key and then the internal key, so both recipient
    // outputs and change outputs can be recovered.
    for (const auto& ovk : {keys.sapling_external_ovk, keys.sapling_internal_ovk})
      per_key.push_back(sapling::recover_sent_outputs(t, ovk));
    keep_recovered(per_key, decrypted_s);
    // Nullifiers are held as hex so they can be compared with the plan's hex strings.
    std::unordered_set<std::string> nfs;
    for (const auto& s : t.sapling->spends) nfs.insert(util::to_hex(s.nullifier));
    const bool all = std::all_of(plan.sapling_spends.begin(), plan.sapling_spends.end(),
                                 [&](const PlannedSpend& s) { return nfs.contains(s.nullifier); });
    // Every planned nullifier must appear, and the bundle must have at least as many spends as the
    // plan.
    if (!all || t.sapling->spends.size() < plan.sapling_spends.size())
      return util::fail(WalletError::internal("Sapling spends differ from the plan"));
  } else if (!plan.sapling_spends.empty()) {
    return util::fail(WalletError::internal("Sapling spends differ from the plan"));
  }

  // 10. and 11. Orchard.
  if (!t.orchard) {
    // Without an Orchard bundle, the plan must have no Orchard spends and no expected Orchard
    // outputs.
    if (!plan.orchard_spends.empty() || !expected_o.empty())
      return util::fail(WalletError::internal("the Orchard bundle is missing"));
  } else {
    if (!chainspec::nu1_active_at(network, target_height))
      return util::fail(WalletError::internal("an Orchard bundle before NU1"));
    if (plan.orchard_spends.empty() && expected_o.empty())
      return util::fail(WalletError::internal("unexpected Orchard bundle"));
    // Both Orchard keys go into a single call, which yields one result list. `keep_recovered` then
    // sees just one key's list.
    const std::array<keys::Key32, 2> ovks{keys.orchard_external_ovk, keys.orchard_internal_ovk};
    std::vector<std::vector<std::optional<orchard_pool::DecryptedNote>>> per_key{
        orchard_pool::recover_sent_actions(t, ovks)};
    keep_recovered(per_key, decrypted_o);
    const auto nfs = orchard_nullifiers_hex(*t.orchard);
    for (const auto& s : plan.orchard_spends)
      if (std::find(nfs.begin(), nfs.end(), s.nullifier) == nfs.end())
        return util::fail(WalletError::internal("Orchard spends differ from the plan"));
    // Orchard spends are refused when the bundle's anchor equals the root of the empty depth-32
    // Orchard tree.
    if (!plan.orchard_spends.empty() && t.orchard->anchor == sapling::empty_root(sapling::Pool::Orchard, 32))
      return util::fail(WalletError::internal("Orchard spends with an empty anchor"));
  }

  // 12. Outputs per pool, as multisets.
  if (!same_multiset(expected_s, decrypted_s))
    return util::fail(WalletError::internal("Sapling outputs differ from the plan"));
  if (!same_multiset(expected_o, decrypted_o))
    return util::fail(WalletError::internal("Orchard outputs differ from the plan"));

  // 13. The fee the transaction pays.
  __int128 fee = 0;
  // The fee is the sum of both pool value balances plus the planned transparent inputs, minus the
  // transparent outputs. For example, shielding a 100000 input with no vout and an Orchard balance
  // of -90000 gives 10000. The 128-bit sum cannot overflow.
  if (t.sapling) fee += t.sapling->value_balance;
  if (t.orchard) fee += t.orchard->value_balance;
  for (const auto& u : plan.inputs) fee += u.value;
  for (const auto& o : t.vout) fee -= o.value;
  // Besides matching the computed fee, the plan's fee must not exceed `kFeeCap`.
  if (fee != static_cast<__int128>(plan.fee) || plan.fee > kFeeCap)
    return util::fail(WalletError::internal("fee after build is " + std::to_string(static_cast<int64_t>(fee)) +
                                            ", plan says " + std::to_string(plan.fee)));
  return {};
}

}  // namespace tx
