// Payee checks under the network-upgrade rules, the refusals that explain
// those rules, and whether the wallet's view of the chain is fresh enough to
// pay from.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "address/address.hpp"
#include "address/refusals.hpp"
#include "address/unified.hpp"
#include "transparent/keys.hpp"
#include "tx/memo_hex.hpp"
#include "util/text.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using chainspec::Network;
using util::WalletError;

// A Sapling or Orchard recipient with its encoded memo. (The memo is encoded
// before the record is built: leaving a half-built aggregate through an
// error return would skip the destructors of its finished members.)
util::Result<Recipient> shielded_recipient(RecipientKind kind, std::string address,
                                           std::optional<std::string_view> memo) {
  // On failure VE_TRYV returns the memo's error to the caller, so a memo that cannot be encoded
  // refuses the payment in place of a Recipient.
  std::string hex = VE_TRYV(tx::memo_hex_from_text(memo));
  return Recipient{kind, std::move(address), std::move(hex), 0};
}

// A node answer older than this no longer describes the chain.
constexpr uint64_t kFreshAnswerSecs = 600;

// Each receiver is a 20-byte hash. A field stays empty when the container has no item of that
// typecode with exactly 20 bytes.
struct TransparentReceivers {
  std::optional<std::array<uint8_t, 20>> p2pkh;
  std::optional<std::array<uint8_t, 20>> p2sh;
};

// The P2PKH and P2SH receivers of a unified address text that decode_unified
// has accepted (the container is read again for them).
TransparentReceivers transparent_receivers(std::string_view text) {
  TransparentReceivers out;
  // A failed decode leaves both fields empty, so check_recipient then refuses with its "no
  // receiver this wallet can pay" error.
  auto container = address::unified::decode(text, address::unified::Kind::Address);
  if (!container) return out;
  for (const auto& item : container->items) {
    // Items of any other length are skipped, never truncated or padded.
    if (item.value.size() != 20) continue;
    std::array<uint8_t, 20> hash{};
    std::copy(item.value.begin(), item.value.end(), hash.begin());
    // If the container repeats a typecode, the later item overwrites the earlier one.
    if (item.typecode == address::unified::kP2pkh) out.p2pkh = hash;
    if (item.typecode == address::unified::kP2sh) out.p2sh = hash;
  }
  return out;
}

// An empty memo counts as no memo, so a transparent recipient accepts "" but refuses any text.
bool has_memo(const std::optional<std::string_view>& memo) { return memo && !memo->empty(); }

}  // namespace

