/*
 * Simulates a Regtest node in memory. It keeps a list of blocks, a mempool of raw transactions,
 * and state derived from the blocks: unspent transparent outputs, spent nullifiers, every past
 * tree root as a valid anchor, and each mined transaction's height. mine_locked builds a coinbase,
 * pulls in the mempool, extends the Sapling and Orchard commitment trees through the shielded
 * library, hashes a header and applies the block to the derived state. It then re-runs each
 * waiting transaction through accept_locked. reorg truncates blocks and replays the rest through
 * rebuild_state_locked. call answers JSON-RPC methods from this state. Public methods take `mu_`,
 * and *_locked helpers expect it held.
 */
#include "testnode/chain.hpp"

#include <secp256k1.h>
#include <shielded/chaintree.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "chainspec/network.hpp"
#include "rpc/node.hpp"
#include "testnode/bundle_check.hpp"
#include "tx/bundle_builder.hpp"
#include "util/bridge.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace testnode {

namespace {

// A coinbase output may be spent once the next block's height minus the coin's height reaches 100.
// For example, a coin from block 1 can be spent in block 101 but not in block 100.
constexpr uint32_t kCoinbaseMaturity = 100;
// Fee rule constants: 5000 per logical action, never fewer than two actions, and the standard
// P2PKH input and output sizes that transparent bytes are divided by.
constexpr uint64_t kMarginalFee = 5000;
constexpr uint64_t kGraceActions = 2;
constexpr uint64_t kP2pkhInputSize = 150;
constexpr uint64_t kP2pkhOutputSize = 34;
// Output buffer size handed to the library for a serialized tree; tree_append trims it to the
// length the library reports.
constexpr size_t kTreeCap = 1200;

[[noreturn]] void bridge_fail(const std::string& what) {
  throw std::runtime_error(what + ": " + util::bridge_last_error());
}

void check(int rc, const std::string& what) {
  if (rc != SHD_OK) bridge_fail(what);
}

// All policy refusals share code -26; missing inputs (-25), chain duplicates (-27) and decode
// failures (-22) are built separately.
NodeError reject(std::string text) { return NodeError{-26, std::move(text)}; }

// Little-endian, as the header and transaction formats use.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Bitcoin-style compact size: below 0xFD one byte, up to 0xFFFF a 0xFD marker plus two bytes,
// otherwise a 0xFE marker plus four bytes. For example, 36 is written as the single byte 36.
void put_compact(Bytes& b, uint64_t v) {
  if (v < 0xFD) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    b.push_back(0xFD);
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    b.push_back(0xFE);
    put_u32(b, static_cast<uint32_t>(v));
  }
}
// Must stay in step with put_compact, since conventional_fee uses it to size inputs and outputs
// without serializing them.
size_t compact_len(uint64_t v) { return v < 0xFD ? 1 : v <= 0xFFFF ? 3 : 5; }
template <size_t N>
void put(Bytes& b, const std::array<uint8_t, N>& a) {
  b.insert(b.end(), a.begin(), a.end());
}

// Hashes are kept in internal byte order; display hex and the built-in genesis constant use the
// reverse.
Hash32 reversed(const Hash32& h) {
  Hash32 r = h;
  std::reverse(r.begin(), r.end());
  return r;
}

// ---- Base58Check --------------------------------------------------------------

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Appends the first 4 bytes of the double SHA-256 and converts to base 58 by long multiplication
// over little-endian digits. For example, data 01 00 gives digits [24, 4], because 256 = 4·58 +
// 24. Each leading zero byte becomes a leading '1', since the numeric conversion drops it.
std::string base58check(const Bytes& payload) {
  Bytes data = payload;
  auto sum = util::sha256d(data);
  data.insert(data.end(), sum.begin(), sum.begin() + 4);
  std::vector<uint8_t> digits;  // base 58, little-endian
  for (uint8_t byte : data) {
    uint32_t carry = byte;
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = carry % 58;
      carry /= 58;
    }
    while (carry) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out;
  for (uint8_t byte : data) {
    if (byte != 0) break;
    out.push_back('1');
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// Inverse of base58check: each character multiplies the little-endian byte number by 58 and adds
// its index. Leading '1's become zero bytes before the reversal puts them in front. An unknown
// character, fewer than 4 bytes, or a checksum that differs returns nullopt.
std::optional<Bytes> unbase58check(const std::string& text) {
  Bytes bytes;  // base 256, little-endian
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(pos);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = carry & 0xFF;
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(carry & 0xFF);
      carry >>= 8;
    }
  }
  for (char c : text) {
    if (c != '1') break;
    bytes.push_back(0);
  }
  std::reverse(bytes.begin(), bytes.end());
  if (bytes.size() < 4) return std::nullopt;
  Bytes payload(bytes.begin(), bytes.end() - 4);
  auto sum = util::sha256d(payload);
  if (!std::equal(sum.begin(), sum.begin() + 4, bytes.end() - 4)) return std::nullopt;
  return payload;
}

// ---- Transaction pieces ---------------------------------------------------------


// The ZIP-317 conventional fee of a transaction.
uint64_t conventional_fee(const tx::Transaction& t) {
  // Input size counts outpoint (32+4), the compact length, script_sig and sequence (4); output
  // size counts value (8), the compact length and the script.
  uint64_t in_size = 0, out_size = 0;
  for (const auto& in : t.vin)
    in_size += 32 + 4 + compact_len(in.script_sig.size()) + in.script_sig.size() + 4;
  for (const auto& out : t.vout)
    out_size += 8 + compact_len(out.script_pubkey.size()) + out.script_pubkey.size();
  // Transparent actions are the larger of the rounded-up input and output counts. For one input
  // with a 107-byte script_sig (148 bytes → 1) and one 34-byte output (→ 1), that is 1 action. The
  // two-action floor then gives 10000.
  uint64_t transparent = std::max((in_size + kP2pkhInputSize - 1) / kP2pkhInputSize,
                                  (out_size + kP2pkhOutputSize - 1) / kP2pkhOutputSize);
  uint64_t sapling = t.sapling ? std::max(t.sapling->spends.size(), t.sapling->outputs.size()) : 0;
  uint64_t orchard = t.orchard ? t.orchard->actions.size() : 0;
  return kMarginalFee * std::max(kGraceActions, transparent + sapling + orchard);
}

