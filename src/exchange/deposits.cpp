#include "exchange/deposits.hpp"

#include <shielded/common.h>
#include <shielded/keys.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <variant>

#include "address/address.hpp"
#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "wallet/balance.hpp"

namespace exchange {

namespace {

using util::WalletError;
using Json = nlohmann::json;

// A cursor the node's chain no longer holds rewinds by the deepest
// reorganisation the wallet follows.
constexpr uint32_t kRewindDepth = chainspec::kReorgDepth;
using wallet::kFinalConfirmations;
constexpr size_t kMaxPage = 1000;

// An unsigned decimal below or at `max`, one leading '+' allowed.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool hex64(std::string_view s) { return s.size() == 64 && util::is_hex(s); }

// Sapling before any other pool.
int pool_rank(std::string_view pool) { return pool == "sapling" ? 0 : 1; }

// Compares (txid, pool, index) keys: <0, 0, >0.
int compare_key(std::string_view txid_a, std::string_view pool_a, uint32_t index_a, std::string_view txid_b,
                std::string_view pool_b, uint32_t index_b) {
  if (int c = txid_a.compare(txid_b); c != 0) return c < 0 ? -1 : 1;
  if (int a = pool_rank(pool_a), b = pool_rank(pool_b); a != b) return a < b ? -1 : 1;
  if (index_a != index_b) return index_a < index_b ? -1 : 1;
  return 0;
}

uint32_t confirmations_at(uint32_t scanned, uint32_t height) { return height <= scanned ? scanned - height + 1 : 1; }

// The horizon of a listing: the highest height with minconf confirmations.
uint32_t horizon_of(uint32_t scanned, uint32_t minconf) {
  return uint64_t{minconf} > uint64_t{scanned} + 1 ? 0 : scanned + 1 - minconf;
}

// memo_text first; otherwise the memo bytes without trailing zeros, unless
// the field is all zeros or the empty memo.
void fill_memo(DepositRecord& r, std::string_view memo_hex) {
  // The empty memo as the scan stores it (0xF6, then zeros), the memo of
  // most deposits: nothing to show, known without decoding 512 bytes twice.
  if (memo_hex.size() == 1024 && memo_hex.starts_with("f6") && memo_hex.find_first_not_of('0', 2) == std::string_view::npos)
    return;
  if (auto text = wallet::memo_text(memo_hex)) {
    if (!text->empty()) r.memo = std::move(*text);
    return;
  }
  auto bytes = util::from_hex(memo_hex);
  if (!bytes) return;
  const bool empty_memo =
      !bytes->empty() && (*bytes)[0] == 0xF6 && std::all_of(bytes->begin() + 1, bytes->end(), [](uint8_t b) {
        return b == 0;
      });
  if (empty_memo) return;
  while (!bytes->empty() && bytes->back() == 0) bytes->pop_back();
  if (!bytes->empty()) r.memo_hex = util::to_hex(*bytes);
}

bool spends_visible(const keys::WalletKeys& k) {
  return !std::holds_alternative<keys::SaplingIncoming>(k.sapling()) &&
         !std::holds_alternative<keys::OrchardIncoming>(k.orchard());
}

std::optional<keys::RawAddress> raw_address(std::string_view hex) { return util::from_hex_array<43>(hex); }

uint64_t clamp_u64(keys::u128 v) { return v > keys::u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(v); }

// ---- Attribution --------------------------------------------------------------

// The receivers an address text of the book holds, read without checking
// them: the book's texts are the wallet's own, made from its keys. A Sapling
// address, or the Sapling and Orchard items of a unified address, of the
// wallet's network.
struct BookReceivers {
  std::optional<keys::RawAddress> sapling, orchard;
};

BookReceivers book_receivers(chainspec::Network net, std::string_view text) {
  namespace bech32 = address::bech32;
  namespace unified = address::unified;
  BookReceivers out;
  const auto& p = chainspec::params(net);
  auto raw = [](std::span<const uint8_t> bytes) {
    keys::RawAddress a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return a;
  };
  if (text.size() <= address::kMaxSaplingAddressText) {
    auto parsed = bech32::decode(text, address::kMaxSaplingAddressText);
    if (parsed && parsed->hrp == p.sapling_hrp) {
      if (auto bytes = bech32::five_bit_to_bytes(parsed->data); bytes && bytes->size() == 43) out.sapling = raw(*bytes);
      return out;
    }
  }
  if (text.size() > address::kMaxUnifiedAddressText) return out;
  auto c = unified::decode(text, unified::Kind::Address);
  if (!c || c->hrp != p.unified_hrp) return out;
  for (const auto& item : c->items) {
    if (item.value.size() != 43) continue;
    if (item.typecode == unified::kSapling) out.sapling = raw(item.value);
    if (item.typecode == unified::kOrchard) out.orchard = raw(item.value);
  }
  return out;
}

// Reads the entries the book gained since the last call (all of them again
// when it was replaced rather than appended to): which receivers each
// entry's text holds, and which entry wins each index.
void read_book(wallet::ReceiverMemory& m, const std::vector<records::BookEntry>& book, chainspec::Network net) {
  if (book.size() < m.book_read || (m.book_read > 0 && book[m.book_read - 1].address != m.book_last_text))
    m.forget_book();
  if (m.book_read == book.size()) return;
  for (size_t i = m.book_read; i < book.size(); ++i) {
    const records::BookEntry& e = book[i];
    m.book_positions[e.index] = i;
    auto note = [&](std::unordered_map<std::string, uint64_t, wallet::ReceiverHexHash>& receivers,
                    const keys::RawAddress& raw) {
      std::string hex = util::to_hex(raw);
      if (m.book_conflicts.contains(hex)) return;
      auto [it, fresh] = receivers.try_emplace(std::move(hex), e.index);
      if (!fresh && it->second != e.index) {
        m.book_conflicts.insert(it->first);
        receivers.erase(it);
      }
    };
    const BookReceivers held = book_receivers(net, e.address);
    if (held.sapling) note(m.book_sapling, *held.sapling);
    if (held.orchard) note(m.book_orchard, *held.orchard);
  }
  m.book_read = book.size();
  m.book_last_text = book.back().address;
  ++m.book_stamp;
}

// The external index of a Sapling receiver. A receiver the book holds was
// handed out by this wallet: its diversifier, decrypted under the wallet's
// key, must give the entry's index, and then it is that index without
// checking or deriving the address again.
std::optional<keys::u128> sapling_index(const wallet::ReceiverMemory& m, const keys::WalletKeys& keys,
                                        const std::string& hex) {
  auto raw = raw_address(hex);
  if (!raw) return std::nullopt;
  if (auto it = m.book_sapling.find(hex); it != m.book_sapling.end()) {
    if (auto j = sapling_diversifier_index(keys, *raw); j && *j == keys::u128(it->second)) return j;
  }
  if (shd_sapling_address_valid(raw->data()) != SHD_OK) return std::nullopt;
  return sapling_external_index(keys, *raw);
}

// The external index of an Orchard receiver: the book's word for a receiver
// it holds, else the key's.
std::optional<keys::u128> orchard_index(const wallet::ReceiverMemory& m, const keys::WalletKeys& keys,
                                        const std::string& hex) {
  auto raw = raw_address(hex);
  if (!raw || !keys.has_orchard()) return std::nullopt;
  if (auto it = m.book_orchard.find(hex); it != m.book_orchard.end()) return keys::u128(it->second);
  if (shd_orchard_address_valid(raw->data()) != SHD_OK) return std::nullopt;
  auto scope = keys.orchard_scope_of(*raw);
  if (!scope || scope->second != keys::Scope::External) return std::nullopt;
  return scope->first;
}

// The text of an Orchard receiver outside the book: the wallet's unified
// address at its index when that is derived at exactly the index (below
// 2^32), else the unified address of the receiver alone, else its hex.
std::string orchard_text(const wallet::Wallet& w, keys::u128 index, const keys::RawAddress& raw) {
  auto row = w.unified_address_at(index);
  if (row && row->index && keys::u128(*row->index) == index) return row->address;
  if (auto alone = address::encode_unified(w.network(), raw, std::nullopt)) return std::move(*alone);
  return util::to_hex(raw);
}

// One attributed note, pointing into the wallet and its receiver memory;
// valid while the caller holds both unchanged.
struct RowRef {
  uint32_t height = 0;
  bool orchard = false;
  uint32_t output_index = 0;
  uint64_t index = 0;
  uint64_t value = 0;
  bool spent = false;
  const std::string* txid = nullptr;
  const std::string* memo = nullptr;
  const records::BookEntry* entry = nullptr;  // the book's entry at the index
  const std::string* text = nullptr;         // else the text made while listing
};

std::string_view pool_of(const RowRef& r) { return r.orchard ? "orchard" : "sapling"; }

// Deposit order: height, then the (txid, pool, index) key.
bool ref_before(const RowRef& a, const RowRef& b) {
  if (a.height != b.height) return a.height < b.height;
  return compare_key(*a.txid, pool_of(a), a.output_index, *b.txid, pool_of(b), b.output_index) < 0;
}

// What every row of one call shares, and the attributed notes in deposit
// order. Holds the receiver memory's lock for its life.
class RowSource {
 public:
  explicit RowSource(const wallet::Wallet& w)
      : memory_(w.receiver_memory()), lock_(memory_.mu) {
    const auto& state = w.data().sapling;
    if (!state || !state->tip) return;
    const auto& tip = *state->tip;
    const auto& keys = w.keys();
    const chainspec::Network net = w.network();
    const auto& book = w.data().exchange.addresses;
    scanned_ = tip.height;
    spends_visible_ = spends_visible(keys);
    note_blocks_ = &state->note_blocks;
    read_book(memory_, book, net);
    const bool sapling_payable = w.sapling_allowed_next();

    // The book's entry at a receiver's index, looked up again only when the
    // book changed.
    auto entry_of = [&](wallet::ReceiverFacts& facts, uint64_t index) -> const records::BookEntry* {
      if (facts.entry_stamp != memory_.book_stamp) {
        auto it = memory_.book_positions.find(index);
        facts.entry = it == memory_.book_positions.end() ? std::nullopt : std::optional<size_t>(it->second);
        facts.entry_stamp = memory_.book_stamp;
      }
      return facts.entry ? &book[*facts.entry] : nullptr;
    };
    refs_.reserve(tip.notes.size() + tip.orchard_notes.size());

    for (const auto& n : tip.notes) {
      if (n.internal) continue;
      auto [it, fresh] = memory_.sapling.try_emplace(n.recipient);
      wallet::ReceiverFacts& facts = it->second;
      if (fresh) facts.index = sapling_index(memory_, keys, n.recipient);
      if (!facts.index) continue;
      RowRef r{n.height, false, n.output_index, clamp_u64(*facts.index), n.value, n.spent_in.has_value(),
               &n.txid, &n.memo};
      r.entry = entry_of(facts, r.index);
      if (!r.entry) {
        if (!facts.text) facts.text = address::encode_sapling(net, *raw_address(n.recipient));
        r.text = &*facts.text;
      }
      refs_.push_back(r);
    }

    for (const auto& n : tip.orchard_notes) {
      if (n.internal) continue;
      auto [it, fresh] = memory_.orchard.try_emplace(n.recipient);
      wallet::ReceiverFacts& facts = it->second;
      if (fresh) facts.index = orchard_index(memory_, keys, n.recipient);
      if (!facts.index) continue;
      RowRef r{n.height, true, n.action_index, clamp_u64(*facts.index), n.value, n.spent_in.has_value(),
               &n.txid, &n.memo};
      r.entry = entry_of(facts, r.index);
      if (!r.entry) {
        auto& text = sapling_payable ? facts.text : facts.text_orchard_only;
        if (!text) text = orchard_text(w, *facts.index, *raw_address(n.recipient));
        r.text = &*text;
      }
      refs_.push_back(r);
    }

    std::stable_sort(refs_.begin(), refs_.end(), ref_before);
  }

