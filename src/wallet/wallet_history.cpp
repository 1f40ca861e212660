// The transaction history: one row per wallet transaction with its net
// effect, its fee where every input is the wallet's own, counterpart
// addresses and received memos.
#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "address/address.hpp"
#include "chainspec/memo.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

// Returns text only when the hex holds at most kMemoSize bytes that decode to a memo field whose
// memo is text. Bad hex, an oversized string, a field that fails to decode and a non-text memo all
// give nullopt. The length test runs first, so oversized hex is never decoded.
std::optional<std::string> memo_text(std::string_view memo_hex) {
  if (memo_hex.size() > 2 * chainspec::kMemoSize) return std::nullopt;
  const auto bytes = util::from_hex(memo_hex);
  if (!bytes) return std::nullopt;
  auto field = chainspec::MemoField::from_bytes(*bytes);
  if (!field) return std::nullopt;
  auto memo = field->to_memo();
  if (!memo) return std::nullopt;
  const std::string* text = memo->text();
  if (!text) return std::nullopt;
  return util::sanitize_display(*text);
}

// Treats the Sapling notes followed by the Orchard notes as one sequence indexed by cursor. With 2
// Sapling notes and 1 Orchard note, index 2 reads orchard[0]. It skips internal notes, notes of
// other txids and empty or non-text memos. It returns at the first memo found, leaving cursor just
// past that note so the next call resumes there, and gives nullopt once cursor reaches the total.
std::optional<std::string> received_note_memo(std::span<const records::NoteRec> sapling,
                                              std::span<const records::OrchardNoteRec> orchard,
                                              std::string_view txid, size_t& cursor) {
  const size_t total = sapling.size() + orchard.size();
  while (cursor < total) {
    const size_t i = cursor++;
    const bool is_sapling = i < sapling.size();
    const std::string& note_txid = is_sapling ? sapling[i].txid : orchard[i - sapling.size()].txid;
    const bool internal = is_sapling ? sapling[i].internal : orchard[i - sapling.size()].internal;
    if (internal || note_txid != txid) continue;
    auto text = memo_text(is_sapling ? sapling[i].memo : orchard[i - sapling.size()].memo);
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

namespace {

using Int = __int128;

// The sums of note and output values are kept in __int128 so they cannot overflow midway; only the
// final net is forced into the int64 range.
int64_t clamp_i64(Int v) {
  constexpr Int lo = std::numeric_limits<int64_t>::min();
  constexpr Int hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// Skips empty addresses and ones already present, keeping first-seen order.
void add_unique(std::vector<std::string>& list, const std::string& a) {
  if (a.empty() || std::find(list.begin(), list.end(), a) != list.end()) return;
  list.push_back(a);
}

// The payee texts the user gave for the wallet's transactions, by txid: the
// `to` of each pending record that does not pay the wallet itself, and each
// payment of an exchange withdrawal.
std::unordered_map<std::string, std::vector<const std::string*>> given_payees(
    const records::WalletData& data, const std::unordered_set<std::string>& own_to) {
  // The vectors hold pointers into data's own strings, so they stay valid only while data is not
  // changed.
  std::unordered_map<std::string, std::vector<const std::string*>> out;
  for (const auto& p : data.pending)
    if (!p.to.empty() && !own_to.contains(p.to)) out[p.txid].push_back(&p.to);
  for (const auto& [id, s] : data.exchange.sends)
    for (const auto& pay : s.payments)
      if (!pay.to.empty()) out[s.txid].push_back(&pay.to);
  return out;
}

// The receivers of the given unified addresses, each encoded alone as the
// scan records a payment to it (Orchard as a unified address of that one
// receiver, Sapling as a Sapling address), mapped to the address as given.
// The first given address holding a receiver keeps it.
std::unordered_map<std::string, const std::string*> receivers_of_given(chainspec::Network net,
                                                                       std::span<const std::string* const> given) {
  std::unordered_map<std::string, const std::string*> out;
  for (const std::string* text : given) {
    auto decoded = address::decode_unified(net, *text);
    if (!decoded || !*decoded) continue;
    if (const auto& o = (*decoded)->orchard)
      if (auto alone = address::encode_unified(net, *o, std::nullopt)) out.try_emplace(std::move(*alone), text);
    if (const auto& s = (*decoded)->sapling) out.try_emplace(address::encode_sapling(net, *s), text);
  }
  return out;
}

// Row order: pending rows first, then height descending; equal heights by
// time descending (a time before none); then txid ascending.
bool row_before(const HistoryEntry& a, const HistoryEntry& b) {
  if (a.height.has_value() != b.height.has_value()) return !a.height.has_value();
  if (a.height && *a.height != *b.height) return *a.height > *b.height;
  if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
  if (a.time && *a.time != *b.time) return *a.time > *b.time;
  return a.txid < b.txid;
}

}  // namespace

// Rows come from transparent transactions, then Sapling transactions, then pending records. The
// listed set makes a txid present in several sources yield one row, built from the first source
// that holds it.
std::vector<HistoryEntry> Wallet::history(size_t limit) const {
  std::vector<HistoryEntry> rows;
  if (limit == 0) return rows;

  const std::unordered_set<std::string> own(transparent_addresses_.begin(), transparent_addresses_.end());
  // The addresses the wallet pays itself at: its transparent addresses and
  // its Sapling and Orchard change addresses.
  std::unordered_set<std::string> own_to = own;
  if (auto a = keys_.sapling_internal_address()) own_to.insert(address::encode_sapling(network(), *a));
  if (auto a = keys_.orchard_internal_address())
    if (auto text = address::encode_unified(network(), *a, std::nullopt)) own_to.insert(*text);

  // Without Sapling state or a scan tip, no notes are read. In that case shielded amounts, memos
  // and Sapling or Orchard spends all count as zero.
  const records::ScanPoint* tip = data_.sapling && data_.sapling->tip ? &*data_.sapling->tip : nullptr;
  // The larger of the scan tip and tip_height() is the height that confirmations are counted
  // against.
  const uint64_t current = std::max<uint64_t>(tip ? tip->height : 0, tip_height());

  const auto given = given_payees(data_, own_to);

  std::unordered_set<std::string> listed;
  auto describe = [&](const std::string& txid, const records::TxInfo& t) {
    HistoryEntry row;
    row.txid = txid;

    // t_out sums every output, including ones without an address, because the fee needs it.
    // t_received sums only outputs to the wallet's transparent addresses.
    Int t_received = 0, t_out = 0, t_spent = 0;
    for (const auto& [value, addr] : t.outputs) {
      t_out += value;
      if (!addr) continue;
      if (own.contains(*addr)) {
        t_received += value;
      } else {
        row.addresses.push_back(*addr);
      }
    }

    // A coinbase has no wallet inputs. An input whose previous transaction is unknown, or whose
    // index is past that transaction's outputs, counts as not the wallet's, so the fee stays
    // unknown.
    bool all_own = !t.coinbase;
    size_t own_inputs = 0;
    for (const auto& [prev_txid, index] : t.inputs) {
      const auto prev = data_.transparent.txs.find(prev_txid);
      const bool found = prev != data_.transparent.txs.end() && index < prev->second.outputs.size();
      const auto* out = found ? &prev->second.outputs[index] : nullptr;
      if (out && out->second && own.contains(*out->second)) {
        t_spent += out->first;
        ++own_inputs;
      } else {
        all_own = false;
      }
    }

    Int s_received = 0, s_spent = 0, o_received = 0, o_spent = 0;
    size_t sapling_spent = 0, orchard_spent = 0;
    if (tip) {
      for (const auto& n : tip->notes) {
        if (n.txid == txid) s_received += n.value;
        if (n.spent_in && *n.spent_in == txid) s_spent += n.value, ++sapling_spent;
      }
      for (const auto& n : tip->orchard_notes) {
        if (n.txid == txid) o_received += n.value;
        if (n.spent_in && *n.spent_in == txid) o_spent += n.value, ++orchard_spent;
      }
    }
    // Net effect: for example, with 100000 spent from an own input and 30000 received as change,
    // the amount is -70000.
    row.amount = clamp_i64(t_received + s_received + o_received - t_spent - s_spent - o_spent);

    const bool spent_any = own_inputs + sapling_spent + orchard_spent > 0;
    // A fee is set only when the wallet spent something and every transparent input is its own.
    // Each Sapling spend must also be a wallet note, and an Orchard note must be spent unless the
    // Orchard value balance is at most zero.
    if (all_own && t.sapling_spends == sapling_spent && (orchard_spent > 0 || t.orchard_value_balance <= 0) &&
        spent_any) {
      // With t_spent 100000, t_out 90000 and both value balances 0, the fee is 10000. A negative
      // result, or one above the uint64 range, leaves the fee unset.
      const Int fee = t_spent - t_out + t.sapling_value_balance + t.orchard_value_balance;
      if (fee >= 0 && fee <= Int(std::numeric_limits<uint64_t>::max())) row.fee = static_cast<uint64_t>(fee);
    }

    // When the wallet spent nothing, the transaction is a receipt, and the other transparent
    // outputs are not its payees.
    if (!spent_any) {
      row.addresses.clear();
    } else {
      // A payment to a unified address the user gave is shown as that
      // address, not as the receiver the scan recovered.
      std::unordered_map<std::string, const std::string*> receivers;
      // The receiver map is built only when the user gave payees for this txid and the scan
      // recorded outputs it sent.
      if (const auto it = given.find(txid); it != given.end() && !t.sent_to.empty())
        receivers = receivers_of_given(network(), it->second);
      for (const auto& [addr, value] : t.sent_to) {
        const auto r = receivers.find(addr);
        add_unique(row.addresses, r != receivers.end() ? *r->second : addr);
      }
      for (const auto& p : data_.pending)
        if (p.txid == txid && !own_to.contains(p.to)) add_unique(row.addresses, p.to);
    }

    if (tip) {
      // Restarting at 0 and passing the cursor back each time collects every memo once, Sapling
      // notes first.
      size_t cursor = 0;
      while (auto memo = received_note_memo(tip->notes, tip->orchard_notes, txid, cursor))
        row.memos.push_back(std::move(*memo));
    }

    row.height = t.height;
    row.time = t.time;
    row.coinbase = t.coinbase;
    // For example, at current 100 and height 98 there are 3 confirmations. A height above current
    // leaves the count unset, and the count is capped at UINT32_MAX.
    if (t.height && current >= *t.height) {
      row.confirmations = static_cast<uint32_t>(std::min<uint64_t>(current - *t.height + 1, UINT32_MAX));
    }
    // Only a positive note value marks a row as shielded, so notes worth zero do not.
    row.shielded = s_received + o_received > 0 || s_spent + o_spent > 0;
    row.orchard = o_received > 0 || o_spent > 0;
    return row;
  };

  for (const auto& [txid, t] : data_.transparent.txs) {
    if (!listed.insert(txid).second) continue;
    rows.push_back(describe(txid, t));
  }
  if (data_.sapling) {
    for (const auto& [txid, t] : data_.sapling->txs) {
      if (!listed.insert(txid).second) continue;
      rows.push_back(describe(txid, t));
    }
  }

  // A pending record gets a row only when no scanned transaction already listed its txid.
  for (const auto& p : data_.pending) {
    if (!listed.insert(p.txid).second) continue;
    HistoryEntry row;
    row.txid = p.txid;
    // The creation time is unsigned; it is capped at the int64 maximum before becoming the row's
    // time.
    row.time = static_cast<int64_t>(std::min<uint64_t>(p.created, std::numeric_limits<int64_t>::max()));
    row.fee = p.fee;
    // A payment to one of the wallet's own addresses costs only the fee. For example, a payment of
    // 5000 with a fee of 1000 to another address gives -6000.
    if (own_to.contains(p.to)) {
      row.amount = clamp_i64(-Int(p.fee));
    } else {
      row.amount = clamp_i64(-(Int(p.amount) + Int(p.fee)));
      if (!p.to.empty()) row.addresses.push_back(p.to);
    }
    row.shielded = !p.nullifiers.empty() || p.shielded_change > 0 || p.orchard_change > 0;
    row.orchard = p.orchard_change > 0;
    rows.push_back(std::move(row));
  }

  // Sorting before truncating makes the limit keep pending rows first, then the highest blocks.
  std::sort(rows.begin(), rows.end(), row_before);
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace wallet