// Accepts only the 25-byte P2PKH script shape and returns its 20-byte hash in the first 20 bytes
// of a zeroed Hash32.
std::optional<Hash32> p2pkh_hash(const Bytes& script) {
  if (script.size() != 25 || script[0] != 0x76 || script[1] != 0xA9 || script[2] != 0x14 ||
      script[23] != 0x88 || script[24] != 0xAC)
    return std::nullopt;
  Hash32 h{};
  std::copy(script.begin() + 3, script.begin() + 23, h.begin());
  return h;
}

// Checks a P2PKH input: "<DER signature + SIGHASH_ALL> <compressed key>",
// the key's hash equal to the script's, the signature valid over `sighash`.
bool verify_p2pkh(const Bytes& script_sig, const Bytes& script_pubkey, const util::Hash256& sighash) {
  auto want = p2pkh_hash(script_pubkey);
  if (!want) return false;
  size_t pos = 0;
  // Reads one direct push of 1 to 75 bytes; any other opcode or a push running past the end fails
  // the input.
  auto push = [&](Bytes& out) {
    if (pos >= script_sig.size()) return false;
    size_t len = script_sig[pos++];
    if (len == 0 || len > 75 || pos + len > script_sig.size()) return false;
    out.assign(script_sig.begin() + pos, script_sig.begin() + pos + len);
    pos += len;
    return true;
  };
  Bytes sig, key;
  // Exactly two pushes and nothing after them, or the input is refused.
  if (!push(sig) || !push(key) || pos != script_sig.size()) return false;
  if (sig.empty() || sig.back() != tx::kSighashAll) return false;
  sig.pop_back();
  auto h = util::hash160(key);
  if (!std::equal(h.begin(), h.end(), want->begin())) return false;
  // Created on the first call and reused by every later call.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pub;
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ec_pubkey_parse(ctx, &pub, key.data(), key.size())) return false;
  if (!secp256k1_ecdsa_signature_parse_der(ctx, &s, sig.data(), sig.size())) return false;
  // A high-S signature is not standard.
  if (secp256k1_ecdsa_signature_normalize(ctx, nullptr, &s)) return false;
  return secp256k1_ecdsa_verify(ctx, &s, sighash.data(), &pub) == 1;
}

// Height push, then an 8-byte push of the salt. Heights 1 to 16 use the single small-number
// opcode, for example 5 gives 0x55. Larger heights push little-endian bytes with a zero byte added
// when the top bit is set, for example 200 gives 02 C8 00. The salt makes coinbases and their
// txids differ between branches and copies.
Bytes coinbase_script(uint32_t height, uint64_t salt) {
  Bytes s;
  if (height == 0) {
    s.push_back(0x00);
  } else if (height <= 16) {
    s.push_back(static_cast<uint8_t>(0x50 + height));
  } else {
    Bytes num;
    for (uint32_t v = height; v; v >>= 8) num.push_back(v & 0xFF);
    if (num.back() & 0x80) num.push_back(0);
    s.push_back(static_cast<uint8_t>(num.size()));
    s.insert(s.end(), num.begin(), num.end());
  }
  s.push_back(8);
  put_u64(s, salt);
  return s;
}

// Bitcoin-style tree of double SHA-256 over concatenated pairs, duplicating the last hash on odd
// levels. For example, three txids a, b, c become [a,b,c,c] and then [H(ab), H(cc)]. An empty list
// gives an all-zero hash.
Hash32 merkle_root(std::vector<Hash32> level) {
  if (level.empty()) return Hash32{};
  while (level.size() > 1) {
    if (level.size() % 2) level.push_back(level.back());
    std::vector<Hash32> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      Bytes cat(level[i].begin(), level[i].end());
      cat.insert(cat.end(), level[i + 1].begin(), level[i + 1].end());
      next.push_back(util::sha256d(cat));
    }
    level = std::move(next);
  }
  return level[0];
}

// No commitments returns the previous tree unchanged without calling the library; any library
// failure throws through check.
Bytes tree_append(uint32_t pool, const Bytes& tree, const std::vector<Hash32>& cms) {
  if (cms.empty()) return tree;
  Bytes flat;
  for (const auto& c : cms) flat.insert(flat.end(), c.begin(), c.end());
  Bytes out(kTreeCap);
  size_t len = 0;
  check(shd_chaintree_append(pool, tree.data(), tree.size(), flat.data(), cms.size(), out.data(),
                             out.size(), &len),
        "tree append");
  out.resize(len);
  return out;
}

Hash32 tree_root(uint32_t pool, const Bytes& tree) {
  Hash32 r{};
  // Passing null for the size output means only the root is wanted.
  check(shd_chaintree_root(pool, tree.data(), tree.size(), r.data(), nullptr), "tree root");
  return r;
}

std::string txid_text(const chainspec::TxId& id) { return id.reversed_hex(); }

}  // namespace

// ---- Construction ---------------------------------------------------------------

RegtestChain::RegtestChain(ChainConfig config) : config_(config) {
  // The genesis block: no transactions, empty trees, and the built-in hash
  // (the one block whose hash is not the digest of the header served).
  Block g;
  // Genesis is timed one 150-second spacing before block 1, matching the spacing mine_locked uses.
  g.time = config_.first_block_time - 150;
  // 140-byte header, all zero except version 4 in the first byte and the time as little-endian
  // bytes 100–103; the 0 pushed after it is the compact length of an empty solution.
  g.header.assign(140, 0);
  g.header[0] = 4;
  for (int i = 0; i < 4; ++i) g.header[100 + i] = static_cast<uint8_t>(g.time >> (8 * i));
  g.header.push_back(0);  // empty solution
  auto h = util::from_hex_array<32>(rpc::kRegtestGenesisHash);
  // The built-in constant is display order, so it is reversed to the internal order every other
  // block hash is kept in.
  g.hash = reversed(*h);
  g.sapling_tree = {0, 0, 0};
  g.orchard_tree = {0, 0, 0};
  g.sapling_root = tree_root(SHD_POOL_SAPLING, g.sapling_tree);
  g.orchard_root = tree_root(SHD_POOL_ORCHARD, g.orchard_tree);
  blocks_.push_back(std::move(g));
  // Seeds the derived state so the empty trees' roots are valid anchors before any block is mined.
  rebuild_state_locked();
}

