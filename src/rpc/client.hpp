// The JSON-RPC client: the wallet's only road to a node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chainspec/network.hpp"
#include "records/rpc_config.hpp"
#include "records/transparent.hpp"
#include "util/error.hpp"

namespace rpc {

using Json = nlohmann::json;

// The user agent of every request the wallet sends.
inline constexpr std::string_view kUserAgent = "vozador-ezoraz/0.4.0";
// Most calls in one batch request.
inline constexpr size_t kBatchLimit = 50;
// Most bytes read from one node answer; more is a failed answer. The largest
// legitimate answer is a batch of 20 raw blocks.
inline constexpr size_t kMaxAnswerBytes = size_t{128} << 20;

// Most memory the parsed tree of one answer may take, as estimated from its
// text before the tree is built. JSON of tiny values (empty arrays, one-letter
// strings, object members) costs 16 to 150 times its bytes once parsed; the
// legitimate answers (raw blocks as long hex strings, lists of ids and
// records) cost one to ten times. Twice the byte cap leaves the largest
// answer of raw blocks its room and keeps a hostile answer under the byte
// cap from taking gigabytes.
inline constexpr size_t kMaxAnswerMemory = size_t{256} << 20;

// Waits before a retry; tests replace it to keep the suite fast.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

// Knobs that only tests change.
struct ClientTuning {
  PauseFn pause;                             // default: sleep on this thread
  size_t max_answer_bytes = kMaxAnswerBytes;
  size_t max_answer_memory = kMaxAnswerMemory;
  // When it answers true, a request in flight is cut off and no further
  // attempt is made (the scan's stop); none: requests run to their end.
  std::function<bool()> stopped;
};

// The node's "/health" answer; every member optional.
struct NodeHealth {
  std::optional<uint32_t> height;
  std::optional<uint32_t> peers;
  std::optional<bool> synced;
  std::optional<uint32_t> network_height;
  bool operator==(const NodeHealth&) const = default;
};

// What a successful node check learned.
struct ChainInfo {
  uint32_t blocks = 0;
  std::optional<std::string> best_block_hash;
  std::optional<double> verification_progress;
  std::optional<uint32_t> peers;
  std::optional<NodeHealth> health;
  uint64_t time = 0;
  std::string chain;
};

// One result per item of a batch, in the order of the items.
using BatchResults = std::vector<util::Result<Json>>;

// One node connection for one operation. Safe to share by reference between
// threads (the scan's fetch threads send their batches through the round's
// client). Movable, not copyable.
class NodeClient {
 public:
  // Checks the URL rule, then builds the HTTP agent.
  static util::Result<NodeClient> create(records::RpcConfig settings, ClientTuning tuning = {});

  NodeClient(NodeClient&&) noexcept;
  NodeClient& operator=(NodeClient&&) noexcept;
  ~NodeClient();  // wipes the cached authorization value

  const records::RpcConfig& settings() const;
  // "public node {}", "your node at {}" or "node at {}".
  std::string describe() const;

  // A request object {"id","jsonrpc","method","params"} with the next id.
  Json request(std::string_view method, Json params);
  // One logical exchange: authorization, retries and back-off.
  util::Result<Json> post(const Json& body, bool idempotent);
  // Request, idempotent post, parse_answer.
  util::Result<Json> call(std::string_view method, Json params);
  // The same, not idempotent (only "sendrawtransaction").
  util::Result<Json> call_once(std::string_view method, Json params);
  // Up to 50 calls per request, falling back to single calls for the rest
  // of the client's life when the node answers a batch badly.
  util::Result<BatchResults> call_batch(const std::vector<std::pair<std::string, Json>>& items);

  // Typed node methods. A node error for a block hash names the method and
  // the height (hash_refusal).
  util::Result<std::string> get_block_hash(uint32_t height);
  // The node's hash text of block `height` (empty where the answer is no
  // text), asked in one batch with its block count: none where the node
  // errs and its chain does not reach that height; a node that errs for a
  // height it holds (or whose count it does not give) fails with its own
  // error.
  util::Result<std::optional<std::string>> hash_within_count(uint32_t height);
  util::Result<uint32_t> tip_height();
  // The tip height, or none on any failure; consumes the client.
  static std::optional<uint32_t> try_tip_height(NodeClient client);
  util::Result<std::vector<std::string>> get_raw_mempool();
  util::Result<std::vector<std::string>> get_address_txids(const std::vector<std::string>& addresses,
                                                           uint32_t start, uint32_t end);
  // The node's "getaddressutxos" entries of all chunks, each read as the
  // six-member record (object or array form); see node.hpp.
  util::Result<std::vector<Json>> get_address_utxos_raw(const std::vector<std::string>& addresses);
  // The same entries read as `NodeUtxo` records; a chunk that does not read
  // as a list of them gives Internal "getaddressutxos: {}".
  util::Result<std::vector<records::NodeUtxo>> get_address_utxos(const std::vector<std::string>& addresses);
  // Broadcasts; "already exists in mempool" counts as success with `txid`.
  util::Result<std::string> send_raw_transaction(std::string_view raw_hex, std::string_view txid);
  std::optional<uint32_t> peer_count();
  // GET {url}/health: none for a 404 (or a 5xx of a non-public node).
  util::Result<std::optional<NodeHealth>> health();
  // Right chain, genesis, upgrades, next branch; peers and health by mode.
  util::Result<ChainInfo> check_node(chainspec::Network network, bool check_genesis);

 private:
  util::Result<Json> post_unguarded(const Json& body, bool idempotent);
  util::Result<BatchResults> call_batch_unguarded(const std::vector<std::pair<std::string, Json>>& items);
  util::Result<std::optional<NodeHealth>> health_unguarded();

  struct Impl;
  explicit NodeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The node's error `e` for the hash of block `height`, naming the method
// and the height before the node's text.
util::WalletError hash_refusal(util::WalletError e, uint32_t height);

// The result of a JSON-RPC answer, or Rpc(code, message).
util::Result<Json> parse_answer(const Json& answer);
// The same, taking the result out of the answer instead of copying it.
util::Result<Json> parse_answer(Json&& answer);

// The tree of one parsed answer as the client estimates it from the text
// (see kMaxAnswerMemory): its deepest nesting and its memory in bytes.
// Counting stops as soon as `depth_limit` or `memory_limit` is passed.
struct AnswerCost {
  size_t depth = 0;
  size_t memory = 0;
};
AnswerCost answer_cost(std::string_view text, size_t depth_limit, size_t memory_limit);

namespace detail {
// The JSON value `text` holds, read by the fast path for the plain shapes a
// node sends; none when the text holds anything else (escapes, bytes above
// ASCII, fractions, long numbers, nesting deeper than `depth_limit`, bad
// syntax), which is then the general parser's to read or refuse. Whatever
// it gives equals what the general parser gives for the same text.
std::optional<Json> quick_parse(std::string_view text, size_t depth_limit);
// NodeUnreachable "{node}: not enough memory for the node's answer".
util::WalletError out_of_memory(std::string_view node);
// Runs `f`; an allocation failure on the way (a hostile answer that passed
// every bound but still outgrew the memory at hand) becomes the error above.
template <class F>
auto guard_memory(const NodeClient& client, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // Unwinding has released what the call held.
    return util::fail(out_of_memory(client.describe()));
  }
}
}  // namespace detail
// Replaces every text holding a control character by its display form.
void sanitize_answer(Json& value);
// Sanitised, trimmed, cut at 200 characters followed by "…".
std::string error_excerpt(std::string_view body);

}  // namespace rpc
