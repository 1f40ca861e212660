/*
 * Answers two read-only questions for an exchange from the wallet's state. validate_address trims
 * the text, records whether it is one of the wallet's own deposit addresses, then tries Sapling,
 * unified and transparent decoding in that order. Whether Sapling payments are still allowed and
 * NU1 is active at the next block decide which pool can pay, or the reason none can. balance sorts
 * unspent notes at the scanned tip into Sapling, Orchard or unconfirmed by confirmations, then
 * adds spendable and pending amounts from the wallet's own balance unless it is watch-only.
 */
#include "exchange/verdict.hpp"

#include <variant>

#include "address/address.hpp"
#include "exchange/book.hpp"
#include "util/text.hpp"

namespace exchange {

AddressVerdict validate_address(const wallet::Wallet& w, std::string_view text) {
  AddressVerdict v;
  // The trimmed text is both what gets decoded and what the verdict echoes back.
  const std::string_view trimmed = util::trim_unicode(text);
  v.address = std::string(trimmed);
  const std::string net(chainspec::network_name(w.network()));
  if (auto index = deposit_index_of(w, trimmed)) v.own_index = *index;

  const bool sapling_payable = w.sapling_allowed_next();
  const bool nu1_active = w.nu1_status_next().first;
  auto payable = [&](std::string pool) {
    v.can_withdraw_to = true;
    v.pays_pool = std::move(pool);
  };
  auto invalid = [&](const util::WalletError& e) {
    v.kind = "invalid";
    v.reason = e.message();
  };

  if (address::decode_sapling(w.network(), trimmed)) {
    v.kind = "sapling";
    v.valid = true;
    if (sapling_payable)
      payable("sapling");
    else
      v.reason = "a Sapling address: Tovalin " + net + " is Orchard only, so no transaction can pay it";
    return v;
  }

  // Three outcomes: an error makes the verdict invalid, an empty value means the text is not
  // unified and falls through to transparent decoding, otherwise the receivers.
  auto unified = address::decode_unified(w.network(), trimmed);
  if (!unified) {
    invalid(unified.error());
    return v;
  }
  if (*unified) {
    const auto& r = **unified;
    v.kind = "unified";
    v.valid = true;
    // Orchard wins once NU1 is active; before that, a unified address is paid through its Sapling
    // receiver only while Sapling payments are still allowed.
    if (r.orchard && nu1_active) {
      payable("orchard");
    } else if (r.orchard && sapling_payable) {
      if (r.sapling)
        payable("sapling");
      else
        v.reason = "only an Orchard receiver, and Orchard payments start at the network upgrade NU1";
    } else if (r.orchard) {
      v.reason = "no pool can pay it at the next block: Orchard payments have not started and Sapling payments have "
                 "ended";
    } else if (!sapling_payable) {
      v.reason = "no Orchard receiver: Tovalin " + net +
                 " is Orchard only, so only a unified address with an Orchard receiver can be paid";
    } else if (r.sapling) {
      payable("sapling");
    } else {
      v.reason = "no shielded receiver: Tovalin payments are shielded";
    }
    return v;
  }

  auto transparent = address::decode_transparent(w.network(), trimmed);
  if (!transparent) {
    invalid(transparent.error());
    return v;
  }
  v.kind = "transparent";
  v.valid = true;
  // A transparent address is valid but never payable here; only the reason text depends on the
  // network state.
  v.reason = !w.shielded_only() && !nu1_active
                 ? "a transparent address: exchange withdrawals pay Sapling or unified addresses only"
                 : "a transparent address: Tovalin payments are shielded; transparent addresses only receive mined "
                   "coins";
  return v;
}

ExchangeBalance balance(const wallet::Wallet& w, uint32_t minconf) {
  ExchangeBalance b;
  b.minconf = minconf;
  const auto& k = w.keys();
  // An incoming key in either pool marks the whole view Incoming and reports spends as not
  // visible.
  const bool incoming = std::holds_alternative<keys::SaplingIncoming>(k.sapling()) ||
                        std::holds_alternative<keys::OrchardIncoming>(k.orchard());
  b.view = incoming ? ViewKind::Incoming : ViewKind::Full;
  b.spends_visible = !incoming;
  b.watch_only = w.watch_only();
  const auto& state = w.data().sapling;
  if (state && state->tip) {
    const auto& tip = *state->tip;
    b.scanned_height = tip.height;
    auto add = [&](uint64_t& pool, uint32_t height, uint64_t value, bool spent) {
      if (spent) return;
      // Worked example: a note at height 100 with the tip at 120 has 21 confirmations, enough for
      // minconf 21; at height 101 it has 20 and counts as unconfirmed. A note above the tip counts
      // as 1.
      const uint32_t conf = height <= tip.height ? tip.height - height + 1 : 1;
      (conf < minconf ? b.unconfirmed : pool) += value;
    };
    for (const auto& n : tip.notes) add(b.sapling, n.height, n.value, n.spent_in.has_value());
    for (const auto& n : tip.orchard_notes) add(b.orchard, n.height, n.value, n.spent_in.has_value());
  }
  b.total = b.sapling + b.orchard + b.unconfirmed;
  if (!b.watch_only) {
    const wallet::BalanceSummary s = w.balance();
    // Orchard funds count as spendable only once NU1 is active at the next block.
    b.spendable_now = s.sapling + (w.nu1_status_next().first ? s.orchard : 0);
    b.pending_change = s.sapling_pending + s.orchard_pending;
  }
  return b;
}

}  // namespace exchange
