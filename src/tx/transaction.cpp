// Reading transactions of versions 1 to 5 and writing version 5.
#include "tx/transaction.hpp"
#include "util/hash.hpp"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "chainspec/amount.hpp"
#include "chainspec/network.hpp"
#include "tx/wire.hpp"

namespace tx {

namespace {

// Sizes of the fixed-size parts of the formats.
constexpr size_t kOutPointSize = 36;
// A transparent input is at least 41 bytes: a 36-byte outpoint, a one-byte zero script length and
// a 4-byte sequence.
constexpr size_t kMinTxInSize = kOutPointSize + 1 + 4;  // empty script
// A transparent output is at least 9 bytes: an 8-byte value and a one-byte zero script length.
constexpr size_t kMinTxOutSize = 8 + 1;                 // empty script
constexpr size_t kBctv14ProofSize = 296;
// The leading 8 + 8 bytes are the two values that `read_sprout` checks. Everything after them up
// to the proof is skipped as one block.
constexpr size_t kJoinSplitFixedSize = 8 + 8 + 32 + 64 + 64 + 32 + 32 + 64 + 2 * 601;  // without the proof
// A version-4 Sapling spend is 384 bytes: four 32-byte fields, a 192-byte proof and a 64-byte
// signature.
constexpr size_t kV4SpendSize = 32 * 4 + 192 + 64;
constexpr size_t kV4OutputSize = 32 * 3 + 580 + 80 + 192;
// Version-5 spends and outputs carry only their prefix fields here. Anchors, proofs and signatures
// follow later in separate arrays.
constexpr size_t kV5SpendSize = 32 * 3;
constexpr size_t kV5OutputSize = 32 * 3 + 580 + 80;
constexpr size_t kActionSize = 32 * 5 + 580 + 80;
// Only the two low bits of the Orchard flags byte are accepted; any other set bit is an error.
constexpr uint8_t kOrchardFlagsMask = 0x03;
// The top bit of the header marks an overwintered transaction, and the remaining bits are the
// version.
constexpr uint32_t kOverwinteredBit = 0x80000000u;

// The buffer holds "0x", eight hex digits and the terminating null: 11 chars.
std::string hex32(uint32_t v) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

bool money_ok(uint64_t v) { return v <= chainspec::MAX_MONEY; }
// A balance passes only when `chainspec::ZatBalance::from_i64` accepts it.
bool balance_ok(int64_t v) { return chainspec::ZatBalance::from_i64(v).has_value(); }

// A cursor with a sticky first error: after a failure every further read
// yields zeros and the first error text is kept.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }
  const uint8_t* pos() const { return p_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Only the first error text is kept. Moving `p_` to `end_` makes `left()` 0, so every later
  // `take` fails and readers yield zeros.
  void fail(std::string e) {
    if (err_.empty()) err_ = std::move(e);
    p_ = end_;
  }

  const uint8_t* take(size_t n) {
    // The check compares against the remaining bytes rather than advancing the pointer first, so a
    // huge `n` cannot move `p_` past `end_`.
    if (n > left()) {
      fail("truncated transaction");
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  void skip(size_t n) { take(n); }

  uint8_t u8() {
    const uint8_t* b = take(1);
    return b ? b[0] : 0;
  }
  uint32_t u32() {
    const uint8_t* b = take(4);
    return b ? wire::load_u32(b) : 0;
  }
  uint64_t u64() {
    const uint8_t* b = take(8);
    return b ? wire::load_u64(b) : 0;
  }
  template <size_t N>
  void arr(std::array<uint8_t, N>& a) {
    const uint8_t* b = take(N);
    if (b) std::memcpy(a.data(), b, N);
  }
  void bytes(std::vector<uint8_t>& v, size_t n) {
    const uint8_t* b = take(n);
    if (b) v.assign(b, b + n);
  }

  // A canonical CompactSize of at most kMaxCompactSize.
  uint64_t compact() {
    // The prefix byte chooses a 1-, 2-, 4- or 8-byte value, and each wider form must carry a value
    // that the narrower form could not hold. For example, FD FC 00 decodes to 252, which is below
    // 0xFD and is refused.
    const uint8_t first = u8();
    uint64_t v = first;
    uint64_t min = 0;
    if (first == 0xFD) {
      const uint8_t* b = take(2);
      v = b ? wire::load_u16(b) : 0;
      min = 0xFD;
    } else if (first == 0xFE) {
      v = u32();
      min = 0x10000;
    } else if (first == 0xFF) {
      v = u64();
      min = 0x100000000ULL;
    }
    // A truncated wider form has already failed, so it returns 0 before the range checks.
    if (!ok()) return 0;
    if (v < min) {
      fail("non-canonical compact size");
      return 0;
    }
    if (v > kMaxCompactSize) {
      fail("compact size too large");
      return 0;
    }
    return v;
  }

  // A count of items each at least `min_size` bytes long; refused when the
  // remaining bytes cannot hold that many.
  size_t count(size_t min_size, const char* what) {
    const uint64_t n = compact();
    if (!ok()) return 0;
    // Dividing instead of multiplying avoids overflow. With 100 bytes left and a 41-byte minimum,
    // at most 2 items are allowed.
    if (n > left() / min_size) {
      fail(std::string(what) + " count " + std::to_string(n) + " runs past the end of the data");
      return 0;
    }
    return static_cast<size_t>(n);
  }

  // A script: a CompactSize length and that many bytes.
  void script(std::vector<uint8_t>& v) {
    const uint64_t n = compact();
    if (!ok()) return;
    // A length beyond the remaining data makes `bytes` fail with "truncated transaction".
    bytes(v, static_cast<size_t>(n));
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  std::string err_;
};

void read_transparent(Reader& r, Transaction& t) {
  const size_t nin = r.count(kMinTxInSize, "transparent input");
  t.vin.reserve(nin);
  // The loop stops at the first failure, so `vin` may end with a partly read entry; the caller
  // then discards the whole result.
  for (size_t i = 0; i < nin && r.ok(); ++i) {
    TxIn& in = t.vin.emplace_back();
    r.arr(in.prevout.hash);
    in.prevout.n = r.u32();
    r.script(in.script_sig);
    in.sequence = r.u32();
  }
  if (!r.ok()) return;
  const size_t nout = r.count(kMinTxOutSize, "transparent output");
  t.vout.reserve(nout);
  for (size_t i = 0; i < nout && r.ok(); ++i) {
    TxOut& out = t.vout.emplace_back();
    out.value = r.u64();
    // Values are range-checked as they are read, and the check is skipped when the read itself
    // failed.
    if (r.ok() && !money_ok(out.value)) r.fail("transparent output value out of range");
    r.script(out.script_pubkey);
  }
}

// Versions 2 and 3 use 296-byte BCTV14 proofs; version 4 uses Groth16 proofs.
void read_sprout(Reader& r, Transaction& t, bool groth16) {
  const size_t proof = groth16 ? sizeof(Groth16Proof) : kBctv14ProofSize;
  const size_t each = kJoinSplitFixedSize + proof;
  const size_t n = r.count(each, "JoinSplit");
  // With no JoinSplits, no public key or signature follows, and no Sprout bundle is set.
  if (!r.ok() || n == 0) return;
  SproutBundle b;
  b.count = n;
  // The JoinSplits are kept as one raw byte range; only their two values are parsed.
  const uint8_t* start = r.pos();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const uint64_t vpub_old = r.u64();
    const uint64_t vpub_new = r.u64();
    if (r.ok() && (!money_ok(vpub_old) || !money_ok(vpub_new))) r.fail("JoinSplit value out of range");
    // The 16 bytes of values are already consumed, so the rest of the fixed-size JoinSplit is
    // skipped.
    r.skip(each - 16);
  }
  if (!r.ok()) return;
  b.joinsplits.assign(start, r.pos());
  r.arr(b.pubkey);
  r.arr(b.sig);
  t.sprout = std::move(b);
}

void read_v4_sapling(Reader& r, Transaction& t) {
  const uint64_t vb_raw = r.u64();
  // The 64-bit field is reinterpreted as a signed two's-complement balance.
  const int64_t value_balance = static_cast<int64_t>(vb_raw);
  if (r.ok() && !balance_ok(value_balance)) r.fail("Sapling value balance out of range");
  SaplingBundle b;
  b.value_balance = value_balance;
  const size_t ns = r.count(kV4SpendSize, "Sapling spend");
  b.spends.reserve(ns);
  for (size_t i = 0; i < ns && r.ok(); ++i) {
    SaplingSpend& s = b.spends.emplace_back();
    r.arr(s.cv);
    r.arr(s.anchor);
    r.arr(s.nullifier);
    r.arr(s.rk);
    r.arr(s.zkproof);
    r.arr(s.spend_auth_sig);
  }
  const size_t no = r.count(kV4OutputSize, "Sapling output");
  b.outputs.reserve(no);
  for (size_t i = 0; i < no && r.ok(); ++i) {
    SaplingOutput& o = b.outputs.emplace_back();
    r.arr(o.cv);
    r.arr(o.cmu);
    r.arr(o.ephemeral_key);
    r.arr(o.enc_ciphertext);
    r.arr(o.out_ciphertext);
    r.arr(o.zkproof);
  }
  if (!r.ok()) return;
  // An empty version-4 bundle must have a zero balance. No bundle is kept, so `read_impl` reads no
  // binding signature.
  if (ns + no == 0) {
    if (value_balance != 0) r.fail("Sapling value balance without spends or outputs");
    return;
  }
  // Version 4 stores an anchor in each spend; the bundle's anchor is copied from the first spend.
  if (!b.spends.empty()) b.anchor = b.spends.front().anchor;
  t.sapling = std::move(b);
}

void read_v5_sapling(Reader& r, Transaction& t) {
  SaplingBundle b;
  const size_t ns = r.count(kV5SpendSize, "Sapling spend");
  b.spends.reserve(ns);
  for (size_t i = 0; i < ns && r.ok(); ++i) {
    SaplingSpend& s = b.spends.emplace_back();
    r.arr(s.cv);
    r.arr(s.nullifier);
    r.arr(s.rk);
  }
  const size_t no = r.count(kV5OutputSize, "Sapling output");
  b.outputs.reserve(no);
  for (size_t i = 0; i < no && r.ok(); ++i) {
    SaplingOutput& o = b.outputs.emplace_back();
    r.arr(o.cv);
    r.arr(o.cmu);
    r.arr(o.ephemeral_key);
    r.arr(o.enc_ciphertext);
    r.arr(o.out_ciphertext);
  }
  // Version 5 omits the balance, anchor, proofs and signatures when there are neither spends nor
  // outputs.
  if (!r.ok() || ns + no == 0) return;
  b.value_balance = static_cast<int64_t>(r.u64());
  if (r.ok() && !balance_ok(b.value_balance)) r.fail("Sapling value balance out of range");
  // One shared anchor is present only when there are spends, and it is copied into every spend.
  if (ns > 0) r.arr(b.anchor);
  for (auto& s : b.spends) {
    s.anchor = b.anchor;
    r.arr(s.zkproof);
  }
  // The order is all spend proofs, then all spend signatures, then all output proofs, mirroring
  // `write_sapling_section`.
  for (auto& s : b.spends) r.arr(s.spend_auth_sig);
  for (auto& o : b.outputs) r.arr(o.zkproof);
  r.arr(b.binding_sig);
  if (r.ok()) t.sapling = std::move(b);
}

void read_orchard(Reader& r, Transaction& t) {
  const size_t n = r.count(kActionSize, "Orchard action");
  if (!r.ok() || n == 0) return;
  OrchardBundle b;
  b.actions.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    OrchardAction& a = b.actions.emplace_back();
    r.arr(a.cv_net);
    r.arr(a.nullifier);
    r.arr(a.rk);
    r.arr(a.cmx);
    r.arr(a.ephemeral_key);
    r.arr(a.enc_ciphertext);
    r.arr(a.out_ciphertext);
  }
  b.flags = r.u8();
  if (r.ok() && (b.flags & ~kOrchardFlagsMask) != 0) r.fail("unknown Orchard flags " + std::to_string(b.flags));
  b.value_balance = static_cast<int64_t>(r.u64());
  if (r.ok() && !balance_ok(b.value_balance)) r.fail("Orchard value balance out of range");
  r.arr(b.anchor);
  // A proof length beyond the remaining data makes `bytes` fail.
  const uint64_t proof_len = r.compact();
  r.bytes(b.proof, static_cast<size_t>(proof_len));
  for (auto& a : b.actions) r.arr(a.spend_auth_sig);
  r.arr(b.binding_sig);
  if (r.ok()) t.orchard = std::move(b);
}

ParseResult<Transaction> read_impl(Reader& r, const ReadOptions& opts) {
  const uint8_t* start = r.pos();
  Transaction t;
  const uint32_t header = r.u32();
  if (!r.ok()) return std::unexpected(ParseError{r.error()});
  t.overwintered = (header & kOverwinteredBit) != 0;
  t.version = header & ~kOverwinteredBit;
  // Versions 1 and 2 have no version group id, so it is reset to 0 for them.
  t.version_group_id = 0;

  if (t.overwintered) {
    t.version_group_id = r.u32();
    if (!r.ok()) return std::unexpected(ParseError{r.error()});
    // Only the three overwintered version and group-id pairs shown are accepted.
    const bool known = (t.version == 3 && t.version_group_id == kOverwinterVersionGroupId) ||
                       (t.version == 4 && t.version_group_id == kSaplingVersionGroupId) ||
                       (t.version == 5 && t.version_group_id == kV5VersionGroupId);
    if (!known) {
      // An unknown version is reported as such; a known version with the wrong group id is
      // reported by its group id.
      if (t.version < 3 || t.version > 5) return std::unexpected(ParseError{"unknown transaction version " + std::to_string(t.version)});
      return std::unexpected(ParseError{"unknown version group id " + hex32(t.version_group_id)});
    }
  } else if (t.version != 1 && t.version != 2) {
    return std::unexpected(ParseError{"unknown transaction version " + std::to_string(t.version)});
  }

  // Version 5 puts the branch id, lock time and expiry before the transparent part, and its txid
  // comes from `txid_v5` rather than a hash of the bytes.
  if (t.version == 5) {
    t.consensus_branch_id = r.u32();
    // `any_branch_id` skips the check that the branch id is one chainspec knows.
    if (r.ok() && !opts.any_branch_id && !chainspec::branch_from_value(t.consensus_branch_id))
      return std::unexpected(ParseError{"invalid consensus branch id " + hex32(t.consensus_branch_id)});
    t.lock_time = r.u32();
    t.expiry_height = r.u32();
    read_transparent(r, t);
    read_v5_sapling(r, t);
    read_orchard(r, t);
    if (!r.ok()) return std::unexpected(ParseError{r.error()});
    t.txid = txid_v5(t);
    return t;
  }

  read_transparent(r, t);
  t.lock_time = r.u32();
  // Only versions 3 and up carry an expiry height.
  if (t.version >= 3) t.expiry_height = r.u32();
  if (t.version == 4) read_v4_sapling(r, t);
  if (t.version >= 2) read_sprout(r, t, /*groth16=*/t.version == 4);
  // In version 4 the Sapling binding signature follows the JoinSplits, so it is read last.
  if (t.sapling) r.arr(t.sapling->binding_sig);
  if (!r.ok()) return std::unexpected(ParseError{r.error()});
  // The txid of versions 1 to 4 is the double SHA-256 of every byte read, from the header to here.
  t.txid.bytes = util::sha256d({start, r.pos()});
  return t;
}

}  // namespace

bool OutPoint::is_null() const {
  // The null outpoint has an all-zero hash and index 0xFFFFFFFF.
  return n == 0xFFFFFFFFu && std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; });
}