uint32_t RegtestChain::branch_id(uint32_t height) const {
  using chainspec::BranchId;
  // Zero for nu1_height or nu2_height means not scheduled. With NU1 at 5 and NU2 at 9: heights 1–4
  // give Nu6, 5–8 give Nu6_2, and 9 on gives Nu6_3. NU2 is tested first, so it wins wherever both
  // apply. Height 0 is always Sprout.
  BranchId b = BranchId::Nu6;
  if (height == 0)
    b = BranchId::Sprout;
  else if (config_.nu2_height != 0 && height >= config_.nu2_height)
    b = BranchId::Nu6_3;
  else if (config_.nu1_height != 0 && height >= config_.nu1_height)
    b = BranchId::Nu6_2;
  return chainspec::branch_id_value(b);
}

std::optional<Bytes> RegtestChain::script_for_address(const std::string& address) {
  auto payload = unbase58check(address);
  const auto& p = chainspec::params(chainspec::Network::Regtest);
  // A Regtest P2PKH payload is the network's two version bytes plus a 20-byte key hash, 22 bytes
  // in all.
  if (!payload || payload->size() != 22 || (*payload)[0] != p.p2pkh_version[0] ||
      (*payload)[1] != p.p2pkh_version[1])
    return std::nullopt;
  Bytes s = {0x76, 0xA9, 0x14};
  s.insert(s.end(), payload->begin() + 2, payload->end());
  s.push_back(0x88);
  s.push_back(0xAC);
  return s;
}

std::optional<std::string> RegtestChain::address_for_script(const Bytes& script) {
  auto h = p2pkh_hash(script);
  if (!h) return std::nullopt;
  const auto& p = chainspec::params(chainspec::Network::Regtest);
  Bytes payload = {p.p2pkh_version[0], p.p2pkh_version[1]};
  // Only the first 20 bytes are used, since p2pkh_hash stores the hash in a 32-byte array.
  payload.insert(payload.end(), h->begin(), h->begin() + 20);
  return base58check(payload);
}

// ---- Derived state ----------------------------------------------------------------

void RegtestChain::apply_tx_locked(const tx::Transaction& t, uint32_t height, bool coinbase_tx) {
  // A coinbase's single input points at no real outpoint, so only other transactions remove spent
  // coins.
  if (!coinbase_tx)
    for (const auto& in : t.vin) utxos_.erase(Spent{in.prevout.hash, in.prevout.n});
  for (uint32_t i = 0; i < t.vout.size(); ++i) {
    ChainUtxo u;
    // Outputs that are not P2PKH are still tracked as coins, with an empty address, which the
    // address queries never match.
    u.address = address_for_script(t.vout[i].script_pubkey).value_or("");
    u.txid = t.txid.bytes;
    u.index = i;
    u.script = t.vout[i].script_pubkey;
    u.value = t.vout[i].value;
    u.height = height;
    u.coinbase = coinbase_tx;
    utxos_[Spent{t.txid.bytes, i}] = std::move(u);
  }
  if (t.sapling)
    for (const auto& s : t.sapling->spends) sapling_nullifiers_.insert(s.nullifier);
  if (t.orchard)
    for (const auto& a : t.orchard->actions) orchard_nullifiers_.insert(a.nullifier);
  tx_heights_[t.txid.bytes] = height;
}

// Recomputes every derived set from genesis in block order, with the first transaction of each
// block treated as coinbase. The roots of every block become acceptable anchors, not just the
// tip's root.
void RegtestChain::rebuild_state_locked() {
  utxos_.clear();
  sapling_nullifiers_.clear();
  orchard_nullifiers_.clear();
  sapling_anchors_.clear();
  orchard_anchors_.clear();
  tx_heights_.clear();
  for (uint32_t h = 0; h < blocks_.size(); ++h) {
    const auto& b = blocks_[h];
    for (size_t i = 0; i < b.txs.size(); ++i) apply_tx_locked(b.txs[i].tx, h, i == 0);
    sapling_anchors_.insert(b.sapling_root);
    orchard_anchors_.insert(b.orchard_root);
  }
}

// ---- Mining ------------------------------------------------------------------------

std::string RegtestChain::mine(const CoinbaseSpec& spec) {
  std::lock_guard lock(mu_);
  return mine_locked(spec);
}

void RegtestChain::mine_n(uint32_t n, const CoinbaseSpec& spec) {
  std::lock_guard lock(mu_);
  // The lock is held across all n blocks, so no send or query sees a chain part-way through the
  // batch.
  for (uint32_t i = 0; i < n; ++i) mine_locked(spec);
}