  const std::vector<RowRef>& refs() const { return refs_; }
  uint32_t scanned() const { return scanned_; }

  DepositRecord row(const RowRef& ref) const {
    DepositRecord r;
    if (ref.entry) {
      r.in_address_book = true;
      r.address = ref.entry->address;
      r.label = ref.entry->label;
    } else {
      r.address = *ref.text;
    }
    fill_memo(r, *ref.memo);
    const std::string_view pool = pool_of(ref);
    r.id = *ref.txid + ":" + std::string(pool) + ":" + std::to_string(ref.output_index);
    r.txid = *ref.txid;
    r.pool = std::string(pool);
    r.output_index = ref.output_index;
    r.height = ref.height;
    if (auto it = note_blocks_->find(ref.height); it != note_blocks_->end()) r.block_hash = it->second;
    r.confirmations = confirmations_at(scanned_, ref.height);
    r.value = ref.value;
    r.diversifier_index = ref.index;
    if (spends_visible_) r.spent = ref.spent;
    return r;
  }

  template <class It>
  std::vector<DepositRecord> rows(It from, It to) const {
    std::vector<DepositRecord> out;
    out.reserve(static_cast<size_t>(std::distance(from, to)));
    for (; from != to; ++from) out.push_back(row(*from));
    return out;
  }