// Tries the decoders in a fixed order: Sapling, then unified, then transparent, and the first that
// accepts decides the kind. Sapling payees are refused once Sapling is closed for the next block,
// and transparent payees once Orchard is allowed next. Orchard receivers pass here unchecked and
// are gated later by resolve_recipient.
util::Result<Recipient> Wallet::check_recipient(std::string_view payee_text,
                                                std::optional<std::string_view> memo) const {
  // The trimmed text, not the input, is decoded and carried in the Recipient, so surrounding
  // whitespace never makes a valid address fail.
  const std::string payee(util::trim_unicode(payee_text));
  const Network net = network();

  if (address::decode_sapling(net, payee)) {
    // Sapling is closed for the next block (orchard-only switch, or NU2 reached), so a plain
    // Sapling address cannot be paid and the refusal asks for a unified address.
    if (!sapling_allowed_next()) return util::fail(no_orchard_receiver_error(payee));
    return shielded_recipient(RecipientKind::Sapling, payee, memo);
  }

  // A malformed unified address returns its error here. An empty optional means the text is not
  // unified at all, and only then is it tried as transparent.
  const auto unified = VE_TRYV(address::decode_unified(net, payee));
  if (!unified) {
    // If this decoder fails too, its error is returned, so text that no decoder accepts is refused
    // with the transparent decoder's error.
    VE_TRY(address::decode_transparent(net, payee));
    // Once Orchard is allowed next, whether by the real NU1 or by the shielded-only switch,
    // transparent payees are refused before the memo is even looked at.
    if (orchard_allowed_next()) return util::fail(transparent_recipient_error(payee));
    if (has_memo(memo))
      return util::fail(WalletError::invalid_address("a memo needs a shielded (Sapling or unified) recipient"));
    return Recipient{RecipientKind::Transparent, payee, std::nullopt, 0};
  }

  // NU1 is applied to Orchard recipients later, by resolve_recipient.
  if (unified->orchard) return shielded_recipient(RecipientKind::Orchard, payee, memo);

  // A unified address without Orchard can be paid only through its Sapling or transparent
  // receivers. This check therefore also runs before the transparent branch below.
  if (!sapling_allowed_next()) return util::fail(no_orchard_receiver_error(payee));
  if (unified->sapling)
    return shielded_recipient(RecipientKind::Sapling, address::encode_sapling(net, *unified->sapling), memo);

  // Only transparent receivers remain, and they cannot carry a memo.
  if (has_memo(memo)) return util::fail(WalletError::invalid_address("a memo needs a shielded recipient"));
  const TransparentReceivers receivers = transparent_receivers(payee);
  std::string pay_to;
  // P2PKH is chosen when the unified address holds both transparent kinds.
  if (receivers.p2pkh) {
    pay_to = transparent::p2pkh_address(net, *receivers.p2pkh);
  } else if (receivers.p2sh) {
    pay_to = transparent::p2sh_address(net, *receivers.p2sh);
  } else {
    // Reached when the address has no Orchard, Sapling, P2PKH or P2SH receiver this code reads, or
    // when the re-decode in transparent_receivers failed.
    return util::fail(WalletError::invalid_address(payee + " has no receiver this wallet can pay"));
  }
  // The shielded-only refusal comes after a payable receiver was found, so an address with no
  // usable receiver gets the no-receiver error instead.
  if (orchard_allowed_next()) return util::fail(transparent_recipient_error(payee));
  return Recipient{RecipientKind::Transparent, std::move(pay_to), std::nullopt, 0};
}

// Orchard recipients from check_recipient are kept when NU1 applies to the next block. Before
// that, they are downgraded to the unified address's Sapling receiver while Sapling is still open.
// Every other kind passes through unchanged.
util::Result<Recipient> Wallet::resolve_recipient(Recipient recipient) const {
  if (recipient.kind != RecipientKind::Orchard) return recipient;
  // Orchard is payable from the real NU1 height only; the shielded-only
  // switch does not move it.
  if (nu1_status_next().first) return recipient;
  const Network net = network();
  // Neither Orchard (before NU1) nor Sapling (orchard-only switch, or NU2 reached) is payable next
  // block, so this payee cannot be paid yet.
  if (!sapling_allowed_next()) return util::fail(address::orchard_not_yet_error(net, recipient.address));
  // The Recipient keeps only text, so the address is decoded again; a decode error is returned as
  // is.
  const auto unified = VE_TRYV(address::decode_unified(net, recipient.address));
  if (!unified) return util::fail(WalletError::invalid_address(recipient.address + " is not a unified address"));
  if (!unified->sapling) return util::fail(address::orchard_not_yet_error(net, recipient.address));
  // The memo hex encoded by check_recipient is kept; only the kind and the address change.
  recipient.kind = RecipientKind::Sapling;
  recipient.address = address::encode_sapling(net, *unified->sapling);
  return recipient;
}

// A standing fork refusal wins over any staleness. Otherwise the shielded tip (absent when nothing
// is scanned) and the transparent height are judged against the last node answer at the current
// time.
util::Status Wallet::check_fresh() const {
  // Nothing is paid while a deeper reorganisation stands.
  if (auto refused = fork_refusal()) return util::fail(std::move(*refused));
  ScanView scan;
  if (data_.sapling && data_.sapling->tip) scan.shielded_tip = data_.sapling->tip->height;
  scan.transparent_height = data_.transparent.height;
  return freshness_problem(network(), data_.rpc.mode, scan, chain_info_, util::unix_now());
}

