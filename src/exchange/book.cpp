/*
 * Manages the exchange's deposit-address book. It issues an address at the wallet's next
 * diversifier index and records it, maps an address text or "#index" back to that index, and sums
 * the deposits received at that index. Both summary paths run through receipt_target and
 * summarize. received_by_address reads the wallet's deposit rows after its fork check, while
 * received_from_view filters rows already gathered in a DepositView.
 */
#include "exchange/book.hpp"

#include <charconv>
#include <limits>

#include "address/address.hpp"
#include "util/text.hpp"

namespace exchange {

namespace {

using util::WalletError;

std::string network_text(const wallet::Wallet& w) { return std::string(chainspec::network_name(w.network())); }

// "#" followed by an unsigned 64-bit decimal (one leading '+' allowed).
std::optional<uint64_t> hash_index(std::string_view rest) {
  // One leading '+' is dropped. The digit loop then refuses signs, spaces and any other text, and
  // from_chars refuses values past 2^64 - 1. For example, "+7" gives 7, while "-1" and "" give
  // none.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> fits_u64(keys::u128 v) {
  // Diversifier indices are 128-bit, and one that needs more than 64 bits cannot match a book
  // index, so it counts as not ours.
  if (v > keys::u128(std::numeric_limits<uint64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

util::Result<records::BookEntry> new_deposit_address(wallet::Wallet& w, records::AddressKind kind,
                                                     std::optional<std::string_view> label) {
  using records::AddressKind;
  // A unified deposit address needs the Orchard key, and a Sapling one needs sapling_allowed_next.
  if (kind == AddressKind::Unified && !w.keys().has_orchard())
    return util::fail(WalletError::watch_only(
        "this watch-only wallet has no Orchard key, so no unified address; use a Sapling address"));
  if (kind == AddressKind::Sapling && !w.sapling_allowed_next())
    return util::fail(WalletError::orchard_only(
        "Tovalin " + network_text(w) +
        " is Orchard only: deposit addresses are unified addresses with an Orchard receiver (kind unified)"));
  if (label && label->size() > kMaxLabelBytes)
    return util::fail(WalletError::invalid_amount("label longer than 256 bytes"));

  const keys::u128 index = VE_TRYV(w.next_diversifier());
  // Indices at 2^32 or above are refused before any address is derived or recorded, so every index
  // this function adds to the book fits in 32 bits.
  if (index >= (keys::u128(1) << 32)) return util::fail(WalletError::internal("diversifier index above 2^32"));
  const address::AddressRow row = kind == AddressKind::Unified ? VE_TRYV(w.unified_address_at(index))
                                                               : VE_TRYV(w.sapling_address());

  records::BookEntry e;
  e.index = static_cast<uint64_t>(index);
  e.kind = kind;
  e.address = row.address;
  // An empty label is stored as no label.
  if (label && !label->empty()) e.label = std::string(*label);
  e.created = util::unix_now();
  e.created_height = w.tip_height();
  // The new entry joins the in-memory book first and is then written out with the wallet.
  w.data().exchange.addresses.push_back(e);
  VE_TRY(w.save());
  return e;
}

util::Result<uint64_t> deposit_index_of(const wallet::Wallet& w, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  const auto not_ours = [&] {
    return util::fail(WalletError::invalid_address(util::quote_outside(trimmed) + " is not a deposit address of this wallet"));
  };
  // The text is tried as Sapling first. Only when that decode fails is it read as unified, so a
  // failure there names both forms.
  if (auto sapling = address::decode_sapling(w.network(), trimmed)) {
    auto index = sapling_external_index(w.keys(), *sapling);
    auto fitted = index ? fits_u64(*index) : std::nullopt;
    if (!fitted) return not_ours();
    return *fitted;
  }
  auto unified = VE_TRYV(address::decode_unified(w.network(), trimmed));
  if (!unified)
    return util::fail(WalletError::invalid_address(util::quote_outside(trimmed) + " is not a Sapling or unified address of " +
                                                   network_text(w)));
  // Each receiver of a unified address is looked up on its own, and the Orchard receiver counts
  // only when it is in the external scope.
  std::optional<uint64_t> from_sapling, from_orchard;
  if (unified->sapling)
    if (auto index = sapling_external_index(w.keys(), *unified->sapling)) from_sapling = fits_u64(*index);
  if (unified->orchard)
    if (auto scope = w.keys().orchard_scope_of(*unified->orchard); scope && scope->second == keys::Scope::External)
      from_orchard = fits_u64(scope->first);
  // Receivers at two different indices are refused. When they agree, or only one is known, that
  // index is returned, with Orchard checked first.
  if (from_sapling && from_orchard && *from_sapling != *from_orchard)
    return util::fail(WalletError::invalid_address(util::quote_outside(trimmed) + ": its receivers are at different indices"));
  if (from_orchard) return *from_orchard;
  if (from_sapling) return *from_sapling;
  return not_ours();
}

namespace {

ReceivedSummary summarize(ReceiptTarget t, std::vector<DepositRecord> rows, uint32_t minconf) {
  ReceivedSummary s;
  s.diversifier_index = t.index;
  s.minconf = minconf;
  s.deposits = std::move(rows);
  if (t.entry) {
    s.address = std::move(t.entry->address);
    s.label = std::move(t.entry->label);
    s.in_address_book = true;
  } else if (t.hash_form && !s.deposits.empty()) {
    s.address = s.deposits.front().address;
  } else {
    s.address = std::move(t.trimmed);
  }
  // Each deposit counts in exactly one sum. For example, with minconf 1 a row at 0 confirmations
  // is pending, while a row at 3 confirmations is received.
  for (const auto& r : s.deposits) (r.confirmations >= minconf ? s.received : s.pending) += r.value;
  return s;
}

}  // namespace

util::Result<ReceiptTarget> receipt_target(const wallet::Wallet& w, std::string_view text) {
  ReceiptTarget t;
  const std::string_view trimmed = util::trim_unicode(text);
  t.trimmed = std::string(trimmed);
  t.hash_form = trimmed.starts_with('#');
  // The "#N" form takes N as given, without checking it against the wallet's keys. A form that
  // cannot be parsed is reported with the untrimmed text.
  if (t.hash_form) {
    auto parsed = hash_index(trimmed.substr(1));
    if (!parsed) return util::fail(WalletError::invalid_address(util::quote_outside(text)));
    t.index = *parsed;
  } else {
    t.index = VE_TRYV(deposit_index_of(w, trimmed));
  }
  // The later of two entries at one index wins.
  const auto& book = w.data().exchange.addresses;
  for (auto it = book.rbegin(); it != book.rend(); ++it) {
    if (it->index == t.index) {
      t.entry = *it;
      break;
    }
  }
  return t;
}

util::Result<ReceivedSummary> received_by_address(const wallet::Wallet& w, std::string_view text, uint32_t minconf) {
  ReceiptTarget t = VE_TRYV(receipt_target(w, text));
  // The target is resolved first, so a bad address is reported before the fork refusal, which is
  // turned into a listing failure.
  if (auto refused = w.fork_refusal()) return util::fail(util::as_listing_failure(std::move(*refused)));
  auto rows = deposit_rows_at(w, t.index);
  return summarize(std::move(t), std::move(rows), minconf);
}

ReceivedSummary received_from_view(const DepositView& v, ReceiptTarget target, uint32_t minconf) {
  std::vector<DepositRecord> rows;
  // Filters a view the caller has already built; unlike received_by_address, no fork check is made
  // here.
  for (const auto& r : v.rows)
    if (r.diversifier_index == target.index) rows.push_back(r);
  return summarize(std::move(target), std::move(rows), minconf);
}

}  // namespace exchange