std::string RegtestChain::mine_locked(const CoinbaseSpec& spec) {
  // The new block's height equals the current block count, because genesis is height 0.
  const uint32_t height = static_cast<uint32_t>(blocks_.size());
  const Block& prev = blocks_.back();

  // The coinbase: transparent part first, shielded parts from the builder.
  tx::Transaction cb;
  cb.version = 5;
  cb.overwintered = true;
  cb.version_group_id = tx::kV5VersionGroupId;
  cb.consensus_branch_id = branch_id(height);
  // Expiry at its own height makes the coinbase valid only in this block.
  cb.expiry_height = height;
  tx::TxIn in;
  in.prevout.hash = {};
  in.prevout.n = 0xFFFFFFFF;
  in.script_sig = coinbase_script(height, branch_salt_);
  cb.vin.push_back(in);
  if (!spec.transparent_address.empty()) {
    auto script = script_for_address(spec.transparent_address);
    if (!script) throw std::invalid_argument("not a Regtest P2PKH address: " + spec.transparent_address);
    cb.vout.push_back(tx::TxOut{spec.transparent_value, *script});
  }
  Bytes raw;
  auto base = tx::write_v5(cb);
  if (!base) throw std::runtime_error("coinbase: " + base.error().text);
  // With no shielded outputs the plain serialization is used and the builder is never created.
  if (spec.sapling.empty() && spec.orchard.empty()) {
    raw = *base;
  } else {
    auto made = tx::BundleBuilder::make(true, nullptr, nullptr);
    if (!made) throw std::runtime_error("builder: " + made.error());
    tx::BundleBuilder& b = *made;
    auto ok = [](const tx::BridgeStatus& st, const std::string& what) {
      if (!st) throw std::runtime_error(what + ": " + st.error());
    };
    // Shielded coinbase outputs are recoverable with the all-zero outgoing
    // viewing key (ZIP 213).
    const tx::Bytes32 zero_ovk{};
    // Each output's failure throws with its label, leaving the chain unchanged since nothing has
    // been stored yet.
    for (const auto& o : spec.sapling) ok(b.add_sapling_output(o.address, o.value, o.memo, &zero_ovk), "sapling output");
    for (const auto& o : spec.orchard) ok(b.add_orchard_output(o.address, o.value, o.memo, &zero_ovk), "orchard output");
    // Sapling proofs whenever the parameters are loaded (well under a second
    // each); Orchard proofs only on request.
    ok(b.build(config_.sapling_params, spec.prove, {}), "build");
    // Bundles are written into the coinbase before hashing, so the shielded sighash covers them.
    // They are written again after signing so the signatures land in the transaction.
    ok(b.fill(cb), "bundles");
    auto sighash = tx::shielded_sighash(cb, {});
    if (!sighash) throw std::runtime_error("coinbase sighash: " + sighash.error().text);
    ok(b.sign(*sighash, {}, {}), "sign");
    ok(b.fill(cb), "bundles");
    auto written = tx::write_v5(cb);
    if (!written) throw std::runtime_error("coinbase: " + written.error().text);
    raw = std::move(*written);
  }
  // Parsing the written bytes back gives the txid and a model that matches exactly what is stored
  // and served.
  auto cb_parsed = tx::parse_transaction(raw);
  if (!cb_parsed) throw std::runtime_error("coinbase parse: " + cb_parsed.error().text);

  Block blk;
  blk.txs.push_back(StoredTx{*cb_parsed, raw});
  if (spec.include_mempool) {
    // Waiting transactions follow the coinbase in mempool order; with include_mempool off they
    // stay behind for the recheck below.
    for (auto& st : mempool_) blk.txs.push_back(std::move(st));
    mempool_.clear();
  }
  // Commitments are appended in transaction order and then output or action order, which fixes
  // each note's position in the trees.
  std::vector<Hash32> cmus, cmxs, ids;
  for (const auto& st : blk.txs) {
    ids.push_back(st.tx.txid.bytes);
    if (st.tx.sapling)
      for (const auto& o : st.tx.sapling->outputs) cmus.push_back(o.cmu);
    if (st.tx.orchard)
      for (const auto& a : st.tx.orchard->actions) cmxs.push_back(a.cmx);
  }
  blk.sapling_tree = tree_append(SHD_POOL_SAPLING, prev.sapling_tree, cmus);
  blk.orchard_tree = tree_append(SHD_POOL_ORCHARD, prev.orchard_tree, cmxs);
  blk.sapling_root = tree_root(SHD_POOL_SAPLING, blk.sapling_tree);
  blk.orchard_root = tree_root(SHD_POOL_ORCHARD, blk.orchard_tree);
  // Block 1 with salt 0 gets first_block_time, and each later block 150 seconds more. The salt's
  // remainder mod 100 shifts the times of a reorganised branch or a copy.
  blk.time = config_.first_block_time + 150 * (height - 1) + static_cast<uint32_t>(branch_salt_ % 100);

  Bytes& hd = blk.header;
  put_u32(hd, 4);
  put(hd, prev.hash);
  put(hd, merkle_root(ids));
  // Version, previous hash, Merkle root, 32 zero bytes, time, bits, then a 32-byte nonce of salt
  // and height, so blocks of different branches or copies hash apart.
  hd.insert(hd.end(), 32, 0);  // block commitments: not modelled
  put_u32(hd, blk.time);
  put_u32(hd, 0x200F0F0F);
  Bytes nonce;
  put_u64(nonce, branch_salt_);
  put_u32(nonce, height);
  nonce.resize(32, 0);
  hd.insert(hd.end(), nonce.begin(), nonce.end());
  // A 36-byte all-zero solution with its compact length; no proof of work is made or checked.
  put_compact(hd, 36);
  hd.insert(hd.end(), 36, 0);
  // The block hash is the double SHA-256 of the header bytes just written, which getblock serves
  // unchanged.
  blk.hash = util::sha256d(hd);

  // State is applied before the block is stored, so anchors and coins from this block are in place
  // for the mempool recheck.
  for (size_t i = 0; i < blk.txs.size(); ++i) apply_tx_locked(blk.txs[i].tx, height, i == 0);
  sapling_anchors_.insert(blk.sapling_root);
  orchard_anchors_.insert(blk.orchard_root);
  blocks_.push_back(std::move(blk));

  // What waits in the mempool is checked again for the next block, as a node
  // does on a new tip: transactions that expire with it, or whose branch or
  // pools it no longer takes, leave the mempool.
  if (!mempool_.empty()) {
    // Each transaction goes through accept_locked against the new tip; those refused are simply
    // not put back, since the result is discarded.
    std::vector<StoredTx> waiting = std::move(mempool_);
    mempool_.clear();
    for (const auto& st : waiting) (void)accept_locked(st.raw, true);
  }
  // Returned in display order, the form getblockhash reports.
  return util::to_hex_reversed(blocks_.back().hash);
}

