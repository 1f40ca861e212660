// ZIP-244 digests of version-5 transactions: the transaction id, the
// authorizing-data digest and the signature hashes.
#include <array>
#include <cstring>

#include "tx/transaction.hpp"
#include "tx/wire.hpp"

namespace tx {

namespace {

// BLAKE2b-256 under a 16-byte personalisation, fed field by field.
class H {
 public:
  // Every personalisation passed to this class below is exactly 16 characters, and every digest is
  // 32 bytes.
  explicit H(std::string_view personal) : h_(32, personal) {}
  explicit H(std::span<const uint8_t> personal) : h_(32, personal) {}
  H& bytes(std::span<const uint8_t> b) {
    h_.update(b);
    return *this;
  }
  H& u8(uint8_t v) { return bytes({&v, 1}); }
  // Integers are fed little-endian at a fixed width, so u32(1) adds the bytes 01 00 00 00.
  H& u32(uint32_t v) {
    uint8_t b[4];
    wire::store_le(b, v, 4);
    return bytes({b, 4});
  }
  H& u64(uint64_t v) {
    uint8_t b[8];
    wire::store_le(b, v, 8);
    return bytes({b, 8});
  }
  // A script is fed as its compact-size length followed by its bytes: a 25-byte script adds the
  // byte 0x19, then the 25 bytes.
  H& script(std::span<const uint8_t> s) {
    uint8_t b[9];
    const size_t n = wire::encode_compact(s.size(), b);
    bytes({b, n});
    return bytes(s);
  }
  util::Hash256 finish() { return h_.finish256(); }