bool Transaction::is_coinbase() const { return vin.size() == 1 && vin.front().prevout.is_null(); }

ParseResult<Transaction> read_transaction(std::span<const uint8_t>& in, const ReadOptions& opts) {
  Reader r(in);
  auto t = read_impl(r, opts);
  // `in` is advanced past the transaction only on success; on failure it is left unchanged.
  if (t) in = in.subspan(static_cast<size_t>(r.pos() - in.data()));
  return t;
}

ParseResult<Transaction> parse_transaction(std::span<const uint8_t> bytes, const ReadOptions& opts) {
  auto t = read_transaction(bytes, opts);
  // `parse_transaction` demands that the transaction use every byte.
  if (t && !bytes.empty()) return std::unexpected(ParseError{"trailing bytes after transaction"});
  return t;
}

namespace {

// The Sapling part of a version-5 transaction, nSpendsSapling to
// bindingSigSapling (two zero counts without a bundle).
void write_sapling_section(wire::Writer& w, const Transaction& t) {
  // Without a bundle, both counts are written as zero, which `read_v5_sapling` reads back as no
  // bundle.
  if (!t.sapling) {
    w.compact(0);
    w.compact(0);
    return;
  }
  const auto& b = *t.sapling;
  w.compact(b.spends.size());
  for (const auto& s : b.spends) {
    w.bytes(s.cv);
    w.bytes(s.nullifier);
    w.bytes(s.rk);
  }
  w.compact(b.outputs.size());
  for (const auto& o : b.outputs) {
    w.bytes(o.cv);
    w.bytes(o.cmu);
    w.bytes(o.ephemeral_key);
    w.bytes(o.enc_ciphertext);
    w.bytes(o.out_ciphertext);
  }
  // As on the read side, the balance and everything after it are omitted when there are neither
  // spends nor outputs.
  if (b.spends.empty() && b.outputs.empty()) return;
  w.u64(static_cast<uint64_t>(b.value_balance));
  if (!b.spends.empty()) w.bytes(b.anchor);
  for (const auto& s : b.spends) w.bytes(s.zkproof);
  for (const auto& s : b.spends) w.bytes(s.spend_auth_sig);
  for (const auto& o : b.outputs) w.bytes(o.zkproof);
  w.bytes(b.binding_sig);
}

// The Orchard part of a version-5 transaction, nActionsOrchard to
// bindingSigOrchard (a zero count without a bundle).
void write_orchard_section(wire::Writer& w, const Transaction& t) {
  // A missing bundle and a bundle with no actions both serialize as a zero count.
  if (!t.orchard || t.orchard->actions.empty()) {
    w.compact(0);
    return;
  }
  const auto& b = *t.orchard;
  w.compact(b.actions.size());
  for (const auto& a : b.actions) {
    w.bytes(a.cv_net);
    w.bytes(a.nullifier);
    w.bytes(a.rk);
    w.bytes(a.cmx);
    w.bytes(a.ephemeral_key);
    w.bytes(a.enc_ciphertext);
    w.bytes(a.out_ciphertext);
  }
  w.u8(b.flags);
  w.u64(static_cast<uint64_t>(b.value_balance));
  w.bytes(b.anchor);
  w.compact(b.proof.size());
  w.bytes(b.proof);
  for (const auto& a : b.actions) w.bytes(a.spend_auth_sig);
  w.bytes(b.binding_sig);
}

}  // namespace