 private:
  wallet::ReceiverMemory& memory_;
  std::lock_guard<std::mutex> lock_;
  uint32_t scanned_ = 0;
  bool spends_visible_ = true;
  const std::map<uint32_t, std::string>* note_blocks_ = nullptr;
  std::vector<RowRef> refs_;
};

// Whether a row comes strictly after the cursor.
bool after_cursor(uint32_t height, std::string_view txid, std::string_view pool, uint32_t output_index,
                  const DepositCursor& c) {
  if (height != c.height) return height > c.height;
  if (!c.position) return false;
  return compare_key(txid, pool, output_index, c.position->txid, c.position->pool, c.position->output_index) > 0;
}

}  // namespace

util::Result<nlohmann::json> DepositRecord::list_to_json(const std::vector<DepositRecord>& rows) {
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json arr = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();  // a map: keys come out in ascending byte order
    o["address"] = r.address;
    o["block_hash"] = or_null(r.block_hash);
    o["confirmations"] = r.confirmations;
    o["diversifier_index"] = r.diversifier_index;
    o["height"] = r.height;
    o["id"] = r.id;
    o["in_address_book"] = r.in_address_book;
    o["label"] = or_null(r.label);
    o["memo"] = or_null(r.memo);
    if (r.memo_hex) o["memo_hex"] = *r.memo_hex;
    o["output_index"] = r.output_index;
    o["pool"] = r.pool;
    o["spent"] = or_null(r.spent);
    o["txid"] = r.txid;
    o["value"] = r.value;
    arr.push_back(std::move(o));
  }
  return arr;
}