// Replaces the top k blocks with one block per spec. For example, at tip 102 with k = 2 and three
// specs, the tip drops to 100 and then rises to 103. k must leave genesis in place, and the branch
// must not be empty.
void RegtestChain::reorg(uint32_t k, const std::vector<CoinbaseSpec>& branch) {
  std::lock_guard lock(mu_);
  if (branch.empty()) throw std::invalid_argument("a new branch needs at least one block");
  if (k >= blocks_.size()) throw std::invalid_argument("cannot replace the genesis block");
  std::vector<StoredTx> returning;
  for (size_t h = blocks_.size() - k; h < blocks_.size(); ++h)
    for (size_t i = 1; i < blocks_[h].txs.size(); ++i) returning.push_back(blocks_[h].txs[i]);
  for (auto& st : mempool_) returning.push_back(std::move(st));
  mempool_.clear();
  blocks_.resize(blocks_.size() - k);
  // A new salt gives the new branch different coinbases and headers, so its blocks never share
  // hashes with the ones they replace.
  ++branch_salt_;
  rebuild_state_locked();
  // Returned transactions are checked against the shortened chain before the new blocks are mined.
  // Anything the new next block can't take, such as an Orchard payment below NU1, is dropped.
  for (const auto& st : returning) (void)accept_locked(st.raw, true);
  for (const auto& spec : branch) mine_locked(spec);
}

std::shared_ptr<RegtestChain> RegtestChain::copy() const {
  // Every copy mines with salts of its own, so that no block either mines
  // later is one the other mined with different contents.
  static std::atomic<uint64_t> copies{0};
  auto out = std::make_shared<RegtestChain>(config_);
  std::lock_guard lock(mu_);
  out->blocks_ = blocks_;
  out->mempool_ = mempool_;
  // Each copy puts its own counter in the upper 32 bits of the salt: the first copy of a chain
  // with salt 0 mines with salt 1<<32, the second with 2<<32.
  out->branch_salt_ = branch_salt_ + ((copies.fetch_add(1) + 1) << 32);
  out->utxos_ = utxos_;
  out->sapling_nullifiers_ = sapling_nullifiers_;
  out->orchard_nullifiers_ = orchard_nullifiers_;
  out->sapling_anchors_ = sapling_anchors_;
  out->orchard_anchors_ = orchard_anchors_;
  out->tx_heights_ = tx_heights_;
  return out;
}

// ---- Accepting transactions -----------------------------------------------------

CallResult RegtestChain::send_raw(const std::string& hex) {
  auto raw = util::from_hex(hex);
  // Hex is decoded before the lock; an undecodable string never reaches accept_locked.
  if (!raw) return NodeError{-22, "TX decode failed"};
  std::lock_guard lock(mu_);
  return accept_locked(*raw, false);
}

bool RegtestChain::drop_from_mempool(const std::string& txid) {
  std::lock_guard lock(mu_);
  // Matches on the display-order txid, the same text send_raw returns.
  return std::erase_if(mempool_, [&](const StoredTx& st) { return txid_text(st.tx.txid) == txid; }) > 0;
}

