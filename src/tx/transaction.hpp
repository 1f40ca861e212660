// The transaction format: a model of transactions of versions 1 to 5, the
// reader for all of them, the version-5 writer, transaction ids and the
// ZIP-244 digests (authorizing data and signature hashes).
//
// Byte layouts follow the Zcash protocol: versions 1 and 2 (Sprout), version 3
// (Overwinter), version 4 (Sapling) and version 5 (ZIP-225). Every integer is
// little-endian; counts and lengths are CompactSize values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chainspec/txid.hpp"
#include "util/hash.hpp"

namespace tx {

using Bytes32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;
using Groth16Proof = std::array<uint8_t, 192>;
using EncCiphertext = std::array<uint8_t, 580>;
using OutCiphertext = std::array<uint8_t, 80>;

inline constexpr uint32_t kOverwinterVersionGroupId = 0x03C48270;
inline constexpr uint32_t kSaplingVersionGroupId = 0x892F2085;
inline constexpr uint32_t kV5VersionGroupId = 0x26A7270A;

// The largest count or length a CompactSize inside a transaction may carry.
inline constexpr uint64_t kMaxCompactSize = 0x02000000;

// Why a transaction could not be read or written: a short text for logs and
// error messages (the block parser shows it after "tx parse: ").
struct ParseError {
  std::string text;
  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// ---- Transparent part -------------------------------------------------------

struct OutPoint {
  Bytes32 hash{};  // the previous transaction's id, in stored byte order
  uint32_t n = 0;  // the previous output's index

  // The null outpoint of a coinbase input: 32 zero bytes and index 0xFFFFFFFF.
  bool is_null() const;
  bool operator==(const OutPoint&) const = default;
};

struct TxIn {
  OutPoint prevout;
  std::vector<uint8_t> script_sig;
  uint32_t sequence = 0xFFFFFFFF;
  bool operator==(const TxIn&) const = default;
};

struct TxOut {
  uint64_t value = 0;  // zats, 0..MAX_MONEY
  std::vector<uint8_t> script_pubkey;
  bool operator==(const TxOut&) const = default;
};

// ---- Sprout part (versions 2 to 4) ------------------------------------------

// The JoinSplit descriptions, kept as their bytes: the wallet reads nothing
// of them beyond the checks made while reading.
struct SproutBundle {
  uint64_t count = 0;               // number of JoinSplit descriptions (> 0)
  std::vector<uint8_t> joinsplits;  // the descriptions back to back, count excluded
  Bytes32 pubkey{};                 // joinSplitPubKey
  Signature64 sig{};                // joinSplitSig
  bool operator==(const SproutBundle&) const = default;
};

// ---- Sapling part ------------------------------------------------------------

struct SaplingSpend {
  Bytes32 cv{};
  // Version 4 carries an anchor per spend. The version-5 reader copies the
  // bundle's shared anchor here; the version-5 writer ignores this field and
  // writes SaplingBundle::anchor.
  Bytes32 anchor{};
  Bytes32 nullifier{};
  Bytes32 rk{};
  Groth16Proof zkproof{};
  Signature64 spend_auth_sig{};
  bool operator==(const SaplingSpend&) const = default;
};

struct SaplingOutput {
  Bytes32 cv{};
  Bytes32 cmu{};
  Bytes32 ephemeral_key{};
  EncCiphertext enc_ciphertext{};
  OutCiphertext out_ciphertext{};
  Groth16Proof zkproof{};
  bool operator==(const SaplingOutput&) const = default;
};

// Present only when the transaction has at least one spend or output.
struct SaplingBundle {
  std::vector<SaplingSpend> spends;
  std::vector<SaplingOutput> outputs;
  int64_t value_balance = 0;  // zats, -MAX_MONEY..MAX_MONEY
  Bytes32 anchor{};           // version 5: the shared anchor (meaningful when there are spends)
  Signature64 binding_sig{};
  bool operator==(const SaplingBundle&) const = default;
};

// ---- Orchard part (version 5) -------------------------------------------------

struct OrchardAction {
  Bytes32 cv_net{};
  Bytes32 nullifier{};
  Bytes32 rk{};
  Bytes32 cmx{};
  Bytes32 ephemeral_key{};
  EncCiphertext enc_ciphertext{};
  OutCiphertext out_ciphertext{};
  Signature64 spend_auth_sig{};
  bool operator==(const OrchardAction&) const = default;
};

// Present only when the transaction has at least one action.
struct OrchardBundle {
  std::vector<OrchardAction> actions;
  uint8_t flags = 0;  // bit 0: spends enabled, bit 1: outputs enabled; others must be 0
  int64_t value_balance = 0;  // zats, -MAX_MONEY..MAX_MONEY
  Bytes32 anchor{};
  std::vector<uint8_t> proof;  // the aggregated Halo 2 proof
  Signature64 binding_sig{};
  bool operator==(const OrchardBundle&) const = default;
};

// ---- The transaction -----------------------------------------------------------

struct Transaction {
  uint32_t version = 5;           // 1..5 (without the overwintered bit)
  bool overwintered = true;       // set for versions 3 to 5
  uint32_t version_group_id = kV5VersionGroupId;  // versions 3 to 5
  uint32_t consensus_branch_id = 0;  // version 5 only: the raw 32-bit id
  uint32_t lock_time = 0;
  uint32_t expiry_height = 0;     // versions 3 to 5
  std::vector<TxIn> vin;
  std::vector<TxOut> vout;
  std::optional<SproutBundle> sprout;    // versions 2 to 4
  std::optional<SaplingBundle> sapling;  // versions 4 and 5
  std::optional<OrchardBundle> orchard;  // version 5
  // The transaction id. The reader fills it in; a builder sets it with
  // tx::txid_v5 once the model is complete.
  chainspec::TxId txid;