util::Result<DepositCursor> DepositCursor::parse(std::string_view text) {
  auto bad = [&] { return util::fail(WalletError::invalid_amount("invalid cursor " + util::quote_outside(text))); };
  const std::string_view t = util::trim_unicode(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = t.find(':', start);
    parts.push_back(t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
    if (parts.size() > 6) return bad();
  }
  if ((parts.size() != 3 && parts.size() != 6) || parts[0] != "v1") return bad();
  DepositCursor c;
  auto height = parse_unsigned<uint32_t>(parts[1]);
  if (!height || !hex64(parts[2])) return bad();
  c.height = *height;
  c.block_hash = std::string(parts[2]);
  if (parts.size() == 6) {
    auto index = parse_unsigned<uint32_t>(parts[5]);
    if (!hex64(parts[3]) || (parts[4] != "sapling" && parts[4] != "orchard") || !index) return bad();
    c.position = RowKey{std::string(parts[3]), std::string(parts[4]), *index};
  }
  return c;
}

std::string DepositCursor::to_text() const {
  std::string s = "v1:" + std::to_string(height) + ":" + block_hash;
  if (position)
    s += ":" + position->txid + ":" + position->pool + ":" + std::to_string(position->output_index);
  return s;
}

std::vector<DepositRecord> deposit_rows(const wallet::Wallet& w) {
  const RowSource source(w);
  return source.rows(source.refs().begin(), source.refs().end());
}

std::vector<DepositRecord> deposit_rows_at(const wallet::Wallet& w, uint64_t index) {
  const RowSource source(w);
  std::vector<DepositRecord> out;
  for (const auto& ref : source.refs())
    if (ref.index == index) out.push_back(source.row(ref));
  return out;
}

void keep_up_to_height(std::vector<DepositRecord>& rows, uint32_t horizon) {
  std::erase_if(rows, [&](const DepositRecord& r) { return r.height > horizon; });
}

void keep_after_cursor(std::vector<DepositRecord>& rows, const std::optional<DepositCursor>& cursor) {
  if (!cursor) return;
  std::erase_if(rows, [&](const DepositRecord& r) {
    return !after_cursor(r.height, r.txid, r.pool, r.output_index, *cursor);
  });
}

namespace {

// The standing deeper reorganisation and those a scan settled.
std::vector<records::DeepFork> deep_forks(const records::WalletData& data) {
  std::vector<records::DeepFork> out = data.chain.past_forks;
  if (data.chain.fork) out.push_back(*data.chain.fork);
  return out;
}

// The block from which the scan holds every row: where it starts, or the
// block of its lowest row where that lies lower. A file an earlier release
// rewrote keeps no start, which is then read from the birthday, while its
// scan may have begun below it; every row the scan holds was found by a
// scan that read each block from the one it began at up to its tip, so it
// holds every row from the lowest one's block up. `rows` are in deposit
// order.
template <class Rows>
uint32_t listing_start(const records::WalletData& data, const Rows& rows) {
  const uint32_t start = wallet::scan_start(data);
  return rows.empty() ? start : std::min(start, rows.front().height);
}

}  // namespace

std::shared_ptr<const DepositView> deposit_view(const wallet::Wallet& w) {
  auto v = std::make_shared<DepositView>();
  const auto& state = w.data().sapling;
  v->has_state = state.has_value();
  v->has_tip = state && state->tip;
  if (v->has_tip) {
    v->tip_height = state->tip->height;
    v->tip_hash = state->tip->block_hash;
  }
  v->settings = w.data().rpc;
  v->forks = deep_forks(w.data());
  v->rows = deposit_rows(w);
  v->scan_start = listing_start(w.data(), v->rows);
  return v;
}

namespace {

// A listing the wallet is not ready for: its NotSynced names the listing.
std::unexpected<WalletError> not_ready(std::string why) {
  return util::fail(WalletError::listing_not_ready(std::move(why)));
}

util::Status require_tip(bool has_state, bool has_tip) {
  if (!has_state) return not_ready("no scan yet");
  if (!has_tip) return not_ready("the wallet has not scanned any blocks yet");
  return {};
}

util::Status require_tip(const wallet::Wallet& w) {
  return require_tip(w.data().sapling.has_value(), w.data().sapling && w.data().sapling->tip);
}

// The error of a height the node holds (at or below its block count) but
// would not answer: its own error, naming the method and the height. The
// listing answers nothing, so nothing is taken back, and the same call
// answers once the node does.
WalletError refused_hash(WalletError e, uint32_t height) {
  e = rpc::hash_refusal(std::move(e), height);
  e.text += "; the node would not answer block " + std::to_string(height) + ": list again from the same cursor";
  return e;
}

// The node's answer for the hash of block `height`: the hash, or none
// where it gave none (an error, or an answer that is no block hash: not 64
// hex digits, which could be neither compared with a block nor handed out
// in a cursor). Where the node holds the block (at or below its block
// count), giving none is a refusal, and `refusal` holds its error.
struct HashAnswer {
  std::optional<std::string> hash;
  std::optional<WalletError> refusal;
};

HashAnswer read_hash(util::Result<Json>& answer, uint32_t height, uint32_t block_count) {
  HashAnswer out;
  if (answer && answer->is_string() && hex64(answer->get_ref<const std::string&>())) {
    out.hash = answer->get<std::string>();
  } else if (height <= block_count) {
    WalletError e = answer ? WalletError::internal("the answer is no block hash") : std::move(answer).error();
    out.refusal = refused_hash(std::move(e), height);
  }
  return out;
}

util::Result<NodeHashes> ask_hashes(rpc::NodeClient& client, uint32_t tip_height, std::string_view tip_hash,
                                    const std::vector<uint32_t>& heights) {
  std::vector<std::pair<std::string, Json>> calls;
  calls.reserve(2 + heights.size());
  calls.emplace_back("getblockcount", Json::array());
  calls.emplace_back("getblockhash", Json::array({tip_height}));
  for (uint32_t h : heights) calls.emplace_back("getblockhash", Json::array({h}));
  auto answers = VE_TRYV(client.call_batch(calls));
  if (answers.size() != calls.size()) return util::fail(WalletError::internal("getblockcount"));

  NodeHashes out;
  if (!answers[0]) return util::fail(std::move(answers[0]).error());
  const Json& count = *answers[0];
  if (!count.is_number_integer() || (count.is_number_integer() && !count.is_number_unsigned() && count.get<int64_t>() < 0))
    return util::fail(WalletError::internal("getblockcount"));
  out.block_count = static_cast<uint32_t>(count.get<uint64_t>());

  // The wallet's own tip is asked as any other block: one the node holds
  // but gives no hash for is its refusal, and nothing is listed until it
  // answers. Only another block there, or a chain that no longer reaches
  // the tip (above the node's block count), is a chain that changed since
  // the scan.
  HashAnswer tip = read_hash(answers[1], tip_height, out.block_count);
  if (tip.refusal) return util::fail(std::move(*tip.refusal));
  if (!tip.hash || *tip.hash != tip_hash)
    return not_ready("the node's chain changed at or below block " + std::to_string(tip_height) +
                     " since the wallet scanned it; the next sync catches up");
  for (size_t i = 0; i < heights.size(); ++i) {
    HashAnswer a = read_hash(answers[2 + i], heights[i], out.block_count);
    out.hashes[heights[i]] = std::move(a.hash);
    if (a.refusal) out.refused.insert_or_assign(heights[i], std::move(*a.refusal));
  }
  return out;
}

// Whether the scan reaches every row after a cursor at `height`: a short
// cursor (after every row of its block) at the block before the scan's
// start or above, a long one (within its block) at the start or above. A
// scan from block 1 reaches every cursor.
bool reaches(uint32_t scan_start, uint32_t height, bool within_block) {
  if (scan_start <= 1) return true;
  return within_block ? height >= scan_start : uint64_t{height} + 1 >= scan_start;
}

// The node's hash at `height`: none where the node has no block there (a
// height above its block count: a shorter chain); the node's error where it
// holds the block but would not answer it.
util::Result<std::optional<std::string>> hash_at(const NodeHashes& h, uint32_t height) {
  if (auto it = h.refused.find(height); it != h.refused.end()) return util::fail(it->second);
  auto it = h.hashes.find(height);
  return it == h.hashes.end() ? std::nullopt : it->second;
}

// The listing's checks before the rows: minconf, page size, cursor, scan tip.
util::Result<ListingQuery> start_listing(std::optional<std::string_view> cursor_text, uint32_t minconf,
                                         uint64_t limit, bool has_state, bool has_tip) {
  if (minconf == 0)
    return util::fail(WalletError::invalid_amount("minconf must be at least 1 (the wallet does not scan the mempool)"));
  ListingQuery q;
  q.minconf = minconf;
  q.page_size = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, kMaxPage));
  if (cursor_text && !cursor_text->empty()) q.cursor = VE_TRYV(DepositCursor::parse(*cursor_text));
  VE_TRY(require_tip(has_state, has_tip));
  return q;
}