// Runs the checks in order and stops at the first refusal: format and branch, pool rules,
// duplicates, transparent inputs, signatures, shielded bundles, then value and fee. Only a
// transaction that passes them all is appended to the mempool. `recheck` skips the check that the
// txid is already mined.
CallResult RegtestChain::accept_locked(const Bytes& raw, bool recheck) {
  auto parsed = tx::parse_transaction(raw);
  if (!parsed) return NodeError{-22, "TX decode failed: " + parsed.error().text};
  const tx::Transaction& t = *parsed;
  // Checks are made against the next block's height, the block the transaction would enter.
  const uint32_t next = static_cast<uint32_t>(blocks_.size());
  const std::string id = txid_text(t.txid);

  if (t.version != 5) return reject("bad-tx-version");
  // The transaction must name the branch of the next block, so one built just before an upgrade is
  // refused once the upgrade height is next.
  if (t.consensus_branch_id != branch_id(next)) return reject("bad-tx-consensus-branch-id");
  // The network's own upgrades: Orchard from NU1 on (never while NU1 is not
  // scheduled), Sapling only before NU2.
  if (t.orchard && !(config_.nu1_height != 0 && next >= config_.nu1_height))
    return reject("bad-tx-orchard-before-nu1");
  if (t.sapling && config_.nu2_height != 0 && next >= config_.nu2_height) return reject("bad-tx-sapling-after-nu2");
  for (const auto& m : mempool_)
    if (m.tx.txid == t.txid) return reject("transaction " + id + " already exists in mempool");
  if (!recheck && tx_heights_.contains(t.txid.bytes))
    return NodeError{-27, "transaction already in block chain"};
  if (t.is_coinbase()) return reject("coinbase");
  if (t.vin.empty() && !t.sapling && !t.orchard) return reject("bad-txns-vin-empty");
  // An expiry of 0 never expires. Otherwise, expiry 102 is still accepted for block 102 but
  // refused once 103 is next.
  if (t.expiry_height != 0 && t.expiry_height < next) return reject("tx-expired");

  // Transparent inputs: present, unspent on the chain and in the mempool.
  std::set<Spent> mempool_spent;
  std::set<Hash32> mempool_sapling_nf, mempool_orchard_nf;
  for (const auto& m : mempool_) {
    for (const auto& in : m.tx.vin) mempool_spent.insert(Spent{in.prevout.hash, in.prevout.n});
    if (m.tx.sapling)
      for (const auto& s : m.tx.sapling->spends) mempool_sapling_nf.insert(s.nullifier);
    if (m.tx.orchard)
      for (const auto& a : m.tx.orchard->actions) mempool_orchard_nf.insert(a.nullifier);
  }
  std::vector<tx::SpentOutput> spent;
  std::set<Spent> own;
  // A wide signed total leaves room for sums of 64-bit values without wrapping.
  __int128 balance = 0;
  bool spends_coinbase = false;
  for (const auto& in : t.vin) {
    Spent key{in.prevout.hash, in.prevout.n};
    // The same outpoint twice in one transaction is refused before any lookup.
    if (!own.insert(key).second) return reject("bad-txns-inputs-duplicate");
    if (mempool_spent.contains(key)) return reject("txn-mempool-conflict");
    auto it = utxos_.find(key);
    if (it == utxos_.end()) return NodeError{-25, "bad-txns-inputs-missingorspent"};
    const ChainUtxo& u = it->second;
    if (u.coinbase) {
      spends_coinbase = true;
      // Example: a coin from block 1 is spendable when next is 101 (101 − 1 = 100) and refused
      // when next is 100.
      if (next - u.height < kCoinbaseMaturity) return reject("bad-txns-premature-spend-of-coinbase");
    }
    spent.push_back(tx::SpentOutput{u.value, u.script});
    balance += u.value;
  }
  if (spends_coinbase && config_.coinbase_must_be_shielded && !t.vout.empty())
    return reject("bad-txns-coinbase-spend-has-transparent-outputs");
  for (const auto& out : t.vout) balance -= out.value;

  // Signatures over the ZIP-244 hashes.
  for (size_t i = 0; i < t.vin.size(); ++i) {
    // Each input is hashed with the full list of spent outputs, since the ZIP-244 transparent
    // digest covers every input's amount and script.
    auto sighash = tx::transparent_sighash_all(t, spent, i);
    if (!sighash || !verify_p2pkh(t.vin[i].script_sig, spent[i].script_pubkey, *sighash))
      return reject("mandatory-script-verify-flag-failed (Script evaluated without error but "
                    "finished with a false/empty top stack element)");
  }
  auto sighash = tx::shielded_sighash(t, spent);
  if (!sighash) return reject("bad-txns-sighash: " + sighash.error().text);

  if (t.sapling) {
    const auto& s = *t.sapling;
    std::set<Hash32> seen;
    for (const auto& sp : s.spends) {
      if (!seen.insert(sp.nullifier).second || sapling_nullifiers_.contains(sp.nullifier) ||
          mempool_sapling_nf.contains(sp.nullifier))
        return reject("bad-txns-sapling-duplicate-nullifier");
    }
    // The anchor is checked only when the bundle spends notes; an outputs-only Sapling bundle
    // needs none. Orchard below checks its anchor whenever a bundle is present.
    if (!s.spends.empty() && !sapling_anchors_.contains(s.anchor))
      return reject("bad-txns-sapling-unknown-anchor");
    // With no parameters loaded, only the signatures are verified, so a flipped proof byte is
    // accepted.
    if (auto v = verify_sapling(t, *sighash, config_.sapling_params); !v)
      return reject("bad-txns-sapling-verification-failed: " + v.error());
    // Value balances add shielded value flowing out to the transparent side; a negative balance
    // moves value into the pool.
    balance += s.value_balance;
  }
  if (t.orchard) {
    const auto& o = *t.orchard;
    std::set<Hash32> seen;
    for (const auto& a : o.actions) {
      if (!seen.insert(a.nullifier).second || orchard_nullifiers_.contains(a.nullifier) ||
          mempool_orchard_nf.contains(a.nullifier))
        return reject("bad-txns-orchard-duplicate-nullifier");
    }
    if (!orchard_anchors_.contains(o.anchor)) return reject("bad-txns-orchard-unknown-anchor");
    if (auto v = verify_orchard(t, *sighash); !v)
      return reject("bad-txns-orchard-verification-failed: " + v.error());
    balance += o.value_balance;
  }

  // Inputs below outputs get their own refusal before the fee comparison.
  if (balance < 0) return reject("bad-txns-in-belowout");
  const uint64_t fee_needed = conventional_fee(t);
  if (balance < static_cast<__int128>(fee_needed))
    return reject("min relay fee not met, " + std::to_string(static_cast<int64_t>(balance)) + " < " +
                  std::to_string(fee_needed));

  // The raw bytes are kept so a later recheck or block serializes exactly what was sent.
  mempool_.push_back(StoredTx{t, raw});
  // The result is the display-order txid, the value sendrawtransaction returns.
  return Json(id);
}

// ---- Queries ------------------------------------------------------------------------

uint32_t RegtestChain::height() const {
  std::lock_guard lock(mu_);
  // Genesis is height 0, so the tip is one less than the block count.
  return static_cast<uint32_t>(blocks_.size() - 1);
}

std::string RegtestChain::block_hash(uint32_t h) const {
  std::lock_guard lock(mu_);
  // at() throws for a height past the tip.
  return util::to_hex_reversed(blocks_.at(h).hash);
}

Bytes RegtestChain::raw_block(uint32_t h) const {
  std::lock_guard lock(mu_);
  const Block& b = blocks_.at(h);
  // Header, compact transaction count, then each stored raw transaction, the same layout getblock
  // serves at verbosity 0.
  Bytes out = b.header;
  put_compact(out, b.txs.size());
  for (const auto& st : b.txs) out.insert(out.end(), st.raw.begin(), st.raw.end());
  return out;
}

std::vector<std::string> RegtestChain::mempool() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& st : mempool_) out.push_back(txid_text(st.tx.txid));
  return out;
}

std::vector<tx::Transaction> RegtestChain::block_transactions(uint32_t h) const {
  std::lock_guard lock(mu_);
  std::vector<tx::Transaction> out;
  for (const auto& st : blocks_.at(h).txs) out.push_back(st.tx);
  return out;
}

Bytes RegtestChain::sapling_tree(uint32_t h) const {
  std::lock_guard lock(mu_);
  return blocks_.at(h).sapling_tree;
}

Bytes RegtestChain::orchard_tree(uint32_t h) const {
  std::lock_guard lock(mu_);
  return blocks_.at(h).orchard_tree;
}

