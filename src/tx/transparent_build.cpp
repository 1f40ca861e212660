// Transparent-only transactions: assembled from a checked plan, signed input
// by input over the ZIP-244 SIGHASH_ALL digests, and read back and compared
// with the plan before anyone may broadcast them.
#include "tx/transparent_build.hpp"

#include "tx/transparent_sign.hpp"

#include <secp256k1.h>

#include <cstdio>

#include "chainspec/amount.hpp"
#include "transparent/keys.hpp"
#include "tx/transaction.hpp"
#include "util/hex.hpp"

namespace tx {

namespace {

using util::WalletError;

// A 32-bit id as "0x" and its hex digits without leading zeros ("0x0" for 0).
std::string hex_id(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::vector<uint8_t> change_script(const KeyHash20& hash) {
  const auto s = transparent::p2pkh_script(hash);
  return {s.begin(), s.end()};
}

// The outputs a plan pays, in order: the payment, then any change.
std::vector<TxOut> expected_outputs(const TransparentPlan& plan, const address::TransparentAddr& to,
                                    const std::optional<KeyHash20>& change_hash) {
  std::vector<TxOut> out;
  out.push_back(TxOut{plan.payment, output_script(to)});
  if (plan.change != 0 && change_hash) out.push_back(TxOut{plan.change, change_script(*change_hash)});
  return out;
}

bool transparent_only_branch(uint32_t id) {
  using chainspec::BranchId;
  const auto b = chainspec::branch_from_value(id);
  return b && (*b == BranchId::Nu6 || *b == BranchId::Nu6_2 || *b == BranchId::Nu6_3);
}

}  // namespace

util::Result<chainspec::TxId> txid_from_hex(std::string_view text) {
  auto bytes = util::from_hex_array<32>(text);
  if (!bytes) return util::fail(WalletError::internal("bad txid " + std::string(text)));
  chainspec::TxId id;
  std::copy(bytes->rbegin(), bytes->rend(), id.bytes.begin());
  return id;
}

util::Result<std::pair<std::string, std::vector<uint8_t>>> build_transparent(
    chainspec::Network network, uint32_t target, uint32_t expiry, const TransparentPlan& plan,
    const address::TransparentAddr& to, const std::optional<KeyHash20>& change_hash, const wallet::InputKeys& keys) {
  VE_TRY(check_transparent_plan(plan));

  // Transparent payments end at NU1; an unscheduled Regtest NU1 never comes.
  const uint32_t nu1 = chainspec::nu1_height(network);
  const bool nu1_scheduled = !(network == chainspec::Network::Regtest && nu1 == 0);
  if (nu1_scheduled && (target >= nu1 || expiry >= nu1))
    return util::fail(WalletError::shielded_only("transparent payments are not allowed on " +
                                                 std::string(chainspec::network_name(network)) + " from block " +
                                                 std::to_string(nu1) + "; pay a Sapling address"));

  const chainspec::BranchId branch = chainspec::branch_for_height(network, target);
  const uint32_t branch_id = chainspec::branch_id_value(branch);
  if (target == 0 || chainspec::branch_for_height(network, expiry) != branch)
    return util::fail(WalletError::internal("unexpected branch id " + hex_id(branch_id)));

  Transaction t;
  t.version = 5;
  t.overwintered = true;
  t.version_group_id = kV5VersionGroupId;
  t.consensus_branch_id = branch_id;
  t.lock_time = 0;
  t.expiry_height = expiry;

  // Each input's key stays where the wallet keeps it (a wiped buffer); only
  // a view of it is held here.
  struct Signer {
    std::span<const uint8_t, 32> secret;
    transparent::PublicKey pub;
  };
  std::vector<Signer> signers;
  std::vector<SpentOutput> spent;
  signers.reserve(plan.inputs.size());
  spent.reserve(plan.inputs.size());
  for (const auto& u : plan.inputs) {
    const auto secret = keys.secret_key(u.address);
    if (!secret) return util::fail(WalletError::internal("no key for " + u.address));
    if (!transparent::valid_secret(*secret))
      return util::fail(WalletError::internal("input: the key held for " + u.address + " is not a valid secret key"));
    const transparent::PublicKey pub = transparent::public_key_of(*secret);
    const transparent::KeyHash hash = transparent::hash160_of_pubkey(pub);
    // A key that does not pay the input's address would sign over a script
    // the spent output does not have: refuse it here rather than at the node.
    if (transparent::p2pkh_address(network, hash) != u.address)
      return util::fail(WalletError::internal("input: the key held for " + u.address + " belongs to another address"));
    if (u.value > chainspec::MAX_MONEY) return util::fail(WalletError::internal("amount out of range"));
    const chainspec::TxId prev = VE_TRYV(txid_from_hex(u.txid));
    t.vin.push_back(TxIn{OutPoint{prev.bytes, u.output_index}, {}, 0xFFFFFFFFu});
    spent.push_back(SpentOutput{u.value, change_script(hash)});
    signers.push_back(Signer{*secret, pub});
  }

  if (plan.payment > chainspec::MAX_MONEY) return util::fail(WalletError::internal("amount out of range"));
  t.vout.push_back(TxOut{plan.payment, output_script(to)});
  if (plan.change != 0) {
    if (!change_hash) return util::fail(WalletError::internal("change without change address"));
    if (plan.change > chainspec::MAX_MONEY) return util::fail(WalletError::internal("amount out of range"));
    t.vout.push_back(TxOut{plan.change, change_script(*change_hash)});
  }
  if (t.vin.empty() && t.vout.empty()) return util::fail(WalletError::internal("empty bundle"));

  // Every digest is taken over the unsigned transaction (ZIP-244 digests do
  // not cover the signature scripts), then the scripts are filled in.
  std::vector<util::Hash256> sighashes;
  sighashes.reserve(t.vin.size());
  for (size_t i = 0; i < t.vin.size(); ++i) {
    auto h = transparent_sighash_all(t, spent, i);
    if (!h) return util::fail(WalletError::internal("signing: " + h.error().text));
    sighashes.push_back(*h);
  }
  for (size_t i = 0; i < t.vin.size(); ++i)
    t.vin[i].script_sig = VE_TRYV(p2pkh_script_sig(signers[i].secret, signers[i].pub, sighashes[i]));

  t.txid = txid_v5(t);
  auto bytes = write_v5(t);
  if (!bytes) return util::fail(WalletError::io(bytes.error().text));
  VE_TRY(verify_signed_transparent(*bytes, plan, to, change_hash));
  return std::pair{t.txid.reversed_hex(), std::move(*bytes)};
}

util::Status verify_signed_transparent(std::span<const uint8_t> bytes, const TransparentPlan& plan,
                                       const address::TransparentAddr& to,
                                       const std::optional<KeyHash20>& change_hash) {
  auto parsed = parse_transaction(bytes);
  if (!parsed) return util::fail(WalletError::internal("reparse: " + parsed.error().text));
  const Transaction& t = *parsed;
  if (t.version != 5 || !t.overwintered || !transparent_only_branch(t.consensus_branch_id))
    return util::fail(WalletError::internal("reparsed tx has wrong version/branch"));
  if (t.sapling || t.orchard) return util::fail(WalletError::internal("unexpected shielded data"));
  if (t.vin.empty() && t.vout.empty()) return util::fail(WalletError::internal("no transparent bundle"));

  if (t.vin.size() != plan.inputs.size()) return util::fail(WalletError::internal("input count mismatch"));
  // The fee below is worked out from the plan's values, so the transaction
  // must spend exactly the plan's outputs.
  for (size_t i = 0; i < t.vin.size(); ++i) {
    const chainspec::TxId prev = VE_TRYV(txid_from_hex(plan.inputs[i].txid));
    if (t.vin[i].prevout.hash != prev.bytes || t.vin[i].prevout.n != plan.inputs[i].output_index)
      return util::fail(WalletError::internal("input mismatch after signing"));
  }

  const std::vector<TxOut> want = expected_outputs(plan, to, change_hash);
  if (want.size() != t.vout.size()) return util::fail(WalletError::internal("output count mismatch"));
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i].value != t.vout[i].value || want[i].script_pubkey != t.vout[i].script_pubkey)
      return util::fail(WalletError::internal("output mismatch after signing"));

  __int128 balance = 0;
  for (const auto& u : plan.inputs) balance += u.value;
  for (const auto& o : t.vout) balance -= o.value;
  if (balance != static_cast<__int128>(plan.fee) || plan.fee > kFeeCap)
    return util::fail(WalletError::internal("fee mismatch after signing"));
  return {};
}

}  // namespace tx