// The rows of a listing in deposit order: those up to the horizon that come
// after the cursor, at most one more than the page holds (enough to tell
// whether there are more). Rows are in deposit order, so these form one run.
template <class Row, class Fields>
std::pair<size_t, size_t> listing_range(const std::vector<Row>& rows, const ListingQuery& q, Fields fields) {
  const uint32_t horizon = horizon_of(q.tip_height, q.minconf);
  const auto end = std::partition_point(rows.begin(), rows.end(), [&](const Row& r) {
    return std::get<0>(fields(r)) <= horizon;
  });
  auto begin = rows.begin();
  if (q.cursor) {
    begin = std::partition_point(rows.begin(), end, [&](const Row& r) {
      const auto [height, txid, pool, index] = fields(r);
      return !after_cursor(height, txid, pool, index, *q.cursor);
    });
  }
  const size_t from = static_cast<size_t>(begin - rows.begin());
  const size_t to = from + std::min<size_t>(static_cast<size_t>(end - begin), q.page_size + 1);
  return {from, to};
}

}  // namespace

util::Result<NodeHashes> node_block_hashes(rpc::NodeClient& client, const wallet::Wallet& w,
                                           const std::vector<uint32_t>& heights) {
  VE_TRY(require_tip(w));
  const auto& tip = *w.data().sapling->tip;
  return ask_hashes(client, tip.height, tip.block_hash, heights);
}