ParseResult<std::vector<uint8_t>> write_v5(const Transaction& t) {
  auto bad = [](std::string s) { return std::unexpected(ParseError{std::move(s)}); };
  // These checks mirror the reader's limits, so anything written here can be read back by
  // `parse_transaction`.
  if (t.version != 5 || !t.overwintered || t.version_group_id != kV5VersionGroupId)
    return bad("only version-5 transactions can be written");
  if (t.sprout) return bad("a version-5 transaction has no JoinSplits");
  for (const auto& o : t.vout)
    if (!money_ok(o.value)) return bad("transparent output value out of range");
  if (t.sapling) {
    if (t.sapling->spends.empty() && t.sapling->outputs.empty()) return bad("Sapling bundle without spends or outputs");
    if (!balance_ok(t.sapling->value_balance)) return bad("Sapling value balance out of range");
  }
  if (t.orchard) {
    if (t.orchard->actions.empty()) return bad("Orchard bundle without actions");
    if ((t.orchard->flags & ~kOrchardFlagsMask) != 0) return bad("unknown Orchard flags");
    if (!balance_ok(t.orchard->value_balance)) return bad("Orchard value balance out of range");
  }

  wire::Writer w;
  // The overwintered bit is set here; `t.overwintered` was already required above.
  w.u32(t.version | kOverwinteredBit);
  w.u32(t.version_group_id);
  w.u32(t.consensus_branch_id);
  w.u32(t.lock_time);
  w.u32(t.expiry_height);
  w.compact(t.vin.size());
  for (const auto& in : t.vin) {
    w.bytes(in.prevout.hash);
    w.u32(in.prevout.n);
    w.script(in.script_sig);
    w.u32(in.sequence);
  }
  w.compact(t.vout.size());
  for (const auto& o : t.vout) {
    w.u64(o.value);
    w.script(o.script_pubkey);
  }
  write_sapling_section(w, t);
  write_orchard_section(w, t);
  // The writer's buffer is moved out instead of copied.
  return std::move(w.out);
}

}  // namespace tx
