#include "exchange/deposits.hpp"

#include <shielded/common.h>
#include <shielded/keys.h>

#include <algorithm>
#include <charconv>
#include <variant>

#include "address/address.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "wallet/balance.hpp"

namespace exchange {

namespace {

using util::WalletError;
using Json = nlohmann::json;

constexpr uint32_t kRewindDepth = 20;
constexpr uint32_t kFinalConfirmations = 21;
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

// What every row of one listing shares.
struct Collector {
  const wallet::Wallet& wallet;
  std::unordered_map<uint64_t, const records::BookEntry*> book;
  uint32_t scanned = 0;
  bool spends_visible = true;
  std::vector<DepositRecord> out;
};

// memo_text first; otherwise the memo bytes without trailing zeros, unless
// the field is all zeros or the empty memo.
void fill_memo(DepositRecord& r, std::string_view memo_hex) {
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

void push_deposit_row(Collector& c, std::string_view pool, const std::string& txid, uint32_t output_index,
                      uint32_t height, uint64_t value, keys::u128 index128, std::string_view memo_hex, bool spent,
                      std::string address) {
  DepositRecord r;
  const uint64_t index = index128 > keys::u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(index128);
  if (auto it = c.book.find(index); it != c.book.end()) {
    r.in_address_book = true;
    r.address = it->second->address;
    r.label = it->second->label;
  } else {
    r.address = std::move(address);
  }
  fill_memo(r, memo_hex);
  r.id = txid + ":" + std::string(pool) + ":" + std::to_string(output_index);
  r.txid = txid;
  r.pool = std::string(pool);
  r.output_index = output_index;
  r.height = height;
  const auto& blocks = c.wallet.data().sapling->note_blocks;
  if (auto it = blocks.find(height); it != blocks.end()) r.block_hash = it->second;
  r.confirmations = confirmations_at(c.scanned, height);
  r.value = value;
  r.diversifier_index = index;
  if (c.spends_visible) r.spent = spent;
  c.out.push_back(std::move(r));
}

bool spends_visible(const keys::WalletKeys& k) {
  return !std::holds_alternative<keys::SaplingIncoming>(k.sapling()) &&
         !std::holds_alternative<keys::OrchardIncoming>(k.orchard());
}

std::optional<keys::RawAddress> raw_address(std::string_view hex) {
  return util::from_hex_array<43>(hex);
}

}  // namespace

bool DepositRecord::sorts_before(const DepositRecord& a, const DepositRecord& b) {
  if (a.height != b.height) return a.height < b.height;
  return compare_key(a.txid, a.pool, a.output_index, b.txid, b.pool, b.output_index) < 0;
}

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

std::unordered_map<uint64_t, const records::BookEntry*> book_index(const std::vector<records::BookEntry>& book) {
  std::unordered_map<uint64_t, const records::BookEntry*> m;
  m.reserve(book.size());
  for (const auto& e : book) m[e.index] = &e;
  return m;
}

std::vector<DepositRecord> deposit_rows(const wallet::Wallet& w) {
  const auto& state = w.data().sapling;
  if (!state || !state->tip) return {};
  const auto& tip = *state->tip;
  const auto& keys = w.keys();
  const chainspec::Network net = w.network();
  Collector c{w, book_index(w.data().exchange.addresses), tip.height, spends_visible(keys), {}};
  c.out.reserve(tip.notes.size() + tip.orchard_notes.size());

  // Many deposits share an address: attribute each receiver once per call.
  struct Attributed {
    keys::u128 index = 0;
    std::string address;
  };
  std::unordered_map<std::string, std::optional<Attributed>> sapling_seen;
  for (const auto& n : tip.notes) {
    if (n.internal) continue;
    auto [it, fresh] = sapling_seen.try_emplace(n.recipient);
    if (fresh) {
      auto raw = raw_address(n.recipient);
      if (raw && shd_sapling_address_valid(raw->data()) == SHD_OK) {
        if (auto index = sapling_external_index(keys, *raw))
          it->second = Attributed{*index, address::encode_sapling(net, *raw)};
      }
    }
    if (!it->second) continue;
    push_deposit_row(c, "sapling", n.txid, n.output_index, n.height, n.value, it->second->index, n.memo,
                     n.spent_in.has_value(), it->second->address);
  }

  std::unordered_map<std::string, std::optional<Attributed>> orchard_seen;
  for (const auto& n : tip.orchard_notes) {
    if (n.internal) continue;
    auto [it, fresh] = orchard_seen.try_emplace(n.recipient);
    if (fresh) {
      auto raw = raw_address(n.recipient);
      if (raw && shd_orchard_address_valid(raw->data()) == SHD_OK) {
        auto scope = keys.orchard_scope_of(*raw);
        if (scope && scope->second == keys::Scope::External) {
          const keys::u128 index = scope->first;
          std::string text;
          auto row = w.unified_address_at(index);
          if (row && row->index && keys::u128(*row->index) == index) {
            text = row->address;
          } else if (auto alone = address::encode_unified(net, *raw, std::nullopt)) {
            text = std::move(*alone);
          } else {
            text = util::to_hex(*raw);
          }
          it->second = Attributed{index, std::move(text)};
        }
      }
    }
    if (!it->second) continue;
    push_deposit_row(c, "orchard", n.txid, n.action_index, n.height, n.value, it->second->index, n.memo,
                     n.spent_in.has_value(), it->second->address);
  }

  std::stable_sort(c.out.begin(), c.out.end(), DepositRecord::sorts_before);
  return std::move(c.out);
}

void keep_up_to_height(std::vector<DepositRecord>& rows, uint32_t horizon) {
  std::erase_if(rows, [&](const DepositRecord& r) { return r.height > horizon; });
}

void keep_after_cursor(std::vector<DepositRecord>& rows, const std::optional<DepositCursor>& cursor) {
  if (!cursor) return;
  std::erase_if(rows, [&](const DepositRecord& r) {
    if (r.height != cursor->height) return r.height < cursor->height;
    if (!cursor->position) return true;
    const auto& p = *cursor->position;
    return compare_key(r.txid, r.pool, r.output_index, p.txid, p.pool, p.output_index) <= 0;
  });
}

namespace {

util::Status require_tip(const wallet::Wallet& w) {
  if (!w.data().sapling) return util::fail(WalletError::not_synced("no scan yet"));
  if (!w.data().sapling->tip) return util::fail(WalletError::not_synced("the wallet has not scanned any blocks yet"));
  return {};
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

  if (!answers[1] || !answers[1]->is_string() || answers[1]->get<std::string>() != tip_hash)
    return util::fail(WalletError::not_synced("the node's chain changed at or below block " +
                                              std::to_string(tip_height) +
                                              " since the wallet scanned it; the next sync catches up"));
  for (size_t i = 0; i < heights.size(); ++i) {
    const auto& a = answers[2 + i];
    auto& slot = out.hashes[heights[i]];
    if (a && a->is_string()) slot = a->get<std::string>();
  }
  return out;
}

std::optional<std::string> hash_at(const NodeHashes& h, uint32_t height) {
  auto it = h.hashes.find(height);
  return it == h.hashes.end() ? std::nullopt : it->second;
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
  if (minconf == 0)
    return util::fail(WalletError::invalid_amount("minconf must be at least 1 (the wallet does not scan the mempool)"));
  ListingQuery q;
  q.minconf = minconf;
  q.page_size = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, kMaxPage));
  if (cursor_text && !cursor_text->empty()) q.cursor = VE_TRYV(DepositCursor::parse(*cursor_text));
  VE_TRY(require_tip(w));
  const auto& tip = *w.data().sapling->tip;
  q.tip_height = tip.height;
  q.tip_hash = tip.block_hash;
  q.settings = w.data().rpc;
  const uint64_t horizon = uint64_t{minconf} > uint64_t{tip.height} + 1 ? 0 : uint64_t{tip.height} + 1 - minconf;
  q.rows = deposit_rows(w);
  keep_up_to_height(q.rows, static_cast<uint32_t>(horizon));
  keep_after_cursor(q.rows, q.cursor);
  return q;
}

util::Result<DepositPage> finish_listing(ListingQuery q) {
  DepositPage page;
  page.scanned_height = q.tip_height;
  page.horizon_height = uint64_t{q.minconf} > uint64_t{q.tip_height} + 1 ? 0 : q.tip_height + 1 - q.minconf;
  page.minconf = q.minconf;
  page.final = q.minconf >= kFinalConfirmations;
  if (q.cursor) page.next_cursor = q.cursor->to_text();

  rpc::NodeClient client = VE_TRYV(rpc::NodeClient::create(q.settings));
  std::vector<uint32_t> heights;
  if (q.cursor) heights.push_back(q.cursor->height);
  if (page.horizon_height != 0) heights.push_back(page.horizon_height);
  const NodeHashes hashes = VE_TRYV(ask_hashes(client, q.tip_height, q.tip_hash, heights));

  if (q.cursor) {
    const auto node_hash = hash_at(hashes, q.cursor->height);
    if (!node_hash || *node_hash != q.cursor->block_hash) {
      const uint32_t low = std::min(q.cursor->height, q.tip_height);
      const uint32_t rewind = low > kRewindDepth ? low - kRewindDepth : 0;
      const NodeHashes again = VE_TRYV(ask_hashes(client, q.tip_height, q.tip_hash, {rewind}));
      const auto rewind_hash = hash_at(again, rewind);
      if (!rewind_hash) return util::fail(WalletError::not_synced("no block " + std::to_string(rewind) + " on the node"));
      page.reorg = ReorgNotice{q.cursor->height, DepositCursor{rewind, *rewind_hash, std::nullopt}.to_text()};
      return page;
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
      hash = hash_at(one, last.height);
      if (!hash) return util::fail(WalletError::not_synced("block hash"));
    }
    page.next_cursor = DepositCursor{last.height, *hash, RowKey{last.txid, last.pool, last.output_index}}.to_text();
  } else if (page.horizon_height != 0 && !(q.cursor && page.horizon_height < q.cursor->height)) {
    const auto hash = hash_at(hashes, page.horizon_height);
    if (!hash)
      return util::fail(WalletError::not_synced("no block " + std::to_string(page.horizon_height) + " on the node"));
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
  auto rows = deposit_rows(w);
  std::erase_if(rows, [&](const DepositRecord& r) { return r.confirmations >= minconf; });
  return rows;
}

}  // namespace exchange