util::Result<ListingQuery> prepare_listing(const wallet::Wallet& w, std::optional<std::string_view> cursor_text,
                                           uint32_t minconf, uint64_t limit) {
  const auto& state = w.data().sapling;
  ListingQuery q = VE_TRYV(start_listing(cursor_text, minconf, limit, state.has_value(), state && state->tip));
  if (auto refused = w.fork_refusal()) return util::fail(util::as_listing_failure(std::move(*refused)));
  q.tip_height = state->tip->height;
  q.tip_hash = state->tip->block_hash;
  q.settings = w.data().rpc;
  q.forks = deep_forks(w.data());
  const RowSource source(w);
  const auto& refs = source.refs();
  q.scan_start = listing_start(w.data(), refs);
  const auto [from, to] = listing_range(refs, q, [](const RowRef& r) {
    return std::tuple<uint32_t, std::string_view, std::string_view, uint32_t>(
        r.height, *r.txid, pool_of(r), r.output_index);
  });
  q.rows = source.rows(refs.begin() + static_cast<ptrdiff_t>(from), refs.begin() + static_cast<ptrdiff_t>(to));
  return q;
}

util::Result<ListingQuery> prepare_listing(const DepositView& v, std::optional<std::string_view> cursor_text,
                                           uint32_t minconf, uint64_t limit) {
  ListingQuery q = VE_TRYV(start_listing(cursor_text, minconf, limit, v.has_state, v.has_tip));
  q.tip_height = v.tip_height;
  q.tip_hash = v.tip_hash;
  q.settings = v.settings;
  q.forks = v.forks;
  q.scan_start = v.scan_start;
  const auto [from, to] = listing_range(v.rows, q, [](const DepositRecord& r) {
    return std::tuple<uint32_t, std::string_view, std::string_view, uint32_t>(r.height, r.txid, r.pool,
                                                                             r.output_index);
  });
  q.rows.assign(v.rows.begin() + static_cast<ptrdiff_t>(from), v.rows.begin() + static_cast<ptrdiff_t>(to));
  return q;
}