 private:
  util::Blake2b h_;
};

// This is the digest of no input under a personalisation. An absent bundle and an empty bundle
// therefore give the same digest.
util::Hash256 empty(std::string_view personal) { return H(personal).finish(); }

// The 16-byte personalisation: a 12-byte prefix and the branch id.
std::array<uint8_t, 16> branch_personal(std::string_view prefix12, uint32_t branch) {
  std::array<uint8_t, 16> p{};
  // The branch id goes little-endian after the 12 prefix bytes, so each consensus branch gives a
  // different root for the same transaction.
  std::memcpy(p.data(), prefix12.data(), 12);
  wire::store_le(p.data() + 12, branch, 4);
  return p;
}

util::Hash256 header_digest(const Transaction& t) {
  // The top bit of the version word carries the overwintered flag, so an overwintered version 5
  // hashes as 0x80000005.
  return H("ZTxIdHeadersHash")
      .u32(t.version | (t.overwintered ? 0x80000000u : 0u))
      .u32(t.version_group_id)
      .u32(t.consensus_branch_id)
      .u32(t.lock_time)
      .u32(t.expiry_height)
      .finish();
}

util::Hash256 prevouts_digest(const Transaction& t) {
  H h("ZTxIdPrevoutHash");
  // Each input adds its 32-byte previous txid and its 4-byte output index, in input order.
  for (const auto& in : t.vin) h.bytes(in.prevout.hash).u32(in.prevout.n);
  return h.finish();
}

util::Hash256 sequence_digest(const Transaction& t) {
  H h("ZTxIdSequencHash");
  for (const auto& in : t.vin) h.u32(in.sequence);
  return h.finish();
}

util::Hash256 outputs_digest(const Transaction& t) {
  H h("ZTxIdOutputsHash");
  for (const auto& o : t.vout) h.u64(o.value).script(o.script_pubkey);
  return h.finish();
}

util::Hash256 transparent_digest(const Transaction& t) {
  // With no transparent inputs or outputs, this part is the empty digest, not a hash of three
  // empty sub-digests.
  if (t.vin.empty() && t.vout.empty()) return empty("ZTxIdTranspaHash");
  return H("ZTxIdTranspaHash").bytes(prevouts_digest(t)).bytes(sequence_digest(t)).bytes(outputs_digest(t)).finish();
}

util::Hash256 sapling_digest(const Transaction& t) {
  if (!t.sapling || (t.sapling->spends.empty() && t.sapling->outputs.empty())) return empty("ZTxIdSaplingHash");
  const auto& b = *t.sapling;
  util::Hash256 spends;
  if (b.spends.empty()) {
    spends = empty("ZTxIdSSpendsHash");
  } else {
    H compact("ZTxIdSSpendCHash");
    H noncompact("ZTxIdSSpendNHash");
    for (const auto& s : b.spends) {
      compact.bytes(s.nullifier);
      noncompact.bytes(s.cv).bytes(b.anchor).bytes(s.rk);
    }
    spends = H("ZTxIdSSpendsHash").bytes(compact.finish()).bytes(noncompact.finish()).finish();
  }
  util::Hash256 outputs;
  if (b.outputs.empty()) {
    outputs = empty("ZTxIdSOutputHash");
  } else {
    H compact("ZTxIdSOutC__Hash");
    H memos("ZTxIdSOutM__Hash");
    H noncompact("ZTxIdSOutN__Hash");
    for (const auto& o : b.outputs) {
      // The note ciphertext is split in three: its first 52 bytes go to the compact hash, the
      // 512-byte memo to its own hash, and everything from byte 564 to the non-compact hash.
      // enc_ciphertext must therefore hold at least 564 bytes.
      const std::span<const uint8_t> enc(o.enc_ciphertext);
      compact.bytes(o.cmu).bytes(o.ephemeral_key).bytes(enc.first(52));
      memos.bytes(enc.subspan(52, 512));
      noncompact.bytes(o.cv).bytes(enc.subspan(564)).bytes(o.out_ciphertext);
    }
    outputs = H("ZTxIdSOutputHash").bytes(compact.finish()).bytes(memos.finish()).bytes(noncompact.finish()).finish();
  }
  // The signed value balance is hashed as its 64-bit two's-complement pattern, so -1 feeds eight
  // 0xFF bytes.
  return H("ZTxIdSaplingHash").bytes(spends).bytes(outputs).u64(static_cast<uint64_t>(b.value_balance)).finish();
}

util::Hash256 orchard_digest(const Transaction& t) {
  if (!t.orchard || t.orchard->actions.empty()) return empty("ZTxIdOrchardHash");
  const auto& b = *t.orchard;
  H compact("ZTxIdOrcActCHash");
  H memos("ZTxIdOrcActMHash");
  H noncompact("ZTxIdOrcActNHash");
  for (const auto& a : b.actions) {
    const std::span<const uint8_t> enc(a.enc_ciphertext);
    compact.bytes(a.nullifier).bytes(a.cmx).bytes(a.ephemeral_key).bytes(enc.first(52));
    memos.bytes(enc.subspan(52, 512));
    noncompact.bytes(a.cv_net).bytes(a.rk).bytes(enc.subspan(564)).bytes(a.out_ciphertext);
  }
  // The flags, value balance and anchor are hashed once per bundle, after the three action
  // digests.
  return H("ZTxIdOrchardHash")
      .bytes(compact.finish())
      .bytes(memos.finish())
      .bytes(noncompact.finish())
      .u8(b.flags)
      .u64(static_cast<uint64_t>(b.value_balance))
      .bytes(b.anchor)
      .finish();
}

// The txid and both signature hashes share this root. They differ only in the transparent digest
// passed in.
util::Hash256 root(const Transaction& t, const util::Hash256& transparent) {
  return H(branch_personal("ZcashTxHash_", t.consensus_branch_id))
      .bytes(header_digest(t))
      .bytes(transparent)
      .bytes(sapling_digest(t))
      .bytes(orchard_digest(t))
      .finish();
}

// The S.2 transparent digest for SIGHASH_ALL; `index` names the signed input
// or is absent for the shielded signature hash.
util::Hash256 transparent_sig_digest_all(const Transaction& t, std::span<const SpentOutput> spent,
                                         std::optional<size_t> index) {
  // Amounts and scripts cover every spent output, whether or not a single input is being signed.
  H amounts("ZTxTrAmountsHash");
  H scripts("ZTxTrScriptsHash");
  for (const auto& s : spent) {
    amounts.u64(s.value);
    scripts.script(s.script_pubkey);
  }
  H txin("Zcash___TxInHash");
  // With no index, the txin digest stays the empty digest of its personalisation. With an index,
  // it must be valid in both vin and spent.
  if (index) {
    const TxIn& in = t.vin[*index];
    txin.bytes(in.prevout.hash).u32(in.prevout.n).u64(spent[*index].value).script(spent[*index].script_pubkey).u32(
        in.sequence);
  }
  return H("ZTxIdTranspaHash")
      .u8(kSighashAll)
      .bytes(prevouts_digest(t))
      .bytes(amounts.finish())
      .bytes(scripts.finish())
      .bytes(sequence_digest(t))
      .bytes(outputs_digest(t))
      .bytes(txin.finish())
      .finish();
}

}  // namespace

chainspec::TxId txid_v5(const Transaction& t) {
  chainspec::TxId id;
  // The txid uses the transparent digest without amounts or scripts, so scripts, proofs and
  // signatures never change it.
  id.bytes = root(t, transparent_digest(t));
  return id;
}

util::Hash256 auth_digest(const Transaction& t) {
  H scripts("ZTxAuthTransHash");
  for (const auto& in : t.vin) scripts.script(in.script_sig);
  util::Hash256 sapling;
  if (!t.sapling || (t.sapling->spends.empty() && t.sapling->outputs.empty())) {
    sapling = empty("ZTxAuthSapliHash");
  } else {
    H h("ZTxAuthSapliHash");
    // The order is fixed: all spend proofs, then all spend signatures, then the output proofs,
    // then the binding signature.
    for (const auto& s : t.sapling->spends) h.bytes(s.zkproof);
    for (const auto& s : t.sapling->spends) h.bytes(s.spend_auth_sig);
    for (const auto& o : t.sapling->outputs) h.bytes(o.zkproof);
    h.bytes(t.sapling->binding_sig);
    sapling = h.finish();
  }
  util::Hash256 orchard;
  if (!t.orchard || t.orchard->actions.empty()) {
    orchard = empty("ZTxAuthOrchaHash");
  } else {
    H h("ZTxAuthOrchaHash");
    h.bytes(t.orchard->proof);
    for (const auto& a : t.orchard->actions) h.bytes(a.spend_auth_sig);
    h.bytes(t.orchard->binding_sig);
    orchard = h.finish();
  }
  return H(branch_personal("ZTxAuthHash_", t.consensus_branch_id))
      .bytes(scripts.finish())
      .bytes(sapling)
      .bytes(orchard)
      .finish();
}

// With no transparent input, or with a coinbase, the shielded signature hash equals the txid
// digest, and spent is never read.
ParseResult<util::Hash256> shielded_sighash(const Transaction& t, std::span<const SpentOutput> spent) {
  // A coinbase transaction signs over its transaction id digest too.
  if (t.vin.empty() || t.is_coinbase()) return root(t, transparent_digest(t));
  if (spent.size() != t.vin.size())
    return std::unexpected(ParseError{"one spent output per transparent input is needed"});
  return root(t, transparent_sig_digest_all(t, spent, std::nullopt));
}

ParseResult<util::Hash256> transparent_sighash_all(const Transaction& t, std::span<const SpentOutput> spent,
                                                   size_t index) {
  if (spent.size() != t.vin.size())
    return std::unexpected(ParseError{"one spent output per transparent input is needed"});
  // The count check runs first, so a valid index here is also valid for spent.
  if (index >= t.vin.size()) return std::unexpected(ParseError{"transparent input index out of range"});
  if (t.is_coinbase()) return std::unexpected(ParseError{"a coinbase input is not signed"});
  return root(t, transparent_sig_digest_all(t, spent, index));
}

}  // namespace tx