// Checks run in order, and the first failure names the reason: an answer exists, it is at most
// kFreshAnswerSecs old, both scans equal the node's block count, and then peer health by network
// and node mode. Example: an answer stamped 1000 seen at 1700 is 700 seconds old and refused; seen
// at 1500 it is 500 seconds old and passes on.
util::Status Wallet::freshness_problem(Network network, records::NodeMode mode, const ScanView& scan,
                                       const std::optional<rpc::ChainInfo>& info, uint64_t now) {
  auto not_ready = [](std::string why) { return util::fail(WalletError::not_synced(std::move(why))); };
  if (!info) return not_ready("the wallet has not reached the node yet");
  // A node timestamp ahead of the local clock gives age 0 instead of an unsigned wrap-around.
  const uint64_t age = now > info->time ? now - info->time : 0;
  if (age > kFreshAnswerSecs) return not_ready("no recent answer from the node");
  const std::string node_tip = std::to_string(info->blocks);
  if (!scan.shielded_tip) return not_ready("the wallet has not scanned any blocks yet (node at " + node_tip + ")");
  // This is equality, not at-least: a scan ahead of the node also counts as not ready.
  if (*scan.shielded_tip != info->blocks)
    return not_ready("the wallet has scanned to block " + std::to_string(*scan.shielded_tip) + " of " + node_tip);
  if (scan.transparent_height != info->blocks)
    return not_ready("the transparent balance is from block " + std::to_string(scan.transparent_height) +
                     ", the node is at " + node_tip);
  // A regtest node mines alone; its peers say nothing about its tip.
  if (network == Network::Regtest) return {};
  // For the user's own node only the top-level peer count is read; any health report is ignored.
  if (mode == records::NodeMode::OwnNode) {
    if (info->peers == 0u) return not_ready("your node has no peers, so its tip may be old");
    return {};
  }
  const std::string name = mode == records::NodeMode::Public ? "the public node" : "the node";
  if (info->health && info->health->synced == false) return not_ready(name + " is still catching up with the network");
  // A health report's peer count overrides the top-level one. If neither is present, peers stays
  // empty and the comparison with 0 is false, so an unknown count passes.
  const std::optional<uint32_t> peers = info->health && info->health->peers ? info->health->peers : info->peers;
  if (peers == 0u) return not_ready(name + " has no peers, so its tip may be old");
  return {};
}

// Returns the highest expiry chainspec allows for a transaction built for block target. Under the
// shielded-only switch a transparent part is refused, and an expiry that chainspec cannot give
// refuses any payment, both with the generic "this payment" wording.
util::Result<uint32_t> Wallet::transparent_expiry_guard(uint32_t target, bool has_transparent) const {
  if (has_transparent && shielded_only_) return util::fail(transparent_recipient_error("this payment"));
  const auto expiry = chainspec::max_expiry_height(network(), target, has_transparent);
  if (!expiry) return util::fail(transparent_recipient_error("this payment"));
  return *expiry;
}

util::WalletError Wallet::no_orchard_receiver_error(std::string_view payee) const {
  // nu2_suffix is empty under the orchard-only switch and on networks whose NU2 height is not
  // named, so the message then reads as a standing rule.
  return WalletError::orchard_only(std::string(payee) + " has no Orchard receiver. Tovalin " +
                                   std::string(chainspec::network_name(network())) + " is Orchard only" +
                                   nu2_suffix() + ": no transaction can pay a Sapling address. Ask for a unified "
                                   "address (" + std::string(address::unified_start(network())) + ") instead.");
}

util::WalletError Wallet::transparent_recipient_error(std::string_view payee) const {
  // While Sapling can still be paid, the hint names the shielded kinds from payable_shielded_text;
  // afterwards it names only a unified address.
  const std::string instead = sapling_allowed_next()
                                  ? std::string(address::payable_shielded_text(network()))
                                  : "a unified address (" + std::string(address::unified_start(network())) + ")";
  return WalletError::shielded_only(std::string(payee) +
                                    " is a transparent address. Tovalin payments are shielded: transparent "
                                    "addresses (" + std::string(address::transparent_start(network())) +
                                    ") only receive mined coins. Pay " + instead +
                                    " instead. To spend mined coins, shield them first.");
}

// Uses the same NU2 suffix rule as no_orchard_receiver_error.
util::WalletError Wallet::shield_pool_error() const {
  return WalletError::orchard_only("Tovalin " + std::string(chainspec::network_name(network())) + " is Orchard only" +
                                   nu2_suffix() + ": mined coins are shielded into Orchard (shield without --pool)");
}

}  // namespace wallet