  // One input whose outpoint is null.
  bool is_coinbase() const;
  bool operator==(const Transaction&) const = default;
};

// ---- Reading -----------------------------------------------------------------

struct ReadOptions {
  // Accept any version-5 consensus branch id, not only the network's list.
  // For tests against outside data only; the wallet never sets it.
  bool any_branch_id = false;
};

// Reads one transaction from the front of `in` and advances `in` past it.
// Refuses unknown versions and version groups, version-5 branch ids outside
// chainspec's list ("invalid consensus branch id 0x{8 hex digits}"),
// truncated data, non-canonical or oversized CompactSize values, values
// outside the money range and unknown Orchard flag bits. Memory reserved for
// a list never exceeds what the remaining bytes can fill. Fills in `txid`.
// On failure `in` is left unchanged.
ParseResult<Transaction> read_transaction(std::span<const uint8_t>& in, const ReadOptions& opts = {});

// Reads exactly one transaction that fills all of `bytes`.
ParseResult<Transaction> parse_transaction(std::span<const uint8_t> bytes, const ReadOptions& opts = {});

// ---- Writing (version 5) -------------------------------------------------------

// Serialises a version-5 transaction. Fails when the model cannot be written
// as one (another version or version group, values outside the money range,
// unknown Orchard flags, an Orchard bundle without actions, a Sapling bundle
// without spends and outputs).
ParseResult<std::vector<uint8_t>> write_v5(const Transaction& tx);

// ---- Ids and ZIP-244 digests (version 5) -----------------------------------------

// The ZIP-244 transaction id digest; the personalisation carries the
// transaction's own consensus branch id. For version-5 models only.
chainspec::TxId txid_v5(const Transaction& tx);

// The ZIP-244 authorizing-data digest (version 5).
util::Hash256 auth_digest(const Transaction& tx);

// What a signer must know of every transparent input it signs over: the
// spent output's amount and scriptPubKey, in input order.
struct SpentOutput {
  uint64_t value = 0;
  std::vector<uint8_t> script_pubkey;
};

inline constexpr uint8_t kSighashAll = 0x01;

// The signature hash of the shielded parts (Sapling spends, Orchard actions
// and the binding signatures): the transaction id digest when the transaction
// has no transparent inputs or is a coinbase, otherwise the SIGHASH_ALL digest over all inputs
// with no input singled out. `spent` has one entry per input (ignored when
// there are no inputs or for a coinbase). Fails when the sizes differ.
ParseResult<util::Hash256> shielded_sighash(const Transaction& tx, std::span<const SpentOutput> spent);

// The SIGHASH_ALL signature hash of transparent input `index`. Fails when
// `spent` does not have one entry per input, `index` is out of range or the
// transaction is a coinbase.
ParseResult<util::Hash256> transparent_sighash_all(const Transaction& tx, std::span<const SpentOutput> spent,
                                                   size_t index);

}  // namespace tx