std::optional<ChainUtxo> RegtestChain::utxo(const Hash32& txid, uint32_t index) const {
  std::lock_guard lock(mu_);
  auto it = utxos_.find(Spent{txid, index});
  if (it == utxos_.end()) return std::nullopt;
  return it->second;
}

// A 64-character string is looked up as a display-order block hash. Otherwise a string of 1 to 10
// decimal digits must be a height at or below the tip. Any other string, and any JSON value that
// is neither an unsigned number nor a string, gives nullopt.
std::optional<uint32_t> RegtestChain::parse_height_param(const Json& p) const {
  std::string text;
  if (p.is_number_unsigned()) return p.get<uint32_t>();
  if (!p.is_string()) return std::nullopt;
  text = p.get<std::string>();
  if (text.size() == 64) {
    for (uint32_t h = 0; h < blocks_.size(); ++h)
      if (util::to_hex_reversed(blocks_[h].hash) == text) return h;
    return std::nullopt;
  }
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::nullopt;
  uint64_t v = std::stoull(text);
  if (v >= blocks_.size()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Json RegtestChain::tree_state_locked(uint32_t h) const {
  const Block& b = blocks_[h];
  Json j;
  j["hash"] = util::to_hex_reversed(b.hash);
  j["height"] = h;
  j["time"] = b.time;
  // The Sapling root is shown in reversed byte order while the Orchard root is shown as stored.
  j["sapling"]["commitments"]["finalRoot"] = util::to_hex_reversed(b.sapling_root);
  j["sapling"]["commitments"]["finalState"] = util::to_hex(b.sapling_tree);
  j["orchard"]["commitments"]["finalRoot"] = util::to_hex(b.orchard_root);
  j["orchard"]["commitments"]["finalState"] = util::to_hex(b.orchard_tree);
  return j;
}

Json RegtestChain::chain_info_locked() const {
  // Upgrade status compares each activation height with the tip, while "nextblock" uses the branch
  // of tip + 1.
  const uint32_t tip = static_cast<uint32_t>(blocks_.size() - 1);
  auto hex8 = [](uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return std::string(buf);
  };
  Json j;
  j["chain"] = "test";
  j["blocks"] = tip;
  j["headers"] = tip;
  j["bestblockhash"] = util::to_hex_reversed(blocks_.back().hash);
  j["verificationprogress"] = 1.0;
  Json up = Json::object();
  // Upgrades are keyed by the branch id as eight lowercase hex digits, the key the wallet's
  // activation_height lookup reads.
  auto add = [&](chainspec::BranchId b, const char* name, uint32_t at) {
    up[hex8(chainspec::branch_id_value(b))] = {
        {"name", name}, {"activationheight", at}, {"status", tip >= at ? "active" : "pending"}};
  };
  // NU6 is always listed as active from height 1; NU1 and NU2 appear only when scheduled.
  add(chainspec::BranchId::Nu6, "NU6", 1);
  if (config_.nu1_height) add(chainspec::BranchId::Nu6_2, "NU1", config_.nu1_height);
  if (config_.nu2_height) add(chainspec::BranchId::Nu6_3, "NU2", config_.nu2_height);
  j["upgrades"] = up;
  j["consensus"] = {{"chaintip", hex8(branch_id(tip))}, {"nextblock", hex8(branch_id(tip + 1))}};
  return j;
}

Json RegtestChain::verbose_tx_locked(const StoredTx& st, std::optional<uint32_t> h) const {
  Json j;
  j["hex"] = util::to_hex(st.raw);
  j["txid"] = txid_text(st.tx.txid);
  if (h) {
    const Block& b = blocks_[*h];
    j["height"] = *h;
    // Confirmations count the containing block too: at tip 10 (11 blocks) a transaction in block
    // 10 has 1.
    j["confirmations"] = blocks_.size() - *h;
    j["blockhash"] = util::to_hex_reversed(b.hash);
    j["blocktime"] = b.time;
    j["time"] = b.time;
  }
  return j;
}

std::optional<Json> RegtestChain::health() {
  std::lock_guard lock(mu_);
  return Json{{"height", blocks_.size() - 1}, {"peers", config_.peers}, {"synced", true}};
}

CallResult RegtestChain::call(const std::string& method, const Json& params) {
  // Anything other than an array is treated as no parameters.
  const Json p = params.is_array() ? params : Json::array();
  if (method == "sendrawtransaction") {
    if (p.empty() || !p[0].is_string()) return NodeError{-22, "TX decode failed"};
    // send_raw takes `mu_` itself, so this method is handled before the lock below is taken.
    return send_raw(p[0].get<std::string>());
  }
  std::lock_guard lock(mu_);
  const uint32_t tip = static_cast<uint32_t>(blocks_.size() - 1);
  if (method == "getblockchaininfo") return chain_info_locked();
  if (method == "getblockcount") return Json(tip);
  if (method == "getpeerinfo") {
    Json arr = Json::array();
    // One entry per configured peer, with loopback addresses on consecutive ports.
    for (uint32_t i = 0; i < config_.peers; ++i)
      arr.push_back({{"id", i}, {"addr", "127.0.0.1:" + std::to_string(18344 + i)}, {"inbound", false}});
    return arr;
  }
  if (method == "getblockhash") {
    // Only an integer height is accepted here, not a string; negative or past-tip heights give -8.
    if (p.empty() || !p[0].is_number_integer()) return NodeError{-8, "Invalid parameter"};
    int64_t h = p[0].get<int64_t>();
    if (h < 0 || h > tip) return NodeError{-8, "Block height out of range"};
    return Json(util::to_hex_reversed(blocks_[h].hash));
  }
  if (method == "getblock") {
    if (p.empty()) return NodeError{-8, "Invalid parameter"};
    auto h = parse_height_param(p[0]);
    // A 64-character string that matches no block gives -5 "Block not found". Any other bad
    // parameter gives -8 out of range.
    if (!h) return NodeError{p[0].is_string() && p[0].get<std::string>().size() == 64 ? -5 : -8,
                             p[0].is_string() && p[0].get<std::string>().size() == 64
                                 ? "Block not found"
                                 : "Block height out of range"};
    const Block& b = blocks_[*h];
    // Verbosity defaults to 1; only 0 gives raw hex, and any other integer gives the summary
    // object.
    int verbosity = p.size() > 1 && p[1].is_number_integer() ? p[1].get<int>() : 1;
    if (verbosity == 0) {
      // The hex for a block is built once and cached on the block, so later calls for the same
      // block reuse it.
      if (!b.hex) {
        Bytes out = b.header;
        put_compact(out, b.txs.size());
        for (const auto& st : b.txs) out.insert(out.end(), st.raw.begin(), st.raw.end());
        b.hex = std::make_shared<const std::string>(util::to_hex(out));
      }
      return Json(*b.hex);
    }
    Json txs = Json::array();
    for (const auto& st : b.txs) txs.push_back(txid_text(st.tx.txid));
    Json j{{"hash", util::to_hex_reversed(b.hash)}, {"height", *h}, {"time", b.time}, {"tx", txs},
           {"confirmations", blocks_.size() - *h}};
    if (*h > 0) j["previousblockhash"] = util::to_hex_reversed(blocks_[*h - 1].hash);
    return j;
  }
  if (method == "z_gettreestate") {
    if (p.empty()) return NodeError{-8, "Invalid parameter"};
    auto h = parse_height_param(p[0]);
    if (!h) return NodeError{-8, "Block height out of range"};
    return tree_state_locked(*h);
  }
  if (method == "getrawmempool") {
    Json arr = Json::array();
    for (const auto& st : mempool_) arr.push_back(txid_text(st.tx.txid));
    return arr;
  }
  if (method == "getrawtransaction") {
    if (p.empty() || !p[0].is_string()) return NodeError{-8, "Invalid parameter"};
    auto id = util::from_hex_array<32>(p[0].get<std::string>());
    // Verbose when the second parameter is a nonzero integer or true.
    bool verbose = p.size() > 1 && ((p[1].is_number_integer() && p[1].get<int64_t>() != 0) ||
                                    (p[1].is_boolean() && p[1].get<bool>()));
    const std::string not_found =
        "No such mempool or blockchain transaction. Use gettransaction for wallet transactions.";
    if (!id) return NodeError{-5, not_found};
    // The display-order txid is reversed to the internal order used by the mempool and
    // tx_heights_.
    Hash32 key = reversed(*id);
    const StoredTx* found = nullptr;
    std::optional<uint32_t> at;
    // The mempool is searched first; a mined transaction has no height and is found through
    // tx_heights_ and then its block.
    for (const auto& st : mempool_)
      if (st.tx.txid.bytes == key) found = &st;
    if (!found) {
      auto it = tx_heights_.find(key);
      if (it == tx_heights_.end()) return NodeError{-5, not_found};
      at = it->second;
      for (const auto& st : blocks_[*at].txs)
        if (st.tx.txid.bytes == key) found = &st;
    }
    if (!verbose) return Json(util::to_hex(found->raw));
    return verbose_tx_locked(*found, at);
  }
  if (method == "getaddresstxids" || method == "getaddressutxos") {
    if (p.empty() || !p[0].is_object() || !p[0].contains("addresses") || !p[0]["addresses"].is_array())
      return NodeError{-8, "Invalid parameter"};
    std::set<std::string> addrs;
    for (const auto& a : p[0]["addresses"]) {
      // Every address must be a Regtest P2PKH address, or the whole call fails with -5.
      if (!a.is_string() || !script_for_address(a.get<std::string>()))
        return NodeError{-5, "Invalid address"};
      addrs.insert(a.get<std::string>());
    }
    if (method == "getaddressutxos") {
      std::vector<const ChainUtxo*> list;
      for (const auto& [k, u] : utxos_)
        if (addrs.contains(u.address)) list.push_back(&u);
      // A stable sort by height keeps the map's outpoint order among coins of the same height.
      std::stable_sort(list.begin(), list.end(),
                       [](const ChainUtxo* a, const ChainUtxo* b) { return a->height < b->height; });
      Json arr = Json::array();
      for (const auto* u : list)
        arr.push_back({{"address", u->address},
                       {"txid", util::to_hex_reversed(u->txid)},
                       {"outputIndex", u->index},
                       {"script", util::to_hex(u->script)},
                       {"satoshis", u->value},
                       {"height", u->height}});
      return arr;
    }
    uint32_t start = p[0].value("start", 0u), end = p[0].value("end", tip);
    // Both bounds at 0, as when neither is given, cover the whole chain.
    if (start == 0 && end == 0) end = tip;
    // Outputs of every transaction by outpoint, to see whose coins an input
    // spends.
    std::map<Spent, std::string> owner;
    Json arr = Json::array();
    // Every block is scanned from genesis so the owner map knows outputs created before `start`.
    // An input inside the range can then be traced to an earlier output.
    for (uint32_t h = 0; h <= tip; ++h) {
      for (const auto& st : blocks_[h].txs) {
        bool touches = false;
        for (uint32_t i = 0; i < st.tx.vout.size(); ++i) {
          auto a = address_for_script(st.tx.vout[i].script_pubkey);
          if (!a) continue;
          owner[Spent{st.tx.txid.bytes, i}] = *a;
          if (addrs.contains(*a)) touches = true;
        }
        if (!st.tx.is_coinbase())
          for (const auto& in : st.tx.vin) {
            auto it = owner.find(Spent{in.prevout.hash, in.prevout.n});
            if (it != owner.end() && addrs.contains(it->second)) touches = true;
          }
        // The height range limits only which matches are reported, not which blocks feed the owner
        // map.
        if (touches && h >= start && h <= end) arr.push_back(txid_text(st.tx.txid));
      }
    }
    return arr;
  }
  // Any method not handled above gets the JSON-RPC method-not-found code.
  return NodeError{-32601, "Method not found"};
}

}  // namespace testnode