util::Result<DepositPage> finish_listing(ListingQuery q) {
  DepositPage page;
  page.scanned_height = q.tip_height;
  page.horizon_height = horizon_of(q.tip_height, q.minconf);
  page.minconf = q.minconf;
  page.final = q.minconf >= kFinalConfirmations;
  if (q.cursor) page.next_cursor = q.cursor->to_text();

  rpc::NodeClient client = VE_TRYV(rpc::NodeClient::create(q.settings));
  std::vector<uint32_t> heights;
  if (q.cursor) heights.push_back(q.cursor->height);
  if (page.horizon_height != 0) heights.push_back(page.horizon_height);
  const NodeHashes hashes = VE_TRYV(ask_hashes(client, q.tip_height, q.tip_hash, heights));

  if (q.cursor) {
    // A block the node would not answer is no reorganisation: the listing
    // is refused with the node's error, and the exchange takes nothing back.
    const auto node_hash = VE_TRYV(hash_at(hashes, q.cursor->height));
    if (!node_hash || *node_hash != q.cursor->block_hash) {
      const uint32_t low = std::min(q.cursor->height, q.tip_height);
      uint32_t rewind = low > kRewindDepth ? low - kRewindDepth : 0;
      // The scan lists again from where it starts. A reorganisation the
      // wallet followed before a rescan may have parted below that block
      // (the wallet keeps no record of it), so a rewind is never raised to
      // it: where the scan does not reach the rewind cursor, the listing
      // is refused instead.
      // A cursor a deeper reorganisation took away lies above its shared
      // block: the listing starts again from there at the latest.
      for (const auto& f : q.forks)
        if (f.last_shared < q.cursor->height && q.cursor->height <= f.top_height)
          rewind = std::min(rewind, f.last_shared);
      // Never a rewind the scan cannot list again from: the exchange would
      // take back deposits that do not come back.
      if (!reaches(q.scan_start, rewind, false))
        return not_ready("the listing must start again from block " + std::to_string(rewind) + ", below block " +
                         std::to_string(q.scan_start) + " where the scan starts: rescan from block " +
                         std::to_string(rewind + 1) + " or lower, then list from this cursor again");
      const NodeHashes again = VE_TRYV(ask_hashes(client, q.tip_height, q.tip_hash, {rewind}));
      const auto rewind_hash = VE_TRYV(hash_at(again, rewind));
      if (!rewind_hash) return not_ready("no block " + std::to_string(rewind) + " on the node");
      page.reorg = ReorgNotice{q.cursor->height, DepositCursor{rewind, *rewind_hash, std::nullopt}.to_text()};
      return page;
    }
    // The rows after a cursor come from the scan, which holds nothing below
    // the block it starts at: a cursor whose next rows may lie there (a
    // short one below the block before the start, a long one below the
    // start, whose own block may hold rows after its position) would list
    // a page that passes them over. It is refused until a rescan reaches
    // it. The server's rescan starts 20 blocks below the birthday unless a
    // payment or a reorganisation holds it lower, so it lowers neither a
    // start that a rescan given a higher block raised nor one it raised
    // itself once those settled: the command line's, given a block, does.
    if (!reaches(q.scan_start, q.cursor->height, q.cursor->position.has_value())) {
      const uint32_t h = q.cursor->height;
      return not_ready("the cursor is at block " + std::to_string(h) + ", and deposits after it may lie below block " +
                       std::to_string(q.scan_start) +
                       " where the scan starts: with the server stopped, run the command line's rescan --birthday " +
                       std::to_string(uint64_t{h} + 1) + " or lower, then list from this cursor again");
    }
    if (q.cursor->height > q.tip_height) {
      page.catching_up = true;
      return page;
    }
  }

  page.more = q.rows.size() > q.page_size;
  if (page.more) q.rows.resize(q.page_size);
  page.deposits = std::move(q.rows);

  if (page.more) {
    const DepositRecord& last = page.deposits.back();
    std::optional<std::string> hash = last.block_hash;
    if (!hash) {
      const NodeHashes one = VE_TRYV(ask_hashes(client, q.tip_height, q.tip_hash, {last.height}));
      hash = VE_TRYV(hash_at(one, last.height));
      if (!hash) return not_ready("no block " + std::to_string(last.height) + " on the node");
    }
    page.next_cursor = DepositCursor{last.height, *hash, RowKey{last.txid, last.pool, last.output_index}}.to_text();
  } else if (page.horizon_height != 0 && !(q.cursor && page.horizon_height < q.cursor->height) &&
             reaches(q.scan_start, page.horizon_height, false)) {
    // A horizon below the block before the scan's start (a scan started
    // recently, with a minconf above the blocks it has passed) gives no
    // cursor yet: the wallet never hands out one it would refuse.
    const auto hash = VE_TRYV(hash_at(hashes, page.horizon_height));
    if (!hash) return not_ready("no block " + std::to_string(page.horizon_height) + " on the node");
    page.next_cursor = DepositCursor{page.horizon_height, *hash, std::nullopt}.to_text();
  }
  return page;
}

util::Result<DepositPage> list_deposits(const wallet::Wallet& w, std::optional<std::string_view> cursor_text,
                                        uint32_t minconf, uint64_t limit) {
  ListingQuery q = VE_TRYV(prepare_listing(w, cursor_text, minconf, limit));
  return finish_listing(std::move(q));
}

std::vector<DepositRecord> pending_deposits(const wallet::Wallet& w, uint32_t minconf) {
  const RowSource source(w);
  std::vector<DepositRecord> out;
  for (const auto& ref : source.refs())
    if (confirmations_at(source.scanned(), ref.height) < minconf) out.push_back(source.row(ref));
  return out;
}

std::vector<DepositRecord> pending_deposits(const DepositView& v, uint32_t minconf) {
  std::vector<DepositRecord> out;
  for (const auto& r : v.rows)
    if (r.confirmations < minconf) out.push_back(r);
  return out;
}

}  // namespace exchange
