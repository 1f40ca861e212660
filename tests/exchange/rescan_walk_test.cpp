// Random walks over the validating regtest chain with a real wallet making
// real withdrawals and receiving real deposits: coinbase notes and ordinary
// transactions of another wallet, payments with and without change, shields
// of the wallet's transparent coins, blocks, rounds cut short that leave
// the scan behind the node, reorganisations anywhere the wallet follows
// them (below its first block, before its first round, to a branch shorter
// than the one it replaces, and with the shared block exactly the window
// below the highest block the wallet read) and deeper ones over any blocks:
// one at a time, two in a row, after a followed one to a shorter branch,
// and at the node's tip while the scan is far behind it. While one stands
// the wallet answers nothing about money and names the block to rescan
// from; the operator rescans from it (also on the command line, given the
// block the text names), from lower or without a block (one given a block
// above it is refused), or waits for the node to pass the top or to come
// back. The recovery rescan meets small reorganisations and a deeper fork
// below its start, and the node goes back to the replaced chain before and
// after it. The wallet's node is replaced by one left on a branch a
// reorganisation abandoned (it goes on mining there) and back again; the
// server's rescans come before the first round after a reorganisation; the
// scan is reset from random starts (the server's rescan, a command-line
// rescan whose sync fails, one that finishes); an operator answers a failed
// scan; wallets have their first block near the tip; the file is reopened,
// sometimes as the previous release writes it (after a deeper
// reorganisation was cleared, its listing checked after), as the release
// before it writes it (also while a deeper reorganisation stands, and
// rescanned before its first round), or as a version without bounds wrote
// it, once with its scan moved above the notes a withdrawal spends by that
// version's own reset, once with a final withdrawal also marked given up.
//
// The node fails at random points: it will not give the hash of one block
// for one round, it will not give those of a band of low blocks for many
// rounds (a deeper reorganisation whose shared block it hides stands with
// that block unknown until the operator uses a node that answers, or until
// the node goes back to the chain the wallet read, still hiding the band),
// or it answers nothing for a round; the server's rescan may come right
// after such a round. A round whose check of the chain it read failed
// changes nothing of the wallet's state but a deeper reorganisation its
// check proved; the band never fails a round that needs no block in it.
// The node also will not give the hashes of a band of high blocks, within
// the window below its tip, for many rounds while a deeper reorganisation
// stands (a round may fail naming one of them, never as a chain that
// changed); it switches to another chain in the middle of a round, right
// after serving the scan's last block (before the round's check asks any
// block hash) or after the scan's first batch of blocks; and while it will
// not give the hash of the block a cursor the exchange kept names, a
// listing from that cursor is refused as the node's error naming that
// block, never a reorganisation page. For several rounds on a chain that
// does not move meanwhile (it may have mined blocks for them to read, or
// replaced some within the window, just before) the node is busy: it
// refuses a share of every request, whatever its method, each item of a
// batch on its own, and a round fails with its error or takes what it
// read; a deposit listing then answers or fails with its error. For many
// rounds it will not give the hash of the wallet's tip block: with
// nothing above it (a round fails naming that block, as the node's
// error), with blocks mined above it that link to it, or after a small
// reorganisation replacing it, which the wallet follows then or once the
// node gives the hash again. Between rounds a command opens the
// file without syncing (the balance and the status of each payment) and
// closes it; an alarm raised when the file is opened is told all the same
// by the next sync.
//
// Besides what the wallet answers, after every sync and round: where the
// node gave the hash of a block the wallet kept (the locator or the scan's
// blocks) that its chain replaced, at least the window below the top of
// the chains the wallet read that hold that block, and still replaces, a
// deeper reorganisation stands (or a scan settled it within the call):
// the wallet had the proof in hand, and answers nothing about money. What
// the wallet read goes back only where the node's chain does not hold a
// block of it (another block at its height, or none): while it holds the
// scan's tip, the scan, each payment's block and confirmations, the blocks
// of the scan's transactions and its notes stay, and where it parted
// within the window below that tip, all of them at or below the block
// both share (a note as far as the scan reaches); the user's rescans
// start again. On a chain that did not change while it ran, no failure
// says it did.
//
// A deeper reorganisation stands only where the node's chain parted from a
// chain the wallet read more than 20 blocks below that chain's top, naming
// a block both share, and one the walk makes from a wallet that read the
// node's chain is found. While one stands every answer about money is
// refused, naming it, and getinfo reads not caught up. After every step
// each withdrawal must answer as the chain says: one mined there never
// reads "expired" or "rejected" nor is the user told it was not made, and
// reads "mined" once a scan that knows it has passed its block; after a
// round that read the node's chain, one that reads "mined" or final is on
// that chain at that block; "expired" only once no chain inside the
// promise can mine it; one that can no longer be mined is given up once
// the scan covers the blocks it can be mined in, its notes free again;
// until then the notes it spends are not spendable, and no coin is locked
// but by a payment not settled. One whose given-up mark lost its window
// reads "pending" and is held for a rescan until a scan that knows it
// judges it again. A final verdict a scan unsettled reads "pending", the
// operator told once and for good. Every deposit at or above the scan's
// start is in view once, and nothing the chain does not hold is; a deposit
// listing of a caught-up scan lists every deposit from the scan's start at
// its block of the chain, and a listing from a cursor taken before any
// reorganisations since, deeper ones too, lists every deposit the node's
// chain holds above the block that cursor's chain shares with it, or,
// where that block lies below the scan's start, is refused naming the
// rescan after which it does. A refused rescan names a block from which it
// is taken. At the end the chain passes every withdrawal's expiry, and the
// operator's rescans leave every withdrawal mined and final or expired, as
// the chain says.
//
// An exchange lists deposits from the cursor it keeps, page after page
// (small pages too, stopping part way on a cursor within a block), with
// minconf from 1 to 40, and books each row; a reorganisation page takes
// back what it booked above the rewind. Beside a step the command line's
// rescan is given a block (rescan --birthday) whose scan starts above that
// cursor, or at or below it, often at the edge either way. A cursor the
// scan does not reach (a short one below the block before the start, one
// within a block below the start) is refused, naming the rescan after
// which it answers, and the exchange keeps its cursor and its book; the
// operator often runs that rescan (or one from lower), and the listing
// goes on: every deposit of the node's chain from the exchange's first
// listing up to its cursor booked once, with the ids the wallet lists, and
// nothing it booked listed again. No listing from a cursor leaves out a
// deposit of the node's chain between that cursor and the one it hands
// out; no listing hands out a cursor the scan does not reach, a listing
// from the first row whose horizon lies below the block before the scan's
// start (a minconf above the blocks a fresh scan has passed) none at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/deposits.hpp"
#include "exchange/server/server.hpp"
#include "exchange/withdraw_fixture.hpp"
#include "sapling/block_pipeline.hpp"
#include "support/earlier_files.hpp"
#include "support/fork_texts.hpp"
#include "support/node_tip.hpp"
#include "support/refused_hashes.hpp"
#include "sync/chain_watch.hpp"
#include "sync/round.hpp"
#include "util/text.hpp"

namespace {

using namespace withdrawtest;

// A walk: its seed, and whether the wallet walked is created late, its
// first block near the chain's tip.
struct WalkRow {
  uint32_t seed = 0;
  bool late = false;
};
void PrintTo(const WalkRow& row, std::ostream* os) { *os << row.seed << (row.late ? "l" : ""); }
// Seed 207 reopens a file an older version damaged (a final withdrawal
// also marked given up) as an earlier release writes it.
constexpr WalkRow kWalks[] = {{3, true}, {9, true}, {10, false}, {207, false}};
constexpr int kSteps = 15;
// Payments are made below this height and the chain stays below NU1.
constexpr uint32_t kLastBuild = 380;
constexpr uint32_t kHighest = 470;
// Reorganisations keep the funding blocks and the wallet's own coinbases.
constexpr uint32_t kLowestFork = 103;
// Proofs are slow on a busy machine: each walk makes at most this many
// withdrawals and deposits by transaction.
constexpr size_t kMaxWithdrawals = 2;
constexpr size_t kMaxPayIns = 2;
constexpr uint32_t kDepth = wallet::kReorgDepth;
// The percentage of steps beside which the node does one of the things
// it adds (a high band, a switch in the middle of a round, a hidden shared
// block and the way back) or a command opens the file without syncing,
// and of checks that list from a kept cursor the node will not check.
constexpr uint32_t kNodeEvents = 15;
constexpr uint32_t kRefusedListings = 30;
// The percentage of steps beside which the node refuses for many rounds:
// busy, or holding back the hash of the wallet's tip block.
constexpr uint32_t kRefusalEvents = 15;
// The percentage of steps beside which the command line's rescan is given
// a block about the exchange's cursor.
constexpr uint32_t kExchangeEvents = 12;

// A busy node's error.
constexpr int64_t kBusyCode = -28;
constexpr std::string_view kBusyMessage = "node busy, try again later";

uint32_t below_window(uint32_t block) { return block > kDepth ? block - kDepth : 1; }

// The head of the operator's notice of a payment found mined after it was
// given up.
constexpr std::string_view kMinedAfterExpired = "mined after it read \"expired\"";

// A note a withdrawal spends: the transaction paying it, and its block
// (height and hash) when the withdrawal was signed.
struct SpentNote {
  std::string txid;
  uint32_t height = 0;
  std::string block;
};

// A withdrawal the walk made, and what it spends.
struct Made {
  std::string id;
  std::string txid;
  uint32_t expiry = 0;
  // The lowest block a chain the node may still move to can mine it in:
  // the block it was built for, less the reorganisation window.
  uint32_t window = 0;
  std::vector<SpentNote> notes;
  std::vector<std::string> nullifiers;
  // The transparent coins a shield spends ("{txid}:{index}").
  std::vector<std::string> inputs;
  bool change = false;
  // A shield of the wallet's transparent coins (it spends no note).
  bool shield = false;
  // Its records were rewritten as a version without bounds or the release
  // before the previous one wrote them.
  bool older = false;
  // An older release marked it given up beside its final block in the file:
  // it never reads "expired" for that, and the operator is told once that
  // it was found mined after it was given up.
  bool flagged = false;
  bool flag_told = false;
  // Given up, and its mark lost its window (the release before the
  // previous one dropped it): it reads "pending" and is held for a rescan
  // until a scan that knows it from its window on judges it again.
  bool unjudged = false;
  bool read_mined = false;
  bool read_expired = false;
};

// A deposit: the transaction and the values it pays the wallet.
struct Deposit {
  std::string txid;
  std::vector<uint64_t> values;
};

// A refused reset: the block it named and the payment.
struct Refusal {
  uint32_t floor = 0;
  std::string txid;
};

// The node's block hashes of a chain from block 1 up (index 0 unused).
using Hashes = std::vector<std::string>;

// The highest block two chains share (0: none).
uint32_t shared_block(const Hashes& a, const Hashes& b) {
  uint32_t h = static_cast<uint32_t>(std::min(a.size(), b.size())) - 1;
  while (h > 0 && a[h] != b[h]) --h;
  return h;
}

// A reorganisation deeper than the wallet follows, as a sync's error named
// it: the highest block the node still shares, the top of the chain it
// replaced, and the block to rescan from.
struct ForkNamed {
  uint32_t shared = 0;
  uint32_t top = 0;
  uint32_t block = 0;
  // The node would not give the hash of this block, below which the shared
  // one lies: no rescan is named until a node answers it (0: L known).
  uint32_t unanswered = 0;
};

const std::regex& fork_error_re() {
  static const std::regex re(
      R"(chain reorganized deeper than 20 blocks below height (\d+); the node's chain keeps the wallet's blocks up to block (\d+): rescan from block (\d+))");
  return re;
}
const std::regex& fork_unknown_re() {
  static const std::regex re(
      R"(chain reorganized deeper than 20 blocks below height (\d+); the node does not answer getblockhash for block (\d+), so the wallet cannot find the last block its chain shares with the node's: use a node that answers it)");
  return re;
}
// A round whose check of the chain it read failed, naming the block whose
// hash the node did not give.
const std::regex& unchecked_re() {
  static const std::regex re(
      R"(getblockhash for block (\d+): .*; the round could not check the chain it read, so it kept nothing of it and the next round reads it again)");
  return re;
}
// An error naming the block hash the node would not give.
const std::regex& refused_hash_re() {
  static const std::regex re(R"(getblockhash for block (\d+))");
  return re;
}
bool fork_error_text(const std::string& text) {
  return std::regex_search(text, fork_error_re()) || std::regex_search(text, fork_unknown_re());
}
// A listing from a cursor whose rewind lies below the scan's start.
const std::regex& relist_re() {
  static const std::regex re(
      R"(the listing must start again from block (\d+), below block (\d+) where the scan starts: rescan from block (\d+) or lower, then list from this cursor again)");
  return re;
}

// A listing from a cursor the scan does not reach.
const std::regex& unreached_re() {
  static const std::regex re(
      R"(the cursor is at block (\d+), and deposits after it may lie below block (\d+) where the scan starts: with the server stopped, run the command line's rescan --birthday (\d+) or lower, then list from this cursor again)");
  return re;
}

// Whether a scan from `start` holds every row after the cursor: a cursor
// after every row of its block at the block before the start or above, one
// within its block at the start or above.
bool reached(uint32_t start, const exchange::DepositCursor& c) {
  return start <= 1 || (c.position ? c.height >= start : uint64_t{c.height} + 1 >= start);
}

// Where a deposit (its block and transaction) lies against a cursor: -1
// at or before it, 1 after it, 0 on both sides (the cursor lies within
// that transaction's rows).
int side_of(uint32_t height, const std::string& txid, const exchange::DepositCursor& c) {
  if (height != c.height) return height > c.height ? 1 : -1;
  if (!c.position) return -1;
  const int order = txid.compare(c.position->txid);
  return order > 0 ? 1 : order < 0 ? -1 : 0;
}

// A cursor an exchange kept, with the chain it was taken on.
struct KeptCursor {
  std::string text;
  uint32_t height = 0;
  Hashes chain;
  // The block a listing from it last rewound to (for the log).
  uint32_t rewound = 0;
};

class RescanWalk : public WithdrawTest {
 protected:
  void walk(const WalkRow& row);

  // Whether this walk has failed (the walks before it may have).
  static int parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }
  bool failed() const { return parts() > parts_before_; }

  // Seconds since the walk began, for the log.
  long seconds() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_).count());
  }

  uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, std::max(lo, hi))(*draws_); }
  bool chance(uint32_t percent) { return pick(1, 100) <= percent; }

  // What the node's failures, the earlier releases' writers and the
  // listing's rescans add to a walk draws from a stream of its own, so
  // that a seed's other steps stay the walk they were before them.
  // What the node adds beside them (its high band, its switches in the
  // middle of a round, the listing it will not check, the commands that
  // open the file without syncing) draws from a third one.
  class OwnDraws {
   public:
    explicit OwnDraws(RescanWalk& walk) : OwnDraws(walk, walk.more_rng_) {}
    OwnDraws(RescanWalk& walk, std::mt19937& stream) : walk_(walk), was_(std::exchange(walk.draws_, &stream)) {}
    ~OwnDraws() { walk_.draws_ = was_; }
    OwnDraws(const OwnDraws&) = delete;
    OwnDraws& operator=(const OwnDraws&) = delete;

   private:
    RescanWalk& walk_;
    std::mt19937* was_;
  };

  // ---- What the chain holds ----

  // Every transaction of the current chain by txid, with its block.
  std::map<std::string, uint32_t> on_chain() {
    std::map<std::string, uint32_t> out;
    for (uint32_t h = 1; h <= chain->height(); ++h) {
      const std::string hash = chain->block_hash(h);
      auto it = blocks_.find(hash);
      if (it == blocks_.end()) {
        std::vector<std::string> ids;
        for (const auto& t : chain->block_transactions(h)) ids.push_back(t.txid.reversed_hex());
        it = blocks_.emplace(hash, std::move(ids)).first;
      }
      for (const auto& id : it->second) out.emplace(id, h);
    }
    return out;
  }

  // The node's chain up to `upto` (at most its tip).
  Hashes node_chain(uint32_t upto) const { return hashes_of(*chain, upto); }
  static Hashes hashes_of(const RegtestChain& c, uint32_t upto) {
    upto = std::min(upto, c.height());
    Hashes out(upto + 1);
    for (uint32_t h = 1; h <= upto; ++h) out[h] = c.block_hash(h);
    return out;
  }

  bool has_tip() const { return w->data().sapling && w->data().sapling->tip; }
  // Whether the scan knows the wallet's payments by id from `block` on.
  bool covers(uint32_t block) const {
    const auto& s = w->data().sapling;
    return scan_from() <= block && blind_ <= block && (!s || s->lookup_from == 0 || s->lookup_from <= block);
  }
  uint32_t scanned() const { return has_tip() ? w->data().sapling->tip->height : 0; }
  uint32_t birthday() const { return std::max<uint32_t>(w->data().sapling ? w->data().sapling->birthday : 1, 1); }
  // The block the scan starts at.
  uint32_t scan_from() const { return w->data().sapling ? w->data().sapling->first_block() : 1; }
  // The block from which the scan holds every deposit: where it starts, or
  // the block of its lowest deposit where that lies lower (a file an
  // earlier release rewrote keeps no start, and is read as starting at its
  // birthday, though its scan may have begun below it).
  uint32_t listing_from() const {
    const auto rows = exchange::deposit_rows(*w);
    return rows.empty() ? scan_from() : std::min(scan_from(), rows.front().height);
  }
  // The wallet's first Sapling address, or the one after it.
  std::string own_address(bool second) const {
    const auto first = w->keys().sapling_address_at(0);
    const auto next = second ? w->keys().sapling_address_at(first->first + 1) : first;
    return address::encode_sapling(kNet, next->second);
  }
  // A reorganisation deeper than the wallet follows stands (what getinfo
  // shows of it).
  const std::optional<records::DeepFork>& fork() const { return w->data().chain.fork; }
  // The scan's tip is a block of the node's chain.
  bool scan_on_node() const {
    return has_tip() && scanned() <= chain->height() && chain->block_hash(scanned()) == w->data().sapling->tip->block_hash;
  }

  // ---- The server, in this process ----

  // A method of the exchange server on the walk's wallet: the server takes
  // the wallet over for the call and hands it back.
  server::DispatchResult served(std::string_view method) {
    auto state = std::make_shared<server::ServerState>(std::move(*w), util::secret_text("walk"), 1,
                                                       std::make_shared<chainsync::StopSignal>());
    w.reset();
    server::DispatchResult r = server::dispatch(*state, method, server::Json::object());
    w.emplace(std::move(state->wallet));
    return r;
  }

  static std::string served_error(const server::ServerError& e) {
    if (const auto* wallet_error = std::get_if<util::WalletError>(&e)) return wallet_error->message();
    return "not a wallet error";
  }

  // ---- A node that fails ----

  // Whether the node refuses the hash of `height` in the walk's syncs now.
  bool refuses(uint32_t height) const { return band_ != 0 && height >= band_lo_ && height <= band_; }
  // The band lies within the window below the node's tip (not from block 1).
  bool high_band() const { return band_ != 0 && band_lo_ > 1; }

  // A node too busy to answer a share of the requests it gets, any method,
  // each item of a batch on its own. Which ones it refuses follows from the
  // request and how often the round asked it before, not from the order in
  // which the scan's threads ask: a seed walks the same way again.
  struct BusyNode {
    BusyNode(uint32_t share, uint64_t salt) : share(share), salt(salt) {}
    bool refuses(const std::string& method, const testnode::Json& params) {
      std::lock_guard lock(mu);
      const std::string key = method + params.dump();
      const uint32_t n = asked[key]++;
      uint64_t h = 1469598103934665603ull ^ salt;
      const auto mix = [&](std::string_view s) {
        for (const unsigned char c : s) {
          h ^= c;
          h *= 1099511628211ull;
        }
      };
      mix(key);
      mix(std::to_string(n));
      const bool no = (h >> 33) % 100 < share;
      ++(no ? refused : answered);
      return no;
    }
    std::mutex mu;
    const uint32_t share;
    const uint64_t salt;
    std::map<std::string, uint32_t> asked;
    uint32_t refused = 0;
    uint32_t answered = 0;
  };

  // The node as the walk's wallet meets it in a call that syncs: the chain
  // it serves (it may switch to `next` in the middle of a round, right
  // after serving one block of the scan), the block hashes it refuses, and
  // every block hash it gave, as it gave it.
  struct NodeScript {
    std::mutex mu;
    std::shared_ptr<RegtestChain> serving;
    std::function<bool(uint32_t)> refused;
    // The chain it switches to once it has served block `switch_after` to
    // the scan (or, with `after_first_batch`, the last block of the scan's
    // first batch, unless that batch ends at or above `switch_after`).
    std::shared_ptr<RegtestChain> next;
    uint32_t switch_after = 0;
    bool after_first_batch = false;
    uint32_t first_asked = 0;
    // The block after which it switched (0: it did not).
    uint32_t switched_after = 0;
    std::vector<std::pair<uint32_t, std::string>> answered;
    // A busy node: it answers a share of every request, whatever its
    // method, with its busy error (none: it answers all).
    std::shared_ptr<BusyNode> busy;
  };

  static testnode::CallResult busy_error() { return testnode::NodeError{kBusyCode, std::string(kBusyMessage)}; }

  // A block height of a getblockhash or getblock call (none: a hash).
  static std::optional<uint32_t> height_param(const testnode::Json& params) {
    if (!params.is_array() || params.empty()) return std::nullopt;
    const auto& p = params[0];
    if (p.is_number_unsigned()) return p.get<uint32_t>();
    if (!p.is_string()) return std::nullopt;
    const std::string& t = p.get_ref<const std::string&>();
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return static_cast<uint32_t>(std::stoul(t));
  }

  // The scripts of `script` on the node, until its scripts are cleared.
  void install(const std::shared_ptr<NodeScript>& script) {
    node.on("getblockhash", [this, script](const testnode::Json& params) -> testnode::CallResult {
      if (script->busy && script->busy->refuses("getblockhash", params)) return busy_error();
      const std::optional<uint32_t> h = height_param(params);
      std::lock_guard lock(script->mu);
      if (h && script->refused && script->refused(*h))
        return testnode::NodeError{testsupport::kRefusedCode, testsupport::refused_message(*h)};
      testnode::CallResult r = script->serving->call("getblockhash", params);
      if (const auto* hash = std::get_if<testnode::Json>(&r); h && hash && hash->is_string())
        script->answered.emplace_back(*h, util::ascii_lower(hash->get<std::string>()));
      return r;
    });
    if (script->busy) {
      // Every other method the wallet asks a node.
      for (const char* method : {"getblockchaininfo", "getblockcount", "getpeerinfo", "z_gettreestate", "getrawmempool",
                                 "getrawtransaction", "getaddresstxids", "getaddressutxos", "sendrawtransaction"}) {
        node.on(method, [script, m = std::string(method)](const testnode::Json& params) -> testnode::CallResult {
          if (script->busy->refuses(m, params)) return busy_error();
          std::shared_ptr<RegtestChain> serving;
          {
            std::lock_guard lock(script->mu);
            serving = script->serving;
          }
          return serving->call(m, params);
        });
      }
    }
    if (!script->next && !script->busy) return;
    node.on("getblock", [this, script](const testnode::Json& params) -> testnode::CallResult {
      if (script->busy && script->busy->refuses("getblock", params)) return busy_error();
      const std::optional<uint32_t> h = height_param(params);
      std::lock_guard lock(script->mu);
      testnode::CallResult r = script->serving->call("getblock", params);
      if (!h || !script->next || script->switched_after != 0) return r;
      if (script->first_asked == 0) {
        script->first_asked = *h;
        if (script->after_first_batch && *h + (sapling::kBlockBatch - 1) < script->switch_after)
          script->switch_after = *h + (sapling::kBlockBatch - 1);
      }
      if (*h == script->switch_after) {
        script->switched_after = *h;
        script->serving = script->next;
        node.set_backend(script->next);
      }
      return r;
    });
  }

  // A call that syncs the walk's wallet (`rescan`: one that resets its scan
  // first), with the node failing as the band, a busy spell or a held-back
  // block says. After it, what it asked is checked against the blocks the
  // wallet kept before it, and what the wallet read against what it read
  // before (but after a rescan, which starts again).
  template <class F>
  auto scripted(F call, bool rescan = false) {
    auto script = refusing_script();
    const KeptBlocks kept = kept_blocks(rescan);
    const ReadMarks marks = read_marks();
    install(script);
    auto r = call();
    node.clear_scripts();
    if (band_ != 0) --band_syncs_;
    judge_round(marks, r, {chain.get()}, !rescan, true, rescan ? "the rescan's sync" : "the sync");
    expect_fork_held(kept, script->answered, rescan ? "the rescan's sync" : "the sync");
    return r;
  }

  // A script serving the node's chain, refusing what the walk's node
  // refuses now: the band's block hashes, the hash of the block it holds
  // back, and a share of everything while it is busy.
  std::shared_ptr<NodeScript> refusing_script() {
    auto script = std::make_shared<NodeScript>();
    script->serving = chain;
    const uint32_t lo = band_lo_, hi = band_, back = held_back_;
    if (band_ != 0 || back != 0)
      script->refused = [lo, hi, back](uint32_t h) { return (hi != 0 && h >= lo && h <= hi) || (back != 0 && h == back); };
    script->busy = busy_;
    return script;
  }

  void lift_band(const char* why) {
    if (band_ == 0) return;
    log_ << " (the node gives the hashes of blocks " << band_lo_ << " to " << band_ << " again: " << why << ")";
    band_ = 0;
    band_lo_ = 1;
    band_syncs_ = 0;
  }

  // ---- The proof in hand ----

  // The blocks the wallet keeps before a call that syncs: the locator and
  // the scan's blocks (a rescan keeps the locator alone, the scan's blocks
  // where it had none).
  struct KeptBlocks {
    std::vector<std::pair<uint32_t, std::string>> blocks;
  };

  KeptBlocks kept_blocks(bool rescan) const {
    KeptBlocks k;
    const auto& c = w->data().chain;
    for (const auto& [h, hash] : c.locator) k.blocks.emplace_back(h, util::ascii_lower(hash));
    const auto& s = w->data().sapling;
    if (s && (!rescan || c.locator.empty())) {
      for (const auto& [h, hash] : chainsync::scan_hashes(*s)) k.blocks.emplace_back(h, util::ascii_lower(hash));
      if (rescan)
        for (const auto& [h, hash] : s->note_blocks) k.blocks.emplace_back(h, util::ascii_lower(hash));
    }
    return k;
  }

  // The top of the chains the wallet read that hold `hash` at `height` (0:
  // none), no higher than the top the wallet keeps.
  uint32_t read_top(uint32_t height, const std::string& hash) const {
    uint32_t top = 0;
    for (const auto& c : read_)
      if (height < c.size() && util::ascii_lower(c[height]) == hash)
        top = std::max(top, static_cast<uint32_t>(c.size() - 1));
    return std::min(top, top_);
  }

  // After a call that synced: where the node gave the hash of a block the
  // wallet kept before it, a hash of another block, at least the window
  // below the top of the chains the wallet read that hold the kept one,
  // and the node's chain still replaces it, the wallet held the proof of a
  // deeper reorganisation: it stands, or a scan from below it passed its
  // top on the node's chain within the call. No money is answered.
  void expect_fork_held(const KeptBlocks& kept, const std::vector<std::pair<uint32_t, std::string>>& answered,
                        const char* what) {
    std::map<uint32_t, std::string> given;
    for (const auto& [h, hash] : answered) given.insert_or_assign(h, hash);
    struct Proof {
      uint32_t height = 0, top = 0;
      std::string kept, given;
    };
    std::optional<Proof> proof;
    for (const auto& [h, hash] : kept.blocks) {
      const auto it = given.find(h);
      if (it == given.end() || it->second == hash) continue;
      if (h > chain->height() || util::ascii_lower(chain->block_hash(h)) == hash) continue;
      const uint32_t top = read_top(h, hash);
      if (uint64_t{h} + kDepth > top) continue;
      if (!proof || h > proof->height) proof = Proof{h, top, hash, it->second};
    }
    if (!proof || fork()) return;
    // Found and settled within the call (joined, perhaps, to one settled
    // before): the scan knows the wallet's payments from that block on and
    // passed the fork's top on the node's chain.
    const auto& past = w->data().chain.past_forks;
    if (scan_on_node() && covers(proof->height) &&
        std::any_of(past.begin(), past.end(), [&](const records::DeepFork& f) {
          return f.last_shared < proof->height && proof->height <= f.top_height && scanned() >= f.top_height;
        }))
      return;
    ADD_FAILURE() << what << ": the node gave " << proof->given.substr(0, 16) << " as block " << proof->height
                  << ", where the wallet kept " << proof->kept.substr(0, 16) << ", " << proof->top - proof->height
                  << " below the top " << proof->top << " of the chain it read it on, and no deeper reorganisation "
                  << "stands: money is answered";
  }

  // ---- What the wallet read stays read ----

  // What the wallet had read before a round (or a sync): its scan's tip,
  // the chain it read up to there where the walk knows it, the block each
  // payment reads mined at and its confirmations, the block of each
  // transaction the scan recorded and of each note it holds; and the node's
  // chain then.
  struct ReadMarks {
    std::optional<std::pair<uint32_t, std::string>> tip;
    Hashes read;
    std::map<std::string, std::pair<uint32_t, uint32_t>> mined;
    std::map<std::string, uint32_t> txs;
    std::map<std::string, uint32_t> notes;
    std::shared_ptr<RegtestChain> node;
    Hashes node_hashes;
  };

  ReadMarks read_marks() const {
    ReadMarks m;
    m.node = chain;
    m.node_hashes = node_chain(chain->height());
    if (!w || !has_tip()) return m;
    const auto& s = *w->data().sapling;
    const uint32_t t = s.tip->height;
    m.tip.emplace(t, util::ascii_lower(s.tip->block_hash));
    if (scan_on_node()) {
      m.read = node_chain(t);
    } else {
      for (const auto& c : read_) {
        if (c.size() <= t || util::ascii_lower(c[t]) != m.tip->second) continue;
        m.read.assign(c.begin(), c.begin() + t + 1);
        break;
      }
    }
    for (const auto& made : made_) {
      const auto st = exchange::withdrawal_status(*w, made.txid);
      if (st.status == "mined" && st.height) m.mined.emplace(made.txid, std::pair(*st.height, st.confirmations));
    }
    for (const auto& [txid, tx] : s.txs)
      if (tx.height) m.txs.emplace(txid, *tx.height);
    for (const auto& n : s.tip->notes) m.notes.emplace(n.txid + ":" + std::to_string(n.output_index), n.height);
    return m;
  }

  // What the wallet says of a chain that changed while it read it.
  static const std::regex& moved_re() {
    static const std::regex re(
        R"(chain changed|chain moved|changed while the round read its chain|no longer holds block|is no longer the one the scan read)");
    return re;
  }

  // After a round or a sync, against what the wallet had read before it
  // (`chains`: those the node served meanwhile). What the wallet read goes
  // back only where a chain the node served does not hold a block of it
  // (another block at its height, or none): while they hold the scan's
  // tip, the scan, each payment's block and confirmations, the blocks of
  // the scan's transactions and its notes stay; where they part within the
  // window below that tip, what lies at or below the block they share
  // stays (a note as far as the scan reaches). With `lowering` false (a
  // rescan starts again) only the texts are judged: on a chain that did
  // not change during the call, no failure says it did.
  void judge_round(const ReadMarks& before, const util::Result<chainsync::SyncOutcome>& r,
                   const std::vector<const RegtestChain*>& chains, bool lowering, bool texts, const char* what) {
    if (!w) return;
    const bool unchanged = chain == before.node && node_chain(chain->height()) == before.node_hashes;
    if (texts && unchanged) {
      const std::string said = !r ? r.error().message() : r->stale ? r->stale_why : std::string();
      if (std::regex_search(said, moved_re())) {
        ADD_FAILURE() << what << ": the node's chain did not change while it ran, and the wallet says it did: "
                      << said;
      }
    }
    if (!lowering || !before.tip) return;
    const auto held = [&](uint32_t h, const std::string& hash) {
      return std::all_of(chains.begin(), chains.end(), [&](const RegtestChain* c) {
        return h <= c->height() && util::ascii_lower(c->block_hash(h)) == hash;
      });
    };
    const auto& [top, hash] = *before.tip;
    const bool tip_held = held(top, hash);
    uint32_t shared = 0;
    if (tip_held) {
      shared = top;
    } else if (!before.read.empty()) {
      shared = top - 1;
      while (shared > 0 && !held(shared, util::ascii_lower(before.read[shared]))) --shared;
      // Deeper than the wallet follows: another check's.
      if (uint64_t{shared} + kDepth < top) return;
    } else {
      return;
    }
    const uint32_t now = scanned();
    if (tip_held) {
      EXPECT_GE(now, top) << what << ": the scan went back from block " << top << " to " << now
                          << ", though the node's chain holds the block it read there";
    }
    const auto why = [&] {
      return tip_held ? std::string(", though the node's chain holds every block the wallet read")
                      : ", though the node's chain holds the blocks it read up to block " + std::to_string(shared);
    };
    for (const auto& [txid, at] : before.mined) {
      const auto& [h, confirmations] = at;
      if (h > shared) continue;
      const auto s = exchange::withdrawal_status(*w, txid);
      EXPECT_TRUE(s.status == "mined" && s.height == h)
          << what << ": " << txid << " read mined at block " << h << " and now reads " << testsupport::line(s)
          << why();
      if (tip_held && s.status == "mined") {
        EXPECT_GE(s.confirmations, confirmations)
            << what << ": " << txid << " mined at block " << h << " lost confirmations" << why();
      }
    }
    const auto& state = w->data().sapling;
    for (const auto& [txid, h] : before.txs) {
      if (h > shared) continue;
      const auto it = state ? state->txs.find(txid) : records::TxMap::const_iterator();
      EXPECT_TRUE(state && it != state->txs.end() && it->second.height == h)
          << what << ": the scan's transaction " << txid << " at block " << h << " is "
          << (!state || it == state->txs.end() ? std::string("gone")
                                               : "at block " + std::to_string(it->second.height.value_or(0)))
          << why();
    }
    if (!has_tip()) {
      EXPECT_FALSE(tip_held) << what << ": the scan lost its tip" << why();
      return;
    }
    std::map<std::string, uint32_t> notes;
    for (const auto& n : state->tip->notes) notes.emplace(n.txid + ":" + std::to_string(n.output_index), n.height);
    for (const auto& [id, h] : before.notes) {
      if (h > shared || h > now) continue;
      const auto it = notes.find(id);
      EXPECT_TRUE(it != notes.end() && it->second == h)
          << what << ": the note " << id << " at block " << h << " is "
          << (it == notes.end() ? std::string("gone") : "at block " + std::to_string(it->second)) << ", the scan at "
          << now << why();
    }
  }

  // The parts of the wallet's state that differ from `before`.
  std::string changed_parts(const records::WalletData& before) const {
    const records::WalletData& now = w->data();
    std::string out;
    const auto part = [&](bool same, const char* name) {
      if (!same) out += std::string(out.empty() ? "" : ", ") + name;
    };
    part(now.pending == before.pending, "pending payments");
    part(now.sapling == before.sapling, "scan state");
    part(now.transparent == before.transparent, "transparent records");
    part(now.exchange == before.exchange, "withdrawal records or address book");
    part(now.chain == before.chain, "chain watch");
    part(now.next_external == before.next_external && now.next_internal == before.next_internal, "address counters");
    part(now.coinbase_cache == before.coinbase_cache, "coinbase cache");
    if (out.empty() && !(now == before)) out = "other members";
    return out;
  }

  // A round whose check proved a deeper reorganisation records it, also
  // when the round keeps nothing of what it read: the chain watch then
  // changed, and the transparent records read again above its shared block.
  std::string kept_nothing_but_fork(const records::WalletData& before) const {
    std::string changed = changed_parts(before);
    const bool found = fork() && (!before.chain.fork || !(*before.chain.fork == *fork()));
    if (!found) return changed;
    records::WalletData now = w->data();
    records::WalletData then = before;
    now.chain = then.chain;
    for (auto* t : {&now.transparent, &then.transparent})
      for (auto& [txid, rec] : t->txs) rec.deep = false;
    return now == then ? std::string() : changed;
  }

  // A round the walk runs by hand: its snapshot, the wallet as it stood
  // before it, the blocks it kept, and a script serving the node's chain.
  // The snapshot fills a locator a file lacked from the scan's blocks: the
  // round starts from there. None (the test failed) when the snapshot is
  // refused.
  struct HandRound {
    chainsync::SyncSnapshot snap;
    records::WalletData before;
    KeptBlocks kept;
    std::shared_ptr<NodeScript> script;
  };
  std::optional<HandRound> start_round() {
    auto snap = w->sync_snapshot();
    if (!snap) {
      ADD_FAILURE() << "the round's snapshot: " << snap.error().message();
      return std::nullopt;
    }
    HandRound round{std::move(*snap), w->data(), kept_blocks(false), std::make_shared<NodeScript>()};
    round.script->serving = chain;
    return round;
  }

  // One round, as the server's loop runs it, with the node failing as
  // `refused` says (one block hash it will not give) or, without one,
  // answering nothing at all. A round whose check of the chain it read did
  // not answer (or that did not reach it) fails, and nothing of the
  // wallet's state changed; one the check answered is taken as any sync.
  // True when it was taken.
  bool failing_round(std::optional<uint32_t> refused, bool* synced) {
    auto started = start_round();
    if (!started) return false;
    auto& [snap, before, kept, script] = *started;
    const ReadMarks marks = read_marks();
    if (refused) {
      script->refused = [h = *refused](uint32_t x) { return x == h; };
      install(script);
    } else {
      testnode::HttpAnswer down{.status = 500, .body = "the node is restarting"};
      if (chance(50)) down = testnode::HttpAnswer{.close = true};
      node.set_http_always(down);
    }
    chainsync::RoundOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    chainsync::ScanReport report = chainsync::run_round(std::move(snap), kLongBudget, options);
    node.clear_scripts();
    node.set_http_always(std::nullopt);
    const bool checked = report.chain.has_value() && report.watch.has_value();
    const bool unconfirmed = report.unconfirmed;
    auto r = w->apply_sync(std::move(report));
    judge_round(marks, r, {chain.get()}, true, true, "the round");
    if (checked && !unconfirmed) {
      log_ << " (the round's check answered)";
      *synced = took(r, true, false, false);
      expect_fork_held(kept, script->answered, "the round");
      return true;
    }
    const std::string changed = kept_nothing_but_fork(before);
    EXPECT_TRUE(changed.empty()) << "a round that " << (checked ? "was not confirmed" : "did not check the chain it read")
                                 << " changed the wallet's " << changed;
    *synced = false;
    if (checked) {
      log_ << " (the round is not confirmed)";
      if (!r) took(r, true, false, false);
      else observe_fork();
      expect_fork_held(kept, script->answered, "the round");
      return false;
    }
    EXPECT_FALSE(r) << "a round whose check did not answer succeeded";
    if (r) return false;
    const std::string text = r.error().message();
    log_ << " (failed: " << text << ")";
    const uint32_t tip = chain->height();
    if (refused) {
      std::smatch m;
      if (std::regex_search(text, m, unchecked_re())) {
        EXPECT_EQ(text, testsupport::unchecked_round(*refused)) << "the round's check names another block";
      } else {
        // The node's error for a block the round needed: its tip, asked at
        // the start or again at the end, or the wallet's.
        static const std::regex node_re(R"(getblockhash for block (\d+): .*; the node would not answer block (\d+))");
        EXPECT_TRUE(std::regex_search(text, m, node_re) && std::stoul(m[1].str()) == *refused &&
                    std::stoul(m[2].str()) == *refused)
            << "a round failed for block " << *refused << " (the node's tip: " << tip << ") without naming it: " << text;
      }
    } else {
      EXPECT_EQ(r.error().kind, util::ErrorKind::NodeUnreachable) << text;
    }
    expect_fork_held(kept, script->answered, "the round");
    return false;
  }

  // ---- What the wallet read ----

  // After a sync: the chain the scan read, up to its tip, when it is the
  // node's (a refused scan keeps a chain already noted).
  void note_read() { note_read_on(*chain); }
  // The same for a chain the node left in the middle of the round, when
  // the scan's tip is its block.
  void note_read_on(const RegtestChain& on) {
    if (!has_tip() || scanned() > on.height() || on.block_hash(scanned()) != w->data().sapling->tip->block_hash) return;
    const uint32_t t = scanned();
    top_ = std::max(top_, t);
    ever_ = std::max(ever_, t);
    Hashes c = hashes_of(on, t);
    for (auto& r : read_) {
      if (r.size() >= c.size() && r[t] == c[t]) return;
      if (r.size() < c.size() && c[r.size() - 1] == r.back()) {
        r = std::move(c);
        return;
      }
    }
    read_.push_back(std::move(c));
  }

  // What the wallet holds of deeper reorganisations, after anything that
  // may change it: a fork it finds (or lowers) is one the node's chain
  // really made; once a scan settled one, the chains read before it count
  // for nothing more.
  void observe_fork() {
    const auto& c = w->data().chain;
    std::optional<std::pair<uint32_t, uint32_t>> now;
    if (c.fork) now = std::pair(c.fork->last_shared, c.fork->top_height);
    if (now && (now != fork_seen_ || c.fork->unanswered != unanswered_seen_)) {
      check_fork_real(*c.fork);
      // The listing's rewinds answer to this one now.
      followed_.reset();
    }
    unanswered_seen_ = c.fork ? c.fork->unanswered : 0;
    if (fork_seen_ && !now) {
      log_ << " (the deeper reorganisation is settled)";
      if (scan_on_node() && scanned() >= fork_seen_->second) read_.assign(1, node_chain(scanned()));
    } else if (c.past_forks != past_seen_ && !now && scan_on_node()) {
      // Found and settled within one sync.
      log_ << " (a deeper reorganisation was found and settled)";
      read_.assign(1, node_chain(scanned()));
    }
    past_seen_ = c.past_forks;
    fork_seen_ = now;
  }

  // A fork the wallet holds: the node's chain parted from a chain the
  // wallet read more than the window below that chain's top, and L is a
  // block it shares with that chain, not far below where it parted. Its L
  // is unknown only while the node will not give the block it names, the
  // most L can be.
  void check_fork_real(const records::DeepFork& f) {
    const uint32_t shared = f.last_shared;
    const uint32_t top = f.top_height;
    log_ << " (deeper reorganisation: shares block " << shared << ", top " << top;
    if (!f.shared_known()) log_ << ", not known: the node will not give block " << f.unanswered;
    log_ << ")";
    if (!f.shared_known()) {
      EXPECT_TRUE(refuses(f.unanswered) || unanswered_seen_ == f.unanswered)
          << "the shared block is unknown for block " << f.unanswered << ", which the node gives";
    }
    const Hashes node = node_chain(chain->height());
    bool real = false;
    uint32_t best = 0;
    for (const auto& c : read_) {
      const uint32_t s = shared_block(node, c);
      if (uint64_t{s} + kDepth < c.size() - 1) {
        real = true;
        best = std::max(best, s);
      }
    }
    EXPECT_TRUE(real) << "a deeper reorganisation stands (shares block " << shared << ", top " << top
                      << ") where the node's chain parted from no chain the wallet read more than " << kDepth
                      << " blocks below its top";
    EXPECT_LT(uint64_t{shared} + kDepth, top);
    EXPECT_LE(top, ever_) << "the top lies above every block the wallet read";
    if (!real) return;
    EXPECT_LE(shared, best) << "the block named shared lies above the one the node's chain shares with the wallet's";
    // The kept blocks thin out below the top at gaps at most half the
    // distance to it: L lies no further below the real shared block than
    // that block lies below the top. A standing fork keeps the lowest L it
    // was found with, against the node's chain of that time: judged then,
    // not again once the node has moved to a chain that shares more. Where
    // the node will not give the kept blocks between them, L is the highest
    // kept block below them that it gives (block 0 at the lowest).
    const bool same_shared = fork_seen_ && fork_seen_->first == shared && unanswered_seen_ == f.unanswered;
    const bool hidden = band_ != 0 && band_lo_ <= best && band_ > shared;
    if (!sparse_ && f.shared_known() && !same_shared && !hidden) {
      EXPECT_GE(uint64_t{shared} + top, 2 * uint64_t{best})
          << "the block named shared lies far below the one the node's chain shares with the wallet's (" << best << ")";
    }
  }

  // A reorganisation the walk made from block `p`, deeper than the wallet
  // follows, from a wallet that had read the node's chain: the sync since
  // found it; it stands, or a scan has already settled it.
  void expect_found(uint32_t p) {
    const auto& c = w->data().chain;
    const bool standing = c.fork && c.fork->last_shared <= p;
    const bool settled = std::any_of(c.past_forks.begin(), c.past_forks.end(), [&](const records::DeepFork& f) {
      return f.last_shared <= p && p < f.top_height;
    });
    EXPECT_TRUE(standing || settled) << "a reorganisation from block " << p << ", more than " << kDepth
                                     << " below the top " << top_ << " the wallet read, went unseen";
  }

  // ---- Steps ----

  // True when the wallet caught up with the node. A scan whose first
  // block lies above the node's next one is not ready to sync; a
  // reorganisation deeper than the wallet follows fails it naming the block
  // to rescan from (`deep_`); `may_fail` lets other failures pass. A short
  // `budget` may leave the scan behind the node. While the node refuses
  // the band of low block hashes, no round fails for one of them: no check
  // needs a block below the highest one it found held.
  bool sync(bool may_fail = false, std::chrono::milliseconds budget = kLongBudget) {
    const bool early = !has_tip() && scan_from() > chain->height() + 1;
    const uint32_t lo = band_lo_, hi = band_;
    const auto r = scripted([&] { return w->sync(budget); });
    if (band_refused(r, lo, hi, may_fail)) may_fail = true;
    const bool caught_up = took(r, may_fail, early, budget == kLongBudget);
    if (band_ != 0 && band_syncs_ <= 0) lift_band("its syncs are spent");
    return caught_up;
  }

  // A sync made while the node refused blocks `lo` to `hi` (0: none) that
  // failed for one of them: true when it may. A band of low blocks fails
  // no round (no check needs a block below the highest one it found held);
  // one within the window below the tip may fail a round that needs one of
  // its blocks, and the error names it, never a chain that changed.
  bool band_refused(const util::Result<chainsync::SyncOutcome>& r, uint32_t lo, uint32_t hi, bool may_fail) {
    if (r || hi == 0) return false;
    const std::string text = r.error().message();
    if (fork_error_text(text)) return false;
    // The node's tip may come into the band when its chain gets shorter:
    // the round then fails at once, naming it.
    static const std::regex tip_re(R"(the node would not answer block (\d+))");
    std::smatch m;
    const bool named = std::regex_search(text, m, refused_hash_re()) || std::regex_search(text, m, tip_re);
    const uint32_t h = named ? static_cast<uint32_t>(std::stoul(m[1].str())) : 0;
    if (lo <= 1) {
      EXPECT_FALSE(named && h <= hi) << "a round failed for a block of the band the node refuses, below " << hi + 1
                                     << ": " << text;
      return false;
    }
    if (named && h >= lo && h <= hi) {
      log_ << " (a round needs block " << h << ", which the node will not give)";
      return true;
    }
    if (!may_fail) {
      ADD_FAILURE() << "while the node will not give the hashes of blocks " << lo << " to " << hi
                    << " and its chain stands, the sync failed naming no block of them: " << text;
    }
    return true;
  }

  // What a sync (or a rescan's sync) returned.
  bool took(const util::Result<chainsync::SyncOutcome>& r, bool may_fail, bool early, bool whole) {
    last_error_ = r ? std::string() : r.error().message();
    note_read();
    if (r && r->verdicts_withdrawn) notices_ += *r->verdicts_withdrawn;
    if (r && r->mined_after_expired) notices_ += *r->mined_after_expired;
    if (!r) notices_ += r.error().message();
    // A payment an older release marked given up beside its final block:
    // the first round the wallet applies after opening the file says it was
    // found mined after it was given up.
    if (!untold_flags_.empty() && (r || r.error().message().find(kMinedAfterExpired) != std::string::npos)) {
      const std::string said = r ? r->mined_after_expired.value_or("") : r.error().message();
      for (const auto& txid : untold_flags_)
        EXPECT_NE(said.find(txid), std::string::npos)
            << txid << ": the operator was not told it was found mined after it was marked given up";
      untold_flags_.clear();
    }
    observe_fork();
    if (!r) {
      const std::string text = r.error().message();
      log_ << " (sync: " << text << ")";
      if (fork_error(text)) return false;
      if (early)
        EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced) << text;
      else if (!may_fail)
        ADD_FAILURE() << "sync: " << text;
      return false;
    }
    stale_ = false;
    deep_.reset();
    if (fork()) {
      // The recovery is under way: the wallet says what it waits for, and
      // a scan caught up past the top has settled it.
      const std::string warning = w->fork_warning();
      EXPECT_NE(warning.find("once it has passed block " + std::to_string(fork()->top_height)), std::string::npos)
          << warning;
      if (r->caught_up) {
        EXPECT_LT(chain->height(), fork()->top_height) << "caught up past the top with the fork standing: " << warning;
      }
      log_ << " (the recovery is at " << scanned() << ")";
    } else {
      sparse_ = false;
    }
    if (whole) {
      EXPECT_TRUE(r->caught_up);
    }
    return r->caught_up;
  }

  // Whether `text` is the error of a reorganisation deeper than the wallet
  // follows; it is then recorded in `deep_`. The block it names to rescan
  // from lies at or below the one above L; while the node will not give the
  // block below which L lies, it names that block and no rescan.
  bool fork_error(const std::string& text) {
    std::smatch m;
    if (std::regex_search(text, m, fork_unknown_re())) {
      const ForkNamed d{.top = static_cast<uint32_t>(std::stoul(m[1].str())),
                        .unanswered = static_cast<uint32_t>(std::stoul(m[2].str()))};
      EXPECT_TRUE(fork() && !fork()->shared_known() && fork()->unanswered == d.unanswered &&
                  fork()->top_height == d.top)
          << "the error names a deeper reorganisation the wallet does not hold: " << text;
      EXPECT_EQ(text.find("rescan from"), std::string::npos) << "a rescan named while L is not known: " << text;
      deep_ = d;
      stale_ = false;
      return true;
    }
    if (!std::regex_search(text, m, fork_error_re())) return false;
    const ForkNamed d{static_cast<uint32_t>(std::stoul(m[2].str())), static_cast<uint32_t>(std::stoul(m[1].str())),
                      static_cast<uint32_t>(std::stoul(m[3].str()))};
    EXPECT_LE(d.block, d.shared + 1) << text;
    EXPECT_GE(d.block, 1u) << text;
    EXPECT_TRUE(fork() && fork()->last_shared == d.shared && fork()->top_height == d.top)
        << "the error names a deeper reorganisation the wallet does not hold: " << text;
    deep_ = d;
    // The round read the node's chain.
    stale_ = false;
    return true;
  }

  // The operator's answer to a deeper reorganisation: a rescan from the
  // block the wallet names (often on the command line, given that block),
  // from lower or without a block (one from above it is refused, naming
  // it), or waiting for the node to pass the top the wallet read; while the
  // node will not give the block below which L lies, a node that answers
  // it. The recovery may meet the node going back to the chain it left,
  // small reorganisations and a deeper fork below its start, and the file
  // reopened as the release before the previous one writes it; once it is
  // settled, the previous release may save the file. True once the wallet
  // answers again and caught up.
  bool recover() {
    for (int turn = 0; turn < 10 && !failed(); ++turn) {
      if (!fork()) {
        if (!deep_) {
          const bool caught_up = has_tip() && scanned() == chain->height();
          const auto settled = [&] {
            OwnDraws own(*this);
            return caught_up && !w->data().chain.past_forks.empty() && chance(30) && no_unsettled_verdict();
          };
          if (settled()) {
            // The listing is checked after, from the cursors kept before.
            log_ << "\n  settled; the previous release saves the file, reopen";
            reopen(Reopen::PreviousRelease);
            // Its open joins the cleared forks into one range: a cursor the
            // followed one took away may now rewind to a lower L, below the
            // scan's start, and is then refused naming the rescan.
            if (followed_) {
              for (const auto& f : w->data().chain.past_forks) {
                if (f.last_shared < followed_->first && f.top_height >= followed_->second) {
                  log_ << " (its cleared forks are one range from " << f.last_shared << " to " << f.top_height << ")";
                  followed_.reset();
                  break;
                }
              }
            }
          }
          return caught_up;
        }
        // The file was reopened as an older release wrote it, which knows
        // no fork: the next round finds it again.
        deep_.reset();
        log_ << "\n  sync:";
        sync();
        continue;
      }
      const records::DeepFork f = *fork();
      if (!f.shared_known()) {
        log_ << "\n  deeper than followed, the node will not give block " << f.unanswered << ":";
        if (chance(40)) {
          // No rescan is taken while L is not known.
          const std::optional<uint32_t> from =
              chance(50) ? std::nullopt : std::optional<uint32_t>(pick(1, chain->height()));
          const bool server = chance(50);
          log_ << (server ? " server's rescan from " : " rescan from ")
               << (from ? std::to_string(*from) : "the birthday") << ":";
          const ResetOutcome o = reset(from, server ? Reset::Server : Reset::Full);
          EXPECT_TRUE(o.unknown) << "a rescan is not refused while the shared block is unknown";
          if (o.taken) continue;
        }
        log_ << " the operator uses a node that answers it;";
        lift_band("the operator's node answers every block");
        deep_.reset();
        log_ << " sync:";
        sync();
        EXPECT_TRUE(!fork() || fork()->shared_known())
            << "the node answers every block hash, and the shared block is still unknown";
        continue;
      }
      if (!deep_) {
        // Under way: the wallet answers again once its scan passed the top
        // on the node's chain.
        log_ << "\n  the operator waits for the node to pass block " << f.top_height << ":";
        if (chain->height() <= f.top_height) mine(f.top_height + 1 - chain->height() + pick(0, 2), false, true);
        sync();
        continue;
      }
      const ForkNamed d = *deep_;
      deep_.reset();
      log_ << "\n  deeper than followed: shares block " << d.shared << ", top " << d.top << ", rescan from "
           << d.block << ";";
      if (chance(12) && no_unsettled_verdict()) {
        log_ << " reopen as the release before the previous one wrote it";
        reopen(Reopen::OlderRelease);
        if (!w) return false;
        if (chance(50)) {
          log_ << "; sync:";
          sync();
          continue;
        }
      }
      uint32_t named = d.block;
      if (fork() && *fork() == f && chance(35) && d.shared + 2 <= chain->height() + 1) {
        const uint32_t g = pick(d.shared + 2, chain->height() + 1);
        log_ << " a " << (chance(50) ? "server's " : "") << "rescan from " << g << ":";
        const ResetOutcome o = reset(g, chance(50) ? Reset::Server : Reset::Full);
        EXPECT_TRUE(o.fork_block) << "a rescan from block " << g << " above the shared block " << d.shared
                                  << " is not refused naming the rescan";
        if (!o.fork_block) continue;
        EXPECT_EQ(*o.fork_block, d.block) << "the refusal and the sync name different blocks";
        named = *o.fork_block;
      }
      // The operator follows the text: the block it names, given on the
      // command line (`rescan --birthday`), or the server's rescan; or a
      // block lower, or none.
      const uint32_t how = pick(0, 3);
      std::optional<uint32_t> from;
      if (how == 1 || how == 2) from = named;
      if (how == 3) from = pick(named > 30 ? named - 30 : 1, named);
      const bool server = chance(65);
      const bool standing = fork().has_value();
      const uint32_t was = scan_from();
      log_ << (server ? " server's rescan from " : " rescan from ") << (from ? std::to_string(*from) : "the birthday")
           << ":";
      ResetOutcome o = reset(from, server ? Reset::Server : Reset::Full);
      if (!from && o.early) {
        // A rescan without a block starts at or below the block the fork
        // names, below the node's next block.
        ADD_FAILURE() << "a rescan without a block is refused as above the node's next block while the fork names block "
                      << named;
        from = named;
        log_ << " rescan from " << named << ":";
        o = reset(from, server ? Reset::Server : Reset::Full);
      }
      EXPECT_TRUE(o.taken) << "the rescan the wallet names, or one from lower, is refused";
      if (!o.taken) return false;
      if (standing && (!fork() || (fork()->last_shared == f.last_shared && fork()->top_height == f.top_height)))
        followed_ = std::pair(f.last_shared, f.top_height);
      if (from) {
        EXPECT_EQ(scan_from(), below_window(*from));
      } else if (standing && server) {
        EXPECT_LE(scan_from(), std::min(was, d.shared + 1)) << "a rescan without a block starts above the fork";
      }
      if (!server) continue;
      // Before the rescan's first round.
      const uint32_t start = scan_from();
      if (other_ && chance(20)) {
        log_ << " the node goes back:";
        switch_node();
      } else if (start > kLowestFork + 1 && chance(20)) {
        log_ << " a deeper fork below the rescan's start:";
        reorganise(pick(std::max(kLowestFork, start > 12 ? start - 12 : 1), start - 1), chance(50));
      }
      if (chance(25)) {
        // Small reorganisations at the node's tip while the recovery scans.
        const uint32_t rounds = pick(1, 2);
        log_ << " " << rounds << " short rounds";
        for (uint32_t i = 0; i < rounds && !failed(); ++i) sync(false, std::chrono::milliseconds(0));
        const uint32_t tip = chain->height();
        const uint32_t lo = std::max({kLowestFork, (fork() ? fork()->last_shared : 0) + 1, below_window(tip)});
        if (lo < tip && !deep_) {
          log_ << " to " << scanned() << ", a small reorganisation";
          reorganise(pick(lo, tip - 1), chance(50), chance(30));
        }
      }
      log_ << " sync:";
      sync();
    }
    EXPECT_FALSE(fork()) << "a deeper reorganisation stands after the operator's answers";
    return !fork() && has_tip() && scanned() == chain->height();
  }

  // `n` blocks (the chain stops at kHighest, unless `past`).
  void mine(uint32_t n, bool censor, bool past = false) {
    if (!past) {
      if (chain->height() >= kHighest) return;
      n = std::min(n, kHighest - chain->height());
    }
    if (n == 0) return;
    chain->mine_n(n, CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !censor});
  }

  // Coinbase notes to the wallet, in one new block.
  void receive(const std::vector<uint64_t>& values) {
    mine_notes(values, {});
    deposits_.push_back({coinbase_txid(chain->height()), values});
  }

  // The other wallet follows the chain; a reorganisation deeper than it
  // follows has it scan again from block 1.
  bool payer_sync() {
    if (receiver().sync(kLongBudget)) return true;
    auto again = receiver().rescan(1, kLongBudget);
    EXPECT_TRUE(again) << "the paying wallet's rescan: " << again.error().message();
    return again.has_value();
  }

  // A deposit by an ordinary transaction of the other wallet, paying
  // `values` (one or two) to the wallet's first addresses; it is sent to
  // the node, not mined. The other wallet is funded by a coinbase when it
  // runs short; while a deeper reorganisation stands for it (its node's
  // chain is shorter than the top it read), it pays nothing.
  bool pay_in(const std::vector<uint64_t>& values) {
    wallet::Wallet& payer = receiver();
    if (!payer_sync()) return false;
    if (payer.data().chain.fork) {
      log_ << " (the paying wallet waits for its node)";
      return false;
    }
    uint64_t total = 20'000;
    for (uint64_t v : values) total += v;
    const auto notes = payer.spendable_sapling_notes();
    if (std::none_of(notes.begin(), notes.end(), [&](const auto& n) { return n.value >= total; })) {
      CoinbaseSpec b{.transparent_address = foreign_taddr};
      const auto to = payer.keys().sapling_address_at(0)->second;
      b.sapling = {out(to, 400'000), out(to, 400'000)};
      chain->mine(b);
      log_ << " (the paying wallet is funded at block " << chain->height() << ")";
      if (!payer_sync()) return false;
    }
    std::vector<PaymentRequest> requests;
    for (uint64_t v : values) requests.push_back({own_address(!requests.empty()), v, std::nullopt});
    const std::string id = "d-" + std::to_string(++pay_ins_);
    auto r = exchange::withdraw(payer, id, requests);
    const auto& sends = payer.data().exchange.sends;
    const auto it = sends.find(id);
    EXPECT_TRUE(r) << "the paying wallet's payment: " << outcome(r);
    if (it == sends.end()) return false;
    deposits_.push_back({it->second.txid, values});
    log_ << " " << it->second.txid.substr(0, 12);
    return true;
  }

  // While a deeper reorganisation stands a payment is refused, naming it,
  // and nothing is recorded.
  template <class T>
  bool refused_for_fork(const util::Result<T>& r, const std::string& id) {
    if (!fork()) return false;
    log_ << " (refused: a deeper reorganisation stands)";
    EXPECT_FALSE(r) << "a payment made while a deeper reorganisation stands";
    if (!r) {
      EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced) << r.error().message();
      EXPECT_NE(r.error().message().find("chain reorganized deeper than"), std::string::npos) << r.error().message();
    }
    EXPECT_FALSE(w->data().exchange.sends.contains(id));
    return true;
  }

  // A withdrawal of the kind asked, built for the next block of a synced
  // wallet; false when the wallet had nothing to spend for it.
  bool make_withdrawal(int kind, uint32_t count, uint64_t small) {
    const std::string id = "w-" + std::to_string(made_.size() + 1);
    if (kind == 3) {
      // A shield of the wallet's mature transparent coins.
      const uint32_t target = chain->height() + 1;
      auto r = exchange::shield(*w, id, std::nullopt);
      if (refused_for_fork(r, id)) return false;
      const auto& sends = w->data().exchange.sends;
      const auto it = sends.find(id);
      if (!r) log_ << " (" << outcome(r) << ")";
      if (it == sends.end()) return false;
      Made m{.id = id, .txid = it->second.txid, .expiry = it->second.expiry_height, .window = below_window(target)};
      m.shield = true;
      for (const auto& p : w->data().pending)
        if (p.txid == m.txid) m.inputs = p.inputs;
      log_ << " " << id << " " << m.txid.substr(0, 12) << " expiry " << m.expiry;
      made_.push_back(std::move(m));
      return true;
    }
    auto notes = w->spendable_sapling_notes();
    if (notes.empty()) return false;
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
    uint64_t amount = 0;
    if (kind == 2) {
      // With change: a small payment from the largest note.
      if (notes[0].value < small + 20'000) return false;
      amount = small;
    } else {
      // Without change: exactly the largest `count` notes, less the fee.
      const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(notes.size()));
      uint64_t total = 0;
      for (uint32_t i = 0; i < n; ++i) total += notes[i].value;
      const uint64_t fee = 5'000 * std::max<uint64_t>(2, n);
      if (total < fee + 1'000) return false;
      amount = total - fee;
    }
    const uint32_t target = chain->height() + 1;
    const std::string to = address::encode_sapling(kNet, foreign_sapling);
    auto r = withdraw(id, {{to, amount, std::nullopt}});
    if (refused_for_fork(r, id)) return false;
    const auto& sends = w->data().exchange.sends;
    const auto it = sends.find(id);
    if (!r) log_ << " (" << outcome(r) << ")";
    if (it == sends.end()) return false;
    Made m{.id = id, .txid = it->second.txid, .expiry = it->second.expiry_height, .window = below_window(target)};
    for (const auto& p : w->data().pending) {
      if (p.txid != m.txid) continue;
      m.nullifiers = p.nullifiers;
      m.inputs = p.inputs;
      m.change = p.shielded_change + p.orchard_change != 0;
    }
    for (const auto& nf : m.nullifiers)
      for (const auto& n : w->data().sapling->tip->notes)
        if (n.nullifier == nf) m.notes.push_back({n.txid, n.height, chain->block_hash(n.height)});
    log_ << " " << id << " " << m.txid.substr(0, 12) << " amount " << amount << (m.change ? " with change" : " no change")
         << " expiry " << m.expiry << " notes at";
    for (const auto& n : m.notes) log_ << " " << n.height;
    EXPECT_EQ(m.notes.size(), m.nullifiers.size());
    made_.push_back(std::move(m));
    return true;
  }

  // Replaces the blocks above `fork` with one to three more than it drops,
  // or (`shorter`) with fewer.
  void reorganise(uint32_t fork, bool drop, bool shorter = false) {
    const uint32_t k = chain->height() - fork;
    const uint32_t n = shorter && k > 1 ? pick(1, k - 1) : k + pick(0, 2);
    log_ << " from block " << fork << ", " << k << " blocks into " << n << (drop ? ", dropping the mempool" : "");
    std::vector<CoinbaseSpec> branch(n, CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !drop});
    // A node that does not see the reorganisation stays on the branch it
    // replaces.
    other_ = chain->copy();
    chain->reorg(k, branch);
    stale_ = true;
  }

  // The wallet's node is replaced by the other one: a node left on the
  // branch the last reorganisation abandoned, or the node the wallet left,
  // each as far as it mined since.
  void switch_node() {
    std::swap(chain, other_);
    node.set_backend(chain);
    uint32_t shared = std::min(chain->height(), other_->height());
    while (shared > 0 && chain->block_hash(shared) != other_->block_hash(shared)) --shared;
    log_ << " to the other node, at " << chain->height() << ", sharing the blocks up to " << shared;
    stale_ = true;
  }

  enum class Reset { Server, FailedSync, Full };

  struct ResetOutcome {
    bool taken = false;
    bool synced = false;
    // Refused: the block it names for a payment, or for a deeper
    // reorganisation that stands.
    std::optional<Refusal> refused;
    std::optional<uint32_t> fork_block;
    // Refused because it would start above the node's next block.
    bool early = false;
    // Refused while the block a deeper reorganisation shares is unknown.
    bool unknown = false;
  };

  // Resets the scan (`from`: the block given, none for the birthday). The
  // server's rescan without a block is the server's own method. A rescan is
  // refused as starting above the node's next block only where the block it
  // would start at lies there (given a block, that block; without one, a
  // block no higher than the birthday's window), never for the birthday
  // alone. The node answers every block hash from here on: a rescan's first
  // round asks the block below its start.
  ResetOutcome reset(std::optional<uint32_t> from, Reset way) {
    // A band within the window below the tip stays where the rescan starts
    // below it: given a block no higher than the window above the band, or
    // without one while a deeper reorganisation names a block below it.
    const bool keep = high_band() && (from ? uint64_t{*from} <= uint64_t{band_lo_} + kDepth : fork().has_value());
    if (!keep) lift_band("a rescan");
    followed_.reset();
    util::Status done;
    ResetOutcome out;
    const uint32_t tip = chain->height();
    const bool early = from ? *from > tip + 1 : scan_from() > tip + 1 || below_window(birthday()) > tip + 1;
    // The new scan knows the wallet's payments by id from its start.
    const uint64_t generation = w->scan_generation();
    const auto restarted = [&] {
      if (w->scan_generation() != generation) blind_ = 0;
    };
    switch (way) {
      case Reset::Server: {
        if (!from) {
          auto r = served("rescan");
          if (!r) done = util::fail(std::get_if<util::WalletError>(&r.error())
                                        ? *std::get_if<util::WalletError>(&r.error())
                                        : util::WalletError::internal(served_error(r.error())));
          break;
        }
        auto r = w->reset_scan(from, testsupport::kNodeFarAhead);
        if (!r) done = util::fail(r.error());
        break;
      }
      case Reset::FailedSync: {
        node.set_error("getblockchaininfo", -28, "Loading block index\u2026");
        auto r = w->rescan(from, kLongBudget);
        node.clear_scripts();
        EXPECT_FALSE(r);
        if (!r) done = util::fail(r.error());
        break;
      }
      case Reset::Full: {
        const uint32_t lo = band_lo_, hi = band_;
        // The new scan knows the wallet's payments from its start by the
        // time its sync is judged.
        auto r = scripted(
            [&] {
              auto synced = w->rescan(from, kLongBudget);
              restarted();
              return synced;
            },
            true);
        if (band_ != 0 && band_syncs_ <= 0) lift_band("its syncs are spent");
        if (!r && r.error().kind == util::ErrorKind::Refused) {
          done = util::fail(r.error());
          break;
        }
        const bool refused_band = band_refused(r, lo, hi, false);
        out.taken = true;
        restarted();
        log_ << " taken, scan from " << scan_from();
        out.synced = took(r, refused_band, early, false);
        return out;
      }
    }
    if (done || done.error().kind != util::ErrorKind::Refused) {
      out.taken = true;
      restarted();
      note_read();
      observe_fork();
    }
    if (done) {
      log_ << " taken, scan from " << scan_from();
      return out;
    }
    const auto& e = done.error();
    if (e.kind != util::ErrorKind::Refused) {
      log_ << " taken, scan from " << scan_from() << ", its sync failed: " << e.message();
      EXPECT_TRUE(way == Reset::FailedSync) << e.message();
      return out;
    }
    const std::string text = e.message();
    static const std::regex fork_re(
        R"(the node's chain parted from the wallet's above block (\d+), deeper than the wallet follows; rescan from block (\d+) or lower)");
    static const std::regex floor_re(R"(seen only by a scan from block (\d+))");
    static const std::regex txid_re(R"(payment ([0-9a-f]{64}))");
    static const std::regex start_re(
        R"(the scan would start at block (\d+), above the node's next block \(the node is at block (\d+)\))");
    static const std::regex given_re(R"(cannot rescan from block (\d+): the node is at block (\d+), and a rescan starts at or below its next block)");
    std::smatch f, t;
    if (std::regex_search(text, f, fork_unknown_re())) {
      log_ << " refused: the shared block is unknown";
      EXPECT_TRUE(fork() && !fork()->shared_known()) << text;
      out.unknown = true;
      return out;
    }
    if (std::regex_search(text, f, fork_re)) {
      out.fork_block = static_cast<uint32_t>(std::stoul(f[2].str()));
      const uint32_t shared = static_cast<uint32_t>(std::stoul(f[1].str()));
      log_ << " refused, names block " << *out.fork_block << " for the deeper reorganisation";
      EXPECT_TRUE(fork() && fork()->last_shared == shared) << text;
      EXPECT_LE(*out.fork_block, shared + 1) << text;
      EXPECT_TRUE(from && *from > shared + 1) << "a rescan from at or below the block above L refused: " << text;
      return out;
    }
    if (std::regex_search(text, f, start_re)) {
      const uint32_t at = static_cast<uint32_t>(std::stoul(f[1].str()));
      const uint32_t node_at = static_cast<uint32_t>(std::stoul(f[2].str()));
      log_ << " refused: it would start at block " << at << ", above the node's next block";
      EXPECT_FALSE(from) << text;
      EXPECT_EQ(node_at, tip) << text;
      EXPECT_GT(at, node_at + 1) << text;
      EXPECT_LE(at, below_window(birthday())) << "the start named lies above the birthday's window: " << text;
      EXPECT_TRUE(early) << "refused for the birthday, though the birthday's window lies at or below the node's next block: "
                         << text;
      out.early = true;
      return out;
    }
    if (std::regex_search(text, f, given_re)) {
      log_ << " refused: it would start above the node's next block";
      EXPECT_TRUE(from && *from == std::stoul(f[1].str()) && *from > tip + 1) << text;
      out.early = true;
      return out;
    }
    if (!std::regex_search(text, f, floor_re) || !std::regex_search(text, t, txid_re)) {
      ADD_FAILURE() << "refusal without a block or payment: " << text;
      return out;
    }
    out.refused = Refusal{static_cast<uint32_t>(std::stoul(f[1].str())), t[1].str()};
    log_ << " refused, names block " << out.refused->floor << " for " << out.refused->txid.substr(0, 12);
    return out;
  }

  // The records and the scan state as a version wrote them that kept no
  // bounds and did not know the wallet's payments by id: the scan started
  // at its birthday, and has run blind to ids up to its tip. A given-up
  // mark loses its window.
  void write_as_unbounded() {
    lose_windows(false);
    take_floors_out();
    for (auto& p : w->data().pending) p.window_from = p.lowest_note = 0;
    for (auto& [id, s] : w->data().exchange.sends) s.window_from = s.lowest_note = 0;
    auto& s = *w->data().sapling;
    s.birthday = s.first_block();
    s.start = s.lookup_from = s.high_tip = 0;
    for (auto& m : made_) m.older = true;
    blind_ = has_tip() ? scanned() + 1 : 0;
  }

  // The payments given up whose mark an earlier release's writer leaves
  // without its window (and, `finals`, without a final block beside it):
  // they read "pending" until a scan judges them again.
  void lose_windows(bool finals) {
    for (auto& m : made_) {
      const auto it = w->data().exchange.sends.find(m.id);
      if (it == w->data().exchange.sends.end() || !it->second.expired) continue;
      if (it->second.final_height != 0 && !finals) continue;
      if (!m.unjudged) log_ << " (" << m.id << "'s given-up mark loses its window)";
      m.unjudged = true;
    }
  }

  // Earlier releases write what they knew; a verdict this version
  // unsettled (and its alarm) they never held.
  bool no_unsettled_verdict() const {
    const auto& sends = w->data().exchange.sends;
    return std::none_of(sends.begin(), sends.end(), [](const auto& kv) { return kv.second.withdrawn_height != 0; });
  }

  // The file as the release before the previous one writes it: no windows,
  // no spent coins, no final block and no raw transaction of a final
  // payment, no chain watch; its scan has known ids only from above its tip
  // when this version opens it.
  void write_as_older_release() {
    const uint32_t tip = scanned();
    const bool forks = fork() || !w->data().chain.past_forks.empty();
    lose_windows(true);
    w->data() = testsupport::as_older_release(w->data());
    for (auto& m : made_) m.older = true;
    blind_ = tip != 0 ? tip + 1 : 0;
    // Its top is the scan's tip; its kept blocks are those of the scan
    // state until its first round fills them.
    top_ = tip;
    sparse_ = true;
    // That release kept no forks: a cursor taken before one is its own,
    // and an exchange that kept one starts its book again.
    cursors_.clear();
    if (forks && book_.cursor) {
      log_ << " (the exchange starts its book again)";
      book_ = Book{};
    }
    alarmed_.clear();
    fork_seen_.reset();
    past_seen_.clear();
  }

  // The file as the previous release writes it: the chain watch without its
  // top, the cleared forks as one range in the one field it keeps for a
  // fork, withdrawals without the alarm of an unsettled verdict. It cannot
  // write a file while a deeper reorganisation stands (false).
  bool write_as_previous_release() {
    auto written = testsupport::as_previous_release(w->data());
    if (!written) return false;
    w->data() = std::move(*written);
    alarmed_.clear();
    return true;
  }

  // An older release also marked a withdrawal given up that is final on
  // the chain: beside its final block (`finals`), or, where its record
  // holds none, an older version's mark without a window.
  void damage(bool finals) {
    const auto chain_now = on_chain();
    std::vector<Made*> among;
    for (auto& m : made_) {
      const auto at = chain_now.find(m.txid);
      const auto rec = w->data().exchange.sends.find(m.id);
      if (m.flagged || at == chain_now.end() || rec == w->data().exchange.sends.end()) continue;
      if (finals ? rec->second.final_height != at->second : at->second + kDepth > chain->height()) continue;
      among.push_back(&m);
    }
    if (among.empty()) return;
    Made* m = among[pick(0, static_cast<uint32_t>(among.size() - 1))];
    auto& rec = w->data().exchange.sends.at(m->id);
    rec.expired = true;
    m->flagged = true;
    m->read_mined = false;
    if (rec.final_height != 0) {
      // Opened, it keeps the final block and says so at its next round.
      untold_flags_.insert(m->txid);
    } else {
      m->unjudged = true;
    }
    log_ << " " << m->id << (rec.final_height != 0 ? " final at " + std::to_string(rec.final_height) : std::string())
         << " also marked given up";
  }

  // Plain; as a version without bounds wrote it (damaged: a final
  // withdrawal marked given up too); as the release before the previous one
  // writes it; as the previous release writes it (damaged: by an older
  // release before).
  enum class Reopen { Plain, Unbounded, UnboundedDamaged, OlderRelease, PreviousRelease, PreviousDamaged };

  static const char* reopen_name(Reopen how) {
    switch (how) {
      case Reopen::Plain: return "";
      case Reopen::Unbounded: return " as a version without bounds wrote it";
      case Reopen::UnboundedDamaged: return " as a version without bounds wrote it, damaged";
      case Reopen::OlderRelease: return " as the release before the previous one wrote it";
      case Reopen::PreviousRelease: return " as the previous release wrote it";
      case Reopen::PreviousDamaged: return " damaged by an older release, as the previous release wrote it";
    }
    return "";
  }

  // Closes the wallet and opens its file again, first rewritten as `how`
  // says. The previous release's writer is not asked while a deeper
  // reorganisation stands, nor an earlier release's with an unsettled
  // verdict.
  void reopen(Reopen how) {
    // An alarm raised when the file was opened stays in it until a sync
    // tells it, whatever opens the file meanwhile; an earlier release (or a
    // version without bounds) writing the file knows nothing of it.
    if (how != Reopen::Plain) untold_flags_.clear();
    // What the last sync gave up its command said before the file closed.
    for (const auto& u : w->take_unmade_payments()) ++told_[u.txid];
    if (how == Reopen::Unbounded || how == Reopen::UnboundedDamaged) {
      write_as_unbounded();
      if (how == Reopen::UnboundedDamaged) damage(false);
    }
    if (how == Reopen::OlderRelease) write_as_older_release();
    if (how == Reopen::PreviousRelease || how == Reopen::PreviousDamaged) {
      if (how == Reopen::PreviousDamaged) damage(true);
      ASSERT_TRUE(write_as_previous_release()) << "the previous release's writer refused a file without a fork";
    }
    if (how != Reopen::Plain) {
      ASSERT_TRUE(w->save());
    }
    const bool had_tip = has_tip();
    w.reset();
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
    w->set_auto_sync(false);
    // Opened with its scan started again: nothing was scanned blind.
    if (had_tip && !has_tip()) blind_ = 0;
    log_ << ", scan from " << scan_from() << (has_tip() ? " to " + std::to_string(scanned()) : std::string());
    if (how == Reopen::PreviousRelease || how == Reopen::PreviousDamaged) {
      // It kept no top: the wallet's is the highest of its kept blocks and
      // its scan's; its cleared forks came back as one range.
      top_ = chainsync::wallet_top(w->data().chain, w->data().sapling ? &*w->data().sapling : nullptr);
      past_seen_ = w->data().chain.past_forks;
      log_ << ", top " << top_;
    }
    observe_fork();
  }

  // A reset as a version without bounds made it, from a block above the
  // notes a withdrawal spends; that version's scan runs on past the
  // withdrawal's block, not knowing it, and the file is opened again as
  // that version left it.
  bool earlier_reset() {
    auto lowest_note = [](const Made& m) {
      uint32_t low = m.notes.front().height;
      for (const auto& n : m.notes) low = std::min(low, n.height);
      return low;
    };
    // Mostly one without change (that version's scan saw one with change
    // by its change) whose notes lie below its window, reset between the
    // two.
    std::vector<const Made*> with_notes, far;
    for (const auto& m : made_) {
      if (m.notes.empty() || lowest_note(m) >= chain->height()) continue;
      with_notes.push_back(&m);
      if (lowest_note(m) < m.window && !m.change) far.push_back(&m);
    }
    if (with_notes.empty() || fork() || deep_) return false;
    const bool between = !far.empty() && pick(0, 4) != 0;
    const auto& among = between ? far : with_notes;
    const Made& m = *among[pick(0, static_cast<uint32_t>(among.size() - 1))];
    const uint32_t note = lowest_note(m);
    const uint32_t from = between ? pick(note + 1, m.window) : pick(note + 1, note + 25);
    // Its scan runs on past the window of its first block, so that this
    // version does not start it again lower when it opens the file.
    if (chain->height() < from + kDepth) mine(from + kDepth - chain->height(), false);
    log_ << " above " << m.id << "'s note at " << note << ", from " << from;
    // Its first round asks the block below its start.
    lift_band("a reset");
    // Its start follows no deeper reorganisation's text: a cursor one took
    // away may rewind below it again.
    followed_.reset();
    auto& data = w->data();
    const auto pending = std::exchange(data.pending, {});
    const auto sends = std::exchange(data.exchange.sends, {});
    records::SaplingState fresh;
    fresh.birthday = from;
    fresh.next_diversifier = data.sapling->next_diversifier;
    fresh.current_diversifier = data.sapling->current_diversifier;
    *data.sapling = std::move(fresh);
    data.transparent = records::TransparentState{};
    const bool ran = sync();
    // That version let a payment go once its scan showed it final.
    data.pending = pending;
    std::erase_if(data.pending, [&](const records::PendingTx& p) { return wallet::final_height(data, p.txid).has_value(); });
    data.exchange.sends = sends;
    if (!ran) return false;
    log_ << ", scanned to " << scanned() << "; reopen";
    reopen(Reopen::Unbounded);
    return true;
  }

  // What the wallet holds of `m`: its record and its pending one.
  std::string record_text(const Made& m) const {
    std::ostringstream out;
    const auto& sends = w->data().exchange.sends;
    if (const auto it = sends.find(m.id); it != sends.end()) {
      const auto& r = it->second;
      out << "record: expired " << r.expired << ", final at " << r.final_height << ", unsettled from "
          << r.withdrawn_height << ", window from " << r.window_from << ", alarm " << r.mined_after_expired;
    } else {
      out << "no record";
    }
    const auto& pending = w->data().pending;
    const auto p = std::find_if(pending.begin(), pending.end(), [&](const auto& x) { return x.txid == m.txid; });
    if (p != pending.end()) out << "; pending, window from " << p->window_from;
    const auto& sapling = w->data().sapling;
    if (sapling) out << "; ids known from " << sapling->lookup_from;
    return out.str();
  }

  // ---- What must hold after every step ----

  // The scan sees the withdrawal mined wherever a chain the node may still
  // move to mines it: it starts at or below the withdrawal's window and
  // has known ids over the window, or (records of an older version) it
  // holds every note the withdrawal spends, as they were when it was signed.
  bool covered(const Made& m, uint32_t from, uint32_t scan) const {
    if (from <= m.window && (!m.older || m.window >= blind_)) return true;
    // A shield spends no note: only a scan that knows it by id covers it.
    if (!m.older || m.notes.empty()) return false;
    return std::all_of(m.notes.begin(), m.notes.end(), [&](const SpentNote& n) {
      return n.height >= from && n.height <= scan && chain->block_hash(n.height) == n.block;
    });
  }

  // A final verdict a scan unsettled: the operator was told when it
  // happened, and the alarm stays.
  void note_alarms() {
    for (const auto& m : made_) {
      const auto it = w->data().exchange.sends.find(m.id);
      if (it == w->data().exchange.sends.end()) continue;
      const records::SendRecord& rec = it->second;
      const bool unsettled = rec.withdrawn_height != 0;
      if (unsettled && !unsettled_.contains(m.txid)) {
        log_ << " (" << m.id << " unsettled from block " << rec.withdrawn_height << ")";
        ++alarms_[m.txid];
        EXPECT_NE(notices_.find(m.txid), std::string::npos)
            << m.id << ": the operator was not told that its verdict at block " << rec.withdrawn_height
            << " was unsettled";
      } else if (!unsettled && rec.verdict_withdrawn && !alarmed_.contains(m.txid)) {
        // Unsettled and settled again within one sync.
        ++alarms_[m.txid];
      }
      if (unsettled) {
        unsettled_.insert(m.txid);
        EXPECT_TRUE(rec.verdict_withdrawn) << m.id << ": an unsettled verdict without the operator's alarm";
      } else {
        unsettled_.erase(m.txid);
      }
      if (rec.verdict_withdrawn) alarmed_.insert(m.txid);
      EXPECT_TRUE(rec.verdict_withdrawn || !alarmed_.contains(m.txid)) << m.id << ": the alarm of an unsettled verdict went";
    }
    notices_.clear();
  }

  // While a deeper reorganisation stands every answer about money is
  // refused, naming it.
  void check_refusals() {
    const records::DeepFork f = *fork();
    const auto refusal = w->fork_refusal();
    ASSERT_TRUE(refusal.has_value()) << "a deeper reorganisation stands and money answers are not refused";
    EXPECT_EQ(refusal->kind, util::ErrorKind::NotSynced);
    const std::string text = refusal->message();
    EXPECT_NE(text.find("below height " + std::to_string(f.top_height) +
                        (f.shared_known()
                             ? "; the node's chain keeps the wallet's blocks up to block " + std::to_string(f.last_shared)
                             : "; the node does not answer getblockhash for block " + std::to_string(f.unanswered))),
              std::string::npos)
        << text;
    auto listing = listed(std::nullopt, 1, 1000);
    EXPECT_FALSE(listing) << "a deposit listing answered while a deeper reorganisation stands";
    // Nothing is paid: a withdrawal and a shield are refused before
    // anything is built.
    const std::string id = "x-" + std::to_string(++refused_ids_);
    const std::vector<PaymentRequest> one = {{address::encode_sapling(kNet, foreign_sapling), 1'000, std::nullopt}};
    auto paid = exchange::withdraw(*w, id, one);
    EXPECT_FALSE(paid) << "a withdrawal made while a deeper reorganisation stands";
    if (!paid) {
      EXPECT_EQ(paid.error().kind, util::ErrorKind::NotSynced) << paid.error().message();
    }
    auto shielded = exchange::shield(*w, id, std::nullopt);
    EXPECT_FALSE(shielded) << "a shield made while a deeper reorganisation stands";
    if (!shielded) {
      EXPECT_EQ(shielded.error().kind, util::ErrorKind::NotSynced) << shielded.error().message();
    }
    EXPECT_FALSE(w->data().exchange.sends.contains(id));
    if (!cursors_.empty()) {
      auto from_cursor = listed(cursors_.back().text, 1, 1000);
      EXPECT_FALSE(from_cursor) << "a deposit listing from a cursor answered while a deeper reorganisation stands";
      if (!from_cursor) {
        EXPECT_EQ(from_cursor.error().kind, util::ErrorKind::NotSynced) << from_cursor.error().message();
      }
    }
  }

  // No coin is locked but by a payment not settled: one pending, or
  // reading "mined" and not yet final.
  void check_locks(const std::map<std::string, exchange::WithdrawalStatus>& status) {
    const auto holder = [&](std::vector<std::string> Made::*coins, const std::string& coin) -> const Made* {
      for (const auto& m : made_)
        if (std::find((m.*coins).begin(), (m.*coins).end(), coin) != (m.*coins).end()) return &m;
      return nullptr;
    };
    const auto unsettled = [&](const Made& m, const std::string& what) {
      const auto it = status.find(m.txid);
      if (it == status.end()) return;
      const auto& s = it->second;
      EXPECT_FALSE(s.final || s.status == "expired")
          << m.id << " reads " << s.status << (s.final ? ", final," : "") << " and locks " << what;
    };
    for (const auto& nf : wallet::locked_nullifiers(w->data())) {
      const Made* m = holder(&Made::nullifiers, nf);
      EXPECT_TRUE(m) << "a note locked by no payment: " << nf;
      if (m) unsettled(*m, "a note");
    }
    for (const auto& o : wallet::locked_outpoints(w->data())) {
      const Made* m = holder(&Made::inputs, o);
      EXPECT_TRUE(m) << "a coin locked by no payment: " << o;
      if (m) unsettled(*m, "a coin " + o);
    }
  }

  // getinfo, from the server in this process: never caught up while a
  // deeper reorganisation stands, which it names as the wallet holds it
  // (no shared block nor rescan while L is unknown).
  server::Json check_getinfo() {
    auto r = served("getinfo");
    if (!r) {
      ADD_FAILURE() << "getinfo: " << served_error(r.error());
      return server::Json::object();
    }
    const server::Json& info = *r;
    const server::Json& d = info["deep_reorganisation"];
    if (const auto& f = fork()) {
      EXPECT_EQ(info["caught_up"], false) << "getinfo reads caught up while a deeper reorganisation stands";
      EXPECT_EQ(d["top"], f->top_height) << d.dump();
      if (f->shared_known()) {
        EXPECT_EQ(d["last_shared"], f->last_shared) << d.dump();
        EXPECT_TRUE(d["rescan_from"].is_number() && d["rescan_from"].get<uint32_t>() <= f->last_shared + 1)
            << d.dump();
      } else {
        EXPECT_TRUE(d["last_shared"].is_null() && d["rescan_from"].is_null()) << d.dump();
        EXPECT_EQ(d["unanswered"], f->unanswered) << d.dump();
      }
    } else {
      EXPECT_TRUE(d.is_null()) << d.dump();
    }
    return info;
  }

  void check(bool synced) {
    for (const auto& u : w->take_unmade_payments()) ++told_[u.txid];
    observe_fork();
    note_alarms();
    const server::Json info = check_getinfo();
    if (fork()) check_refusals();
    // Answers about money, none while a deeper reorganisation stands.
    const bool answers = !fork().has_value();
    const auto chain_now = on_chain();
    const uint32_t tip = chain->height();
    const uint32_t scan = scanned();
    const uint32_t from = scan_from();
    const auto spendable = w->spendable_sapling_notes();
    auto is_spendable = [&](const std::string& nf) {
      return std::any_of(spendable.begin(), spendable.end(), [&](const auto& x) { return x.nullifier == nf; });
    };
    std::map<std::string, exchange::WithdrawalStatus> status;
    for (auto& m : made_) {
      SCOPED_TRACE(m.id + " " + m.txid);
      // Told once that it was not made, or once more after each alarm (a
      // verdict unsettled, or found mined after it was given up).
      EXPECT_LE(told_[m.txid], 1 + alarms_[m.txid]) << "told more than once that it was not made";
      const auto at = chain_now.find(m.txid);
      // Mined where the scan passed (an older version's records may leave
      // its block below the scan's start).
      const bool mined_seen = at != chain_now.end() && synced && at->second >= from && at->second <= scan;
      // Until it is given up, or once the scan shows it mined, the notes
      // it spends are not spendable.
      if (told_[m.txid] == 0 || mined_seen) {
        for (const auto& nf : m.nullifiers) EXPECT_FALSE(is_spendable(nf)) << "a note it spends is spendable";
      }
      if (!answers) continue;
      const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, m.txid);
      status.emplace(m.txid, s);
      const auto rec = w->data().exchange.sends.find(m.id);
      // A final verdict a scan unsettled reads "pending" (or "mined" at
      // another block), not final: the exchange pays nothing again while
      // it does, and the notes it spends stay locked (above).
      if (rec != w->data().exchange.sends.end() && rec->second.withdrawn_height != 0) {
        EXPECT_TRUE(s.status == "pending" || s.status == "mined")
            << "a verdict unsettled from block " << rec->second.withdrawn_height << " reads " << s.status;
        EXPECT_FALSE(s.final) << "a verdict unsettled from block " << rec->second.withdrawn_height << " reads final";
      }
      // Read "mined" or final once a round read the node's chain since it
      // last changed: it is on that chain, at the block named.
      if ((s.status == "mined" || s.final) && !stale_) {
        EXPECT_TRUE(at != chain_now.end() && s.height == at->second)
            << "reads " << (s.final ? "final" : "mined") << " at block " << s.height.value_or(0) << "; on the chain "
            << (at == chain_now.end() ? std::string("nowhere") : "at block " + std::to_string(at->second));
      }
      // A mark an older release left beside its final block, or one without
      // its window: it reads "mined" again with the alarm of a payment
      // found mined after it was given up, kept in its record.
      if (s.status == "mined" && m.flagged && !m.read_mined && rec != w->data().exchange.sends.end()) {
        EXPECT_TRUE(rec->second.mined_after_expired) << "marked given up by an older release, read mined, no alarm";
      }
      // A given-up mark without its window reads "pending", held for the
      // rescan that judges it, until a scan that knows it from its window
      // on has judged it again: "expired" again, or "mined".
      if (m.unjudged && (s.status == "expired" || s.status == "mined")) {
        log_ << " (" << m.id << " judged again: " << s.status << ")";
        m.unjudged = false;
      }
      // A final verdict a scan unsettled, its pending record long gone, is
      // judged as such a mark is: only by a scan that knows the wallet's
      // payments from its window on (the notes it spent tell nothing
      // without that record), held for a rescan until then.
      const bool unsettled_alone =
          rec != w->data().exchange.sends.end() && rec->second.withdrawn_height != 0 &&
          std::none_of(w->data().pending.begin(), w->data().pending.end(), [&](const auto& p) { return p.txid == m.txid; });
      if (m.unjudged) {
        EXPECT_EQ(s.status, "pending") << "a given-up mark without its window";
      }
      if (m.unjudged || unsettled_alone) {
        const auto& h = w->data().transparent;
        const uint32_t safe = std::min(scan, h.height);
        if (s.status == "pending" && uint64_t{safe} >= uint64_t{m.expiry} + kDepth && !covers(m.window)) {
          const auto& held = info["held_payments"];
          const bool listed = held.is_array() && std::any_of(held.begin(), held.end(), [&](const server::Json& e) {
                                return e["txid"] == m.txid && e["rescan_from"].is_number() &&
                                       e["rescan_from"].get<uint32_t>() <= m.window;
                              });
          EXPECT_TRUE(listed) << (m.unjudged ? "a given-up mark without its window" : "an unsettled verdict")
                              << ", past its expiry, is not held for a rescan from " << m.window << ": "
                              << held.dump();
        }
      }
      if (s.status == "mined") {
        // Found mined after the user was told it was not made: the
        // operator hears that the exchange may have paid it twice.
        if (told_[m.txid] > told_when_mined_[m.txid]) {
          if (!m.flagged && rec != w->data().exchange.sends.end()) {
            EXPECT_TRUE(rec->second.mined_after_expired) << "mined after the user was told it was not made, no alarm";
          }
          ++alarms_[m.txid];
          told_when_mined_[m.txid] = told_[m.txid];
        }
        m.read_mined = true;
      }
      // "Expired" only once no chain inside the promise can mine it.
      if (s.status == "expired" && !m.read_expired) {
        EXPECT_GE(uint64_t{tip}, uint64_t{m.expiry} + kDepth) << "reads expired while the chain can still mine it";
      }
      m.read_expired = s.status == "expired";
      if (at != chain_now.end()) {
        // Mined on the node's chain: never given up, never expired, also
        // when an older release marked it given up.
        if (!stale_) {
          EXPECT_NE(s.status, "expired") << "mined at block " << at->second << " of the chain";
          EXPECT_NE(s.status, "rejected") << "mined at block " << at->second << " of the chain";
        }
        // Seen mined once a scan that knows it has passed its block (an
        // older version's scan ran past blocks blind to it), final once it
        // passed the window above it.
        if (mined_seen && (at->second >= blind_ || s.final)) {
          EXPECT_EQ(s.status, "mined") << "mined at block " << at->second << ", scanned from " << from << " to "
                                       << scan;
          EXPECT_EQ(s.height, at->second);
          if (at->second >= blind_ && uint64_t{at->second} + kDepth <= scan) {
            EXPECT_TRUE(s.final) << "mined at block " << at->second << ", scanned to " << scan << ", not final";
          }
        }
        continue;
      }
      // Not on the chain, and no chain the node may still move to can
      // mine it. Covered by the scan, it is given up: "expired", the user
      // told, its notes spendable again.
      // A mark without its window, and an unsettled verdict without its
      // pending record, are judged only by a scan that knows the wallet's
      // payments from its window on.
      if (!synced || uint64_t{tip} < uint64_t{m.expiry} + kDepth || uint64_t{scan} < uint64_t{m.expiry} + kDepth ||
          !(m.unjudged || unsettled_alone ? covers(m.window) : covered(m, from, scan)))
        continue;
      EXPECT_EQ(s.status, "expired") << "unmined, expiry " << m.expiry << ", window from " << m.window
                                     << ", chain at " << tip << ", scan from " << from << " to " << scan << "; "
                                     << record_text(m);
      EXPECT_GE(told_[m.txid], 1) << "unmined past its expiry: the user is told";
      EXPECT_TRUE(std::none_of(w->data().pending.begin(), w->data().pending.end(),
                               [&](const auto& p) { return p.txid == m.txid; }))
          << "its pending record still locks its notes";
      for (const auto& nf : m.nullifiers) {
        for (const auto& n : w->data().sapling->tip->notes) {
          if (n.nullifier != nf || n.spent_in) continue;
          EXPECT_TRUE(is_spendable(nf)) << "its note of " << n.value << " at block " << n.height << " stays locked";
        }
      }
    }
    if (answers) check_locks(status);
    if (!synced || !has_tip()) return;
    // Every deposit at or above the scan's start is in view, once; nothing
    // the chain does not hold there is.
    const auto& notes = w->data().sapling->tip->notes;
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end() || at->second < from || at->second > scan) continue;
      std::vector<uint64_t> held, paid = d.values;
      for (const auto& n : notes)
        if (n.txid == d.txid && !n.internal) held.push_back(n.value);
      std::sort(held.begin(), held.end());
      std::sort(paid.begin(), paid.end());
      EXPECT_EQ(held, paid) << "deposit " << d.txid << " at block " << at->second << ", scan from " << from;
    }
    for (const auto& n : notes) {
      const auto at = chain_now.find(n.txid);
      EXPECT_TRUE(at != chain_now.end() && at->second == n.height)
          << "a note of " << n.value << " from " << n.txid << " at block " << n.height << " the chain does not hold";
    }
    if (answers) check_listing(chain_now, from, scan);
    if (answers && !failed() && scan_on_node()) {
      OwnDraws own(*this, node_rng_);
      if (chance(kRefusedListings)) listing_refused();
    }
    if (answers && !failed() && scan_on_node()) exchange_check();
    if (!relist_.empty() && !failed() && ++relisting_ <= 2) relist();
    relisting_ = 0;
    relist_.clear();
  }

  // ---- The listings ----

  // A deposit listing the walk makes, judged whatever it answers. A cursor
  // the scan does not reach is refused, naming its block, the scan's start
  // and the rescan after which it answers; one it reaches is not. A page
  // from a cursor leaves out no deposit of the node's chain between that
  // cursor and the one it hands out, and no cursor it hands out (nor a
  // rewind) is one the scan does not reach.
  util::Result<exchange::DepositPage> listed(std::optional<std::string_view> cursor, uint32_t minconf, uint64_t limit) {
    const uint32_t start = listing_from();
    auto r = exchange::list_deposits(*w, cursor, minconf, limit);
    std::optional<exchange::DepositCursor> at;
    if (cursor && !cursor->empty()) {
      auto parsed = exchange::DepositCursor::parse(*cursor);
      EXPECT_TRUE(parsed) << *cursor;
      if (parsed) at = std::move(*parsed);
    }
    const std::string from_text = at ? "the cursor " + std::string(*cursor) : std::string("the first row");
    if (!r) {
      const std::string text = r.error().message();
      std::smatch m;
      if (!std::regex_search(text, m, unreached_re())) return r;
      EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced) << text;
      EXPECT_TRUE(at && !reached(start, *at)) << "a listing from " << from_text << ", which a scan from block "
                                              << start << " reaches, is refused: " << text;
      if (!at) return r;
      // The block of the cursor stands: a replaced one takes the
      // reorganisation's way first.
      EXPECT_TRUE(at->height <= chain->height() &&
                  util::ascii_lower(chain->block_hash(at->height)) == util::ascii_lower(at->block_hash))
          << "refused as out of the scan's reach, and the node's chain replaced the cursor's block: " << text;
      EXPECT_EQ(std::stoul(m[1].str()), at->height) << text;
      EXPECT_EQ(std::stoul(m[2].str()), start) << text;
      EXPECT_EQ(std::stoul(m[3].str()), uint64_t{at->height} + 1) << text;
      return r;
    }
    if (at && !r->reorg) {
      EXPECT_TRUE(reached(start, *at)) << "a listing from " << from_text << ", which a scan from block " << start
                                       << " does not reach, answered " << r->deposits.size() << " rows";
    }
    const auto handed = [&](const std::string& text, const char* what) {
      const auto c = exchange::DepositCursor::parse(text);
      EXPECT_TRUE(c) << text;
      if (c) {
        EXPECT_TRUE(reached(start, *c)) << "a listing from " << from_text << " with minconf " << minconf
                                        << " hands out " << what << " " << text
                                        << " that a scan from block " << start << " does not reach";
      }
      return c;
    };
    if (r->reorg) handed(r->reorg->rewind_cursor, "the rewind");
    if (r->next_cursor && (!cursor || *r->next_cursor != *cursor)) {
      const auto next = handed(*r->next_cursor, "the cursor");
      if (at && next && !r->reorg) expect_none_left_out(*at, *next, r->deposits, "a page from " + from_text);
    }
    return r;
  }

  // Every deposit of the node's chain after `from` and at or before `to` is
  // in `rows` with every value it pays the wallet; one whose rows a cursor
  // splits, with some of them.
  void expect_none_left_out(const exchange::DepositCursor& from, const exchange::DepositCursor& to,
                            const std::vector<exchange::DepositRecord>& rows, const std::string& what) {
    const auto chain_now = on_chain();
    std::map<std::string, std::vector<uint64_t>> got;
    for (const auto& row : rows) got[row.txid].push_back(row.value);
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end()) continue;
      const int after = side_of(at->second, d.txid, from), upto = side_of(at->second, d.txid, to);
      if (after < 0 || upto > 0) continue;
      std::vector<uint64_t> listed = got[d.txid], paid = d.values;
      std::sort(listed.begin(), listed.end());
      std::sort(paid.begin(), paid.end());
      if (after > 0 && upto < 0) {
        EXPECT_EQ(listed, paid) << what << " to " << to.to_text() << " leaves out deposit " << d.txid << " at block "
                                << at->second << " (the scan from block " << listing_from() << ")";
      } else {
        EXPECT_TRUE(std::includes(paid.begin(), paid.end(), listed.begin(), listed.end()))
            << what << " lists values deposit " << d.txid << " does not pay";
      }
    }
  }

  // A listing from the first row whose horizon lies about the block before
  // the scan's start, or with minconf 40 (as right after a rescan): a
  // cursor it hands out the scan reaches (listed() judges it), and is
  // listed from at once; one whose horizon the scan reaches hands it out.
  void horizon_listing() {
    const uint32_t from = listing_from(), scan = scanned();
    // The minconf whose horizon is the block before the start.
    const uint32_t edge = uint64_t{scan} + 2 > from ? scan + 2 - from : 1;
    const uint32_t which = pick(0, 2);
    const uint32_t minconf = which == 0 ? edge : which == 1 ? edge + 1 : 40;
    const uint32_t horizon = uint64_t{minconf} > uint64_t{scan} + 1 ? 0 : scan + 1 - minconf;
    auto r = listed(std::nullopt, minconf, 1000);
    if (!r) {
      ADD_FAILURE() << "a listing from the first row with minconf " << minconf << ": " << r.error().message();
      return;
    }
    const bool reach = horizon != 0 && reached(from, exchange::DepositCursor{horizon, {}, std::nullopt});
    log_ << " (listed from the first row with minconf " << minconf << ", horizon " << horizon << ", scan from "
         << from << ": " << (r->next_cursor ? *r->next_cursor : std::string("no cursor")) << ")";
    if (!reach) {
      if (from > 1) ++counts_.withheld;
      EXPECT_TRUE(r->deposits.empty()) << r->deposits.size() << " rows up to block " << horizon
                                       << ", below the scan's start " << from;
    } else {
      EXPECT_TRUE(r->next_cursor) << "a listing whose horizon " << horizon << " a scan from block " << from
                                  << " reaches hands out no cursor";
    }
    if (!r->next_cursor) return;
    const auto again = listed(*r->next_cursor, minconf, 1000);
    EXPECT_TRUE(again) << "a listing from the cursor " << *r->next_cursor << " the wallet handed out: "
                       << again.error().message();
  }

  // ---- The exchange ----

  // What the exchange keeps: its cursor (none: it lists from the first
  // row), the rows it booked by id, the scan's start at its first listing
  // (lowered by a rewind below it; 0: none yet), and the block the last
  // refusal of its cursor named for the command line's rescan.
  struct Book {
    std::optional<std::string> cursor;
    std::map<std::string, exchange::DepositRecord> rows;
    uint32_t first = 0;
    std::optional<uint32_t> refused;
  };

  // How often the walk met what it adds about the exchange's cursor.
  struct ExchangeCounts {
    int above = 0, reaching = 0, refused = 0, followed = 0, again = 0, withheld = 0, kept_refused = 0;
  };

  // The exchange lists from the cursor it keeps until the listing has no
  // more (or, at times, after a page or two), each page of a size drawn,
  // and books every row: none listed twice. A reorganisation page takes
  // back what it booked above the rewind. Refused, it keeps its cursor and
  // its book; one refused for a rewind below the scan's start is rescanned
  // for as any kept cursor (relist). Listed to the end, its book holds
  // every deposit of the node's chain from its first listing up to its
  // cursor, as listed.
  void exchange_list() {
    const uint32_t kind = pick(0, 5);
    const uint32_t minconf =
        kind < 3 ? 1 : kind == 3 ? pick(2, 12) : kind == 4 ? exchange::kFinalConfirmations : 40;
    const uint64_t limit = chance(50) ? 1000 : pick(1, 3);
    exchange_run(minconf, limit, chance(65) ? 100 : pick(1, 2));
  }

  // The exchange's listing with the minconf, page size and number of pages
  // given.
  void exchange_run(uint32_t minconf, uint64_t limit, uint32_t pages) {
    const uint32_t from = listing_from();
    const bool fresh = !book_.cursor;
    std::optional<exchange::DepositCursor> run_from;
    if (book_.cursor) run_from = *exchange::DepositCursor::parse(*book_.cursor);
    std::vector<exchange::DepositRecord> run;
    bool whole = false;
    int rewinds = 0;
    log_ << " (the exchange lists from " << book_.cursor.value_or("the first row") << " with minconf " << minconf;
    for (uint32_t page = 0; page < pages && !failed();) {
      auto r = listed(book_.cursor, minconf, limit);
      if (!r) {
        const std::string text = r.error().message();
        std::smatch m;
        if (std::regex_search(text, m, unreached_re())) {
          book_.refused = static_cast<uint32_t>(std::stoul(m[3].str()));
          ++counts_.refused;
          log_ << ": refused, rescan --birthday " << *book_.refused << " or lower)";
        } else if (std::regex_search(text, m, relist_re())) {
          log_ << ": must start again from " << m[1].str() << ", below the scan's start)";
          relist_.push_back({*book_.cursor, static_cast<uint32_t>(std::stoul(m[1].str()))});
        } else {
          log_ << ")";
          ADD_FAILURE() << "the exchange's listing from " << book_.cursor.value_or("the first row") << ": " << text;
        }
        return;
      }
      if (r->reorg) {
        ++rewinds;
        EXPECT_EQ(rewinds, 1) << "the exchange's listing rewinds again";
        const auto rewind = exchange::DepositCursor::parse(r->reorg->rewind_cursor);
        if (rewinds > 1 || !rewind) break;
        std::erase_if(book_.rows, [&](const auto& kv) { return kv.second.height > rewind->height; });
        if (book_.first != 0) book_.first = std::min(book_.first, rewind->height + 1);
        book_.cursor = r->reorg->rewind_cursor;
        run_from = *rewind;
        run.clear();
        log_ << ", rewinds to " << rewind->height;
        continue;
      }
      ++page;
      if (r->catching_up) break;
      for (const auto& row : r->deposits) {
        EXPECT_FALSE(book_.rows.contains(row.id)) << "the exchange is handed deposit " << row.id << " at block "
                                                   << row.height << " again";
        book_.rows.insert_or_assign(row.id, row);
      }
      run.insert(run.end(), r->deposits.begin(), r->deposits.end());
      if (r->next_cursor) {
        book_.cursor = r->next_cursor;
      } else {
        EXPECT_TRUE(fresh && r->deposits.empty()) << "a listing hands out rows and no cursor";
      }
      if (!r->more) {
        whole = true;
        break;
      }
    }
    log_ << ", at " << book_.cursor.value_or("the first row") << (whole ? "" : ", part way") << ")";
    if (fresh && book_.cursor && book_.first == 0) book_.first = from;
    if (book_.refused) {
      log_ << " (the exchange lists again from the cursor it kept)";
      ++counts_.again;
      book_.refused.reset();
    }
    if (!book_.cursor) return;
    const auto to = exchange::DepositCursor::parse(*book_.cursor);
    if (run_from) expect_none_left_out(*run_from, *to, run, "the exchange's listing from " + run_from->to_text());
    if (whole) expect_booked(*to);
  }

  // The exchange's book, listed up to `to`: every deposit of the node's
  // chain from its first listing up to its cursor, each with the values it
  // pays and the ids the listing from the first row gives it; nothing past
  // its cursor; every row on the node's chain at its block.
  void expect_booked(const exchange::DepositCursor& to) {
    const auto chain_now = on_chain();
    std::map<std::string, std::vector<uint64_t>> values;
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& [id, row] : book_.rows) {
      values[row.txid].push_back(row.value);
      ids[row.txid].insert(id);
      const auto at = chain_now.find(row.txid);
      EXPECT_TRUE(at != chain_now.end() && at->second == row.height &&
                  (!row.block_hash ||
                   util::ascii_lower(*row.block_hash) == util::ascii_lower(chain->block_hash(row.height))))
          << "the exchange booked deposit " << id << " at block " << row.height
          << ", which the node's chain does not hold there";
    }
    const uint32_t from = listing_from(), scan = scanned();
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end() || at->second < book_.first) continue;
      const int side = side_of(at->second, d.txid, to);
      std::vector<uint64_t> got = values[d.txid], paid = d.values;
      std::sort(got.begin(), got.end());
      std::sort(paid.begin(), paid.end());
      if (side > 0) {
        EXPECT_TRUE(got.empty()) << "the exchange booked deposit " << d.txid << " at block " << at->second
                                 << ", past its cursor " << to.to_text();
      } else if (side == 0) {
        EXPECT_TRUE(std::includes(paid.begin(), paid.end(), got.begin(), got.end())) << d.txid;
      } else {
        EXPECT_EQ(got, paid) << "the exchange's book, from block " << book_.first << " to its cursor "
                             << to.to_text() << ", for deposit " << d.txid << " at block " << at->second;
        if (at->second >= from && at->second <= scan) {
          EXPECT_EQ(ids[d.txid], listed_ids_[d.txid]) << "the exchange booked deposit " << d.txid
                                                      << " with other ids than the listing from the first row gives";
        }
      }
    }
  }

  // The operator follows a refusal of the exchange's cursor: the command
  // line's rescan given the block it names, or one lower (a payment's bound
  // may name one lower still); the exchange lists again (check).
  void exchange_follow() {
    const uint32_t named = *book_.refused;
    const uint32_t g = chance(70) ? named : pick(named > 25 ? named - 25 : 1, named);
    log_ << "\n  the exchange's cursor is refused: rescan --birthday " << g << ":";
    ResetOutcome o = reset(g, Reset::Full);
    if (o.refused) {
      log_ << " rescan --birthday " << o.refused->floor << ":";
      o = reset(o.refused->floor, Reset::Full);
    }
    EXPECT_TRUE(o.taken) << "the rescan the refusal of the exchange's cursor names is refused";
    if (!o.taken) return;
    ++counts_.followed;
    if (!failed() && scan_on_node() && !fork()) horizon_listing();
    check(o.synced);
  }

  // After check()'s listings: at times a listing from the first row about
  // the scan's start; the exchange's listing; and, refused, often the
  // rescan its refusal names.
  void exchange_check() {
    OwnDraws own(*this, exchange_rng_);
    if (chance(25)) horizon_listing();
    if (failed() || !chance(70)) return;
    exchange_list();
    if (book_.refused && !failed() && exchange_depth_ < 2 && chance(40)) {
      ++exchange_depth_;
      exchange_follow();
      --exchange_depth_;
    }
  }

  bool exchange_event_now() {
    OwnDraws own(*this, exchange_rng_);
    return chance(kExchangeEvents);
  }

  // Beside a step: the command line's rescan given a block (rescan
  // --birthday B starts at B less the window) whose start lies above the
  // exchange's cursor, out of the scan's reach, or at or below it, often
  // at the edge either way; blocks are mined first where B lies above the
  // node's next block. Often a coinbase pays the wallet twice first, and
  // the exchange lists one row: its cursor lies within a block. check()
  // then lists: refused, or not. True when the wallet caught up.
  bool exchange_rescan_event() {
    OwnDraws own(*this, exchange_rng_);
    if (chance(35)) {
      const uint64_t a = 1'000 * pick(25, 150), b = 1'000 * pick(25, 150);
      log_ << " receive " << a << " and " << b << " in a coinbase, sync:";
      receive({a, b});
      const bool synced = sync();
      if (failed() || fork() || deep_ || !scan_on_node()) return synced;
      exchange_run(1, 1, 1);
    }
    const exchange::DepositCursor c = *exchange::DepositCursor::parse(*book_.cursor);
    // The lowest start that leaves the cursor out of reach.
    const uint32_t out = c.position ? c.height + 1 : c.height + 2;
    const bool above = chance(60);
    uint32_t s = above ? (chance(50) ? out : pick(out, out + 10))
                       : (chance(50) ? out - 1 : pick(out > 31 ? out - 31 : 1, out - 1));
    s = std::max<uint32_t>(s, 1);
    uint32_t given = s <= 1 ? pick(1, kDepth + 1) : s + kDepth;
    log_ << " the exchange keeps " << *book_.cursor << "; rescan --birthday " << given;
    if (given > chain->height() + 1) {
      log_ << " (mine " << given - 1 - chain->height() << ")";
      mine(given - 1 - chain->height(), false);
      if (given > chain->height() + 1) {
        given = chain->height() + 1;
        log_ << " (the chain is at its highest: --birthday " << given << ")";
      }
    }
    log_ << ":";
    const ResetOutcome o = reset(given, Reset::Full);
    if (o.refused) refusals_.push_back(*o.refused);
    if (!o.taken) return o.synced;
    const bool beyond = !reached(listing_from(), c);
    ++(beyond ? counts_.above : counts_.reaching);
    log_ << " (the scan's start " << listing_from()
         << (beyond ? " leaves the cursor out of reach)" : " reaches the cursor)");
    if (!failed() && scan_on_node() && !fork() && chance(50)) horizon_listing();
    return o.synced;
  }

  // The deposit listing of a scan caught up with the node: every deposit
  // the chain holds from the scan's start is listed, each output once, at
  // its block of the chain; every row listed is on the chain at its block.
  // The exchange keeps the cursor it ends on.
  void check_listing(const std::map<std::string, uint32_t>& chain_now, uint32_t from, uint32_t scan) {
    std::vector<exchange::DepositRecord> rows;
    std::optional<std::string> cursor, last;
    for (int page = 0; page < 50; ++page) {
      auto r = listed(cursor, 1, 1000);
      if (!r) {
        ADD_FAILURE() << "the deposit listing of a caught-up scan: " << r.error().message();
        return;
      }
      EXPECT_FALSE(r->reorg) << "a listing from the first row rewinds";
      rows.insert(rows.end(), r->deposits.begin(), r->deposits.end());
      last = r->next_cursor;
      if (!r->more) break;
      cursor = r->next_cursor;
    }
    std::map<std::string, std::vector<uint64_t>> listed;
    std::set<std::string> ids;
    listed_ids_.clear();
    for (const auto& row : rows) {
      EXPECT_TRUE(ids.insert(row.id).second) << "deposit " << row.id << " listed twice";
      listed_ids_[row.txid].insert(row.id);
      listed[row.txid].push_back(row.value);
      const auto at = chain_now.find(row.txid);
      EXPECT_TRUE(at != chain_now.end() && at->second == row.height) << "deposit " << row.id << " listed at block "
                                                                     << row.height << " the chain does not hold it at";
      EXPECT_EQ(row.block_hash, chain->block_hash(row.height)) << "deposit " << row.id << " at block " << row.height;
    }
    expect_listed(listed, chain_now, from, 0, scan);
    check_cursors(chain_now, from, scan);
    if (!last) return;
    const auto parsed = exchange::DepositCursor::parse(*last);
    EXPECT_TRUE(parsed) << *last;
    if (!parsed || (!cursors_.empty() && cursors_.back().text == *last)) return;
    cursors_.push_back({*last, parsed->height, node_chain(chain->height())});
    // The first one kept stays: the oldest chain is the hardest.
    if (cursors_.size() > 10) cursors_.erase(cursors_.begin() + 1);
  }

  // Every deposit the node's chain holds above `after`, from the scan's
  // start up to its tip, listed with the values it pays.
  void expect_listed(std::map<std::string, std::vector<uint64_t>>& listed,
                     const std::map<std::string, uint32_t>& chain_now, uint32_t from, uint32_t after, uint32_t scan) {
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end() || at->second <= after || at->second < from || at->second > scan) continue;
      std::vector<uint64_t> got = listed[d.txid], paid = d.values;
      std::sort(got.begin(), got.end());
      std::sort(paid.begin(), paid.end());
      EXPECT_EQ(got, paid) << "deposit " << d.txid << " at block " << at->second << " in the listing, scan from "
                           << from << ", listed above block " << after;
    }
  }

  // A listing from each cursor the exchange kept, once its block is gone,
  // rewinds to a block the cursor's chain shares with the node's and lists
  // every deposit above it; while its block stands, every one above the
  // cursor, or, where the scan does not reach the cursor, it is refused
  // (listed() judges how) until a rescan reaches it.
  //
  // Where that block lies below the scan's start (a rescan given a block
  // above it), the listing is refused naming the rescan after which it
  // answers; never from a cursor a deeper reorganisation took away after
  // the operator followed its text. The operator then rescans (relist).
  void check_cursors(const std::map<std::string, uint32_t>& chain_now, uint32_t from, uint32_t scan) {
    const Hashes now = node_chain(chain->height());
    for (auto& c : cursors_) {
      SCOPED_TRACE("the cursor kept at block " + std::to_string(c.height));
      const bool held = c.height < now.size() && now[c.height] == c.chain[c.height];
      const uint32_t shared = shared_block(now, c.chain);
      auto r = this->listed(c.text, 1, 1000);
      if (!r) {
        const std::string text = r.error().message();
        std::smatch m;
        if (std::regex_search(text, m, unreached_re())) {
          // Out of the scan's reach (listed() judged the refusal) until a
          // rescan reaches it.
          log_ << " (the cursor kept at " << c.height << " is out of the scan's reach)";
          ++counts_.kept_refused;
          continue;
        }
        if (!std::regex_search(text, m, relist_re())) {
          ADD_FAILURE() << "a listing from a kept cursor: " << text;
          continue;
        }
        const uint32_t rewind = static_cast<uint32_t>(std::stoul(m[1].str()));
        log_ << " (the cursor kept at " << c.height << " must start again from " << rewind << ", below the scan's start)";
        EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced) << text;
        EXPECT_FALSE(held) << "a listing from a cursor whose block stands is refused: " << text;
        EXPECT_EQ(std::stoul(m[2].str()), from) << text;
        EXPECT_EQ(std::stoul(m[3].str()), uint64_t{rewind} + 1) << text;
        EXPECT_LT(uint64_t{rewind} + 1, from) << text;
        EXPECT_LE(rewind, shared) << "the listing must start again from block " << rewind << ", above block " << shared
                                  << ", the last the cursor's chain shares with the node's";
        if (followed_ && followed_->first < c.height && c.height <= followed_->second) {
          ADD_FAILURE() << "after the rescan the text of the deeper reorganisation (shared block " << followed_->first
                        << ", top " << followed_->second << ") named, a listing from a cursor it took away is refused: "
                        << text;
        }
        relist_.push_back({c.text, rewind});
        continue;
      }
      EXPECT_EQ(r->reorg.has_value(), !held) << "block " << c.height << (held ? " stands" : " is gone");
      uint32_t after = c.height;
      if (r->reorg) {
        const auto rewind = exchange::DepositCursor::parse(r->reorg->rewind_cursor);
        EXPECT_TRUE(rewind) << r->reorg->rewind_cursor;
        if (!rewind) continue;
        EXPECT_LE(rewind->height, shared) << "the listing rewinds to block " << rewind->height << ", above block "
                                          << shared << ", the last the cursor's chain shares with the node's";
        after = rewind->height;
        if (c.rewound != after) log_ << " (the cursor kept at " << c.height << " rewinds to " << after << ")";
        c.rewound = after;
        r = this->listed(r->reorg->rewind_cursor, 1, 1000);
        if (!r) {
          ADD_FAILURE() << "a listing from a rewind cursor: " << r.error().message();
          continue;
        }
        EXPECT_FALSE(r->reorg) << "a rewind cursor rewinds again";
      }
      std::map<std::string, std::vector<uint64_t>> listed;
      for (int page = 0; page < 50; ++page) {
        for (const auto& row : r->deposits) listed[row.txid].push_back(row.value);
        if (!r->more || !r->next_cursor) break;
        r = this->listed(*r->next_cursor, 1, 1000);
        if (!r) {
          ADD_FAILURE() << "the next page: " << r.error().message();
          break;
        }
      }
      expect_listed(listed, chain_now, from, after, scan);
    }
  }

  // A rescan from the block a refusal named is taken (the payment it named
  // then answers as check() demands of every payment).
  // A listing refused as starting again below the scan's start: the
  // operator rescans from the block it names (or lower), and the listing
  // from that cursor answers, every deposit the node's chain holds above
  // its rewind in it (check()).
  void relist() {
    OwnDraws own(*this);
    const std::vector<std::pair<std::string, uint32_t>> refused = std::exchange(relist_, {});
    uint32_t named = UINT32_MAX;
    for (const auto& [text, rewind] : refused) named = std::min(named, rewind + 1);
    const uint32_t g = chance(70) ? named : pick(named > 25 ? named - 25 : 1, named);
    const bool server = chance(50);
    log_ << "\n  the listing must start again lower: " << (server ? "server's " : "") << "rescan from " << g << ":";
    ResetOutcome o = reset(g, server ? Reset::Server : Reset::Full);
    if (o.refused) {
      log_ << " rescan from " << o.refused->floor << ":";
      o = reset(o.refused->floor, server ? Reset::Server : Reset::Full);
    }
    EXPECT_TRUE(o.taken) << "the rescan a refused listing names is refused";
    if (!o.taken) return;
    bool synced = o.synced;
    if (server) {
      log_ << " sync:";
      synced = sync();
    }
    if (failed() || fork() || deep_) return;
    for (const auto& [text, rewind] : refused) {
      const auto r = listed(text, 1, 1000);
      EXPECT_TRUE(r) << "the listing from a cursor after the rescan it named: " << r.error().message();
    }
    check(synced);
  }

  void follow(const Refusal& r) {
    log_ << "\n  rescan from the block named, " << r.floor << ":";
    const ResetOutcome o = reset(r.floor, Reset::Full);
    EXPECT_TRUE(o.taken) << "a rescan from block " << r.floor << ", named by a refusal, is refused";
    if (o.refused) {
      ADD_FAILURE() << "named block " << o.refused->floor;
    }
    check(o.synced);
  }

  // The node fails. A band of low block hashes it will not give for many
  // syncs, met by a reorganisation the wallet follows or by a deeper one
  // from near the lowest block the walk forks at (its shared block may be
  // one the node hides). Or, after blocks to read or a reorganisation the
  // wallet follows: one round in which it will not give one block hash
  // (the scan's tip, the highest kept block, its own tip, one near it or
  // any kept block), or answers nothing at all; right after it, the
  // server's rescan, or the node replacing blocks before the next good
  // round. True when the wallet caught up.
  bool fault_now() {
    OwnDraws own(*this);
    return chance(12);
  }

  // Which earlier release writes the file.
  Reopen earlier_release() {
    OwnDraws own(*this);
    const uint32_t which = pick(0, 9);
    return which < 3 ? Reopen::OlderRelease : which < 8 ? Reopen::PreviousRelease : Reopen::PreviousDamaged;
  }

  bool node_fails() {
    OwnDraws own(*this);
    const uint32_t variant = pick(0, 9);
    if (variant < 3) {
      if (band_ != 0 || !has_tip() || fork() || deep_ || stale_) {
        log_ << " mine 1";
        mine(1, false);
        return sync();
      }
      band_ = chance(60) ? pick(80, kLowestFork - 3) : pick(30, 79);
      band_syncs_ = static_cast<int>(pick(4, 12));
      log_ << " the node will not give the hashes of blocks 1 to " << band_ << " for " << band_syncs_ << " syncs";
      const uint32_t tip = chain->height();
      const uint32_t how = pick(0, 2);
      if (how == 0) {
        const uint32_t lo = std::max({kLowestFork, tip > 6 ? tip - 6 : 1, below_window(top_)});
        if (lo < tip) {
          log_ << ", a reorganisation";
          reorganise(pick(lo, tip - 1), chance(50), chance(25));
        }
      } else if (how == 1 && top_ > kLowestFork + kDepth + 1 && top_ <= kLowestFork + 160 && top_ <= tip) {
        const uint32_t p = pick(kLowestFork, std::min(top_ - kDepth - 1, kLowestFork + 10));
        log_ << ", a deeper reorganisation " << top_ - p << " below the top " << top_;
        reorganise(p, chance(50));
        const bool synced = sync();
        expect_found(p);
        return synced;
      } else {
        const uint32_t n = pick(1, 6);
        log_ << ", mine " << n;
        mine(n, false);
      }
      return sync();
    }
    const uint32_t tip_before = chain->height();
    const uint32_t pre = pick(0, 3);
    if (pre <= 1) {
      const uint32_t n = pick(1, 14);
      log_ << " mine " << n;
      mine(n, chance(30));
    } else if (pre == 2 && !fork() && !deep_) {
      const uint32_t lo = std::max(kLowestFork, top_ == 0 ? kLowestFork : below_window(top_));
      if (lo < tip_before) {
        log_ << " reorganisation";
        reorganise(pick(lo, tip_before - 1), chance(50), chance(25));
      }
    }
    const uint32_t tip = chain->height();
    std::optional<uint32_t> refused;
    if (variant < 8) {
      std::vector<uint32_t> heights = {tip, pick(tip > 40 ? tip - 40 : 1, tip)};
      if (has_tip()) heights.push_back(scanned());
      const auto& kept = w->data().chain.locator;
      if (auto it = kept.upper_bound(tip); it != kept.begin()) heights.push_back(std::prev(it)->first);
      if (!kept.empty()) heights.push_back(std::next(kept.begin(), pick(0, static_cast<uint32_t>(kept.size() - 1)))->first);
      refused = heights[pick(0, static_cast<uint32_t>(heights.size() - 1))];
      log_ << "; a round in which the node will not give block " << *refused << ":";
    } else {
      log_ << "; a round in which the node answers nothing:";
    }
    bool synced = false;
    if (failing_round(refused, &synced) || failed()) {
      if (!synced && !failed() && !deep_) synced = sync();
      return synced;
    }
    if (chance(30) && !fork() && !deep_) {
      // The node replaces blocks the failed round read, before a good one.
      const uint32_t lo = std::max(kLowestFork, top_ > kDepth + 10 ? top_ - kDepth - 10 : kLowestFork);
      // The wallet's top: the failed round kept none of the blocks it read.
      const uint32_t top = top_;
      const bool clean = !stale_ && top != 0;
      if (lo < tip) {
        const uint32_t p = pick(lo, tip - 1);
        log_ << " then a reorganisation";
        reorganise(p, chance(50));
        if (chance(60)) {
          log_ << "; the server's rescan:";
          const ResetOutcome o = reset(std::nullopt, Reset::Server);
          if (o.refused) refusals_.push_back(*o.refused);
        }
        log_ << "; sync:";
        synced = sync();
        if (clean && uint64_t{p} + kDepth < top) expect_found(p);
        return synced;
      }
    }
    if (chance(50)) {
      // The server's rescan in the same process, right after it.
      const std::optional<uint32_t> from = chance(70) ? std::nullopt : std::optional<uint32_t>(pick(1, tip));
      log_ << " the server's rescan from " << (from ? std::to_string(*from) : "the birthday") << ":";
      const ResetOutcome o = reset(from, Reset::Server);
      if (o.refused) refusals_.push_back(*o.refused);
    }
    log_ << " sync:";
    return sync();
  }

  // ---- What the node adds ----

  bool node_event_now() {
    OwnDraws own(*this, node_rng_);
    return chance(kNodeEvents);
  }

  // Beside a step: a deeper reorganisation while the node will not give
  // the hashes of a band of high blocks, the node switching chains in the
  // middle of a round (after the scan's last block or after its first
  // batch), a deeper reorganisation whose shared block the node hides and
  // the node going back while it still hides it, or a command that opens
  // the file without syncing. True when the wallet caught up.
  bool node_event() {
    OwnDraws own(*this, node_rng_);
    const uint32_t which = pick(0, 9);
    if (which < 2) return high_band_fork();
    if (which < 4) return switching_round(false);
    if (which < 6) return switching_round(true);
    if (which < 8) return hidden_fork_goes_back();
    command_without_sync();
    return false;
  }

  // Nothing the event needs stands: a block, and a sync.
  bool mine_one() {
    log_ << " mine 1";
    mine(1, false);
    return sync();
  }

  // A deeper reorganisation while the node will not give the hashes of a
  // band of blocks within the window below its new tip, above the block
  // the chains share, for many syncs: the sync finds it all the same (the
  // dense blocks below the band prove it), and the band stays while the
  // operator answers it.
  bool high_band_fork() {
    const uint32_t tip = chain->height();
    if (band_ != 0 || !has_tip() || fork() || deep_ || stale_ || top_ < kLowestFork + kDepth + 2 || top_ > tip)
      return mine_one();
    const uint32_t low = std::max(kLowestFork, top_ > kDepth + 30 ? top_ - kDepth - 30 : kLowestFork);
    const uint32_t p = pick(low, top_ - kDepth - 1);
    log_ << " a deeper reorganisation " << top_ - p << " below the top " << top_;
    reorganise(p, chance(50));
    const uint32_t t = chain->height();
    const uint32_t hi = t - pick(1, 6);
    band_lo_ = std::max({p + 1, t - (kDepth - 1), hi - pick(0, 10)});
    band_ = hi;
    band_syncs_ = static_cast<int>(pick(6, 14));
    log_ << "; the node will not give the hashes of blocks " << band_lo_ << " to " << band_ << " for " << band_syncs_
         << " syncs; sync:";
    const bool synced = sync();
    expect_found(p);
    return synced;
  }

  // The node switches to another chain in the middle of a round: right
  // after serving the scan's last block, the round's tip, before the
  // round's check asks any block hash; or (`early`) after the scan's first
  // batch. The other chain parts from the one the scan reads below the
  // scan's run, within it, or within the window below the round's tip (and
  // only there may it be shorter). The round keeps nothing it cannot vouch
  // for, a deeper reorganisation its check proved aside; the node keeps
  // the other chain, and the one it left is the other node.
  bool switching_round(bool early) {
    if (!has_tip() || fork() || deep_ || band_ != 0) return mine_one();
    const uint32_t from = std::min(scanned(), chain->height());
    const uint32_t run = early ? sapling::kBlockBatch + pick(2, 20) : pick(1, 30);
    if (chain->height() < from + run) mine(from + run - chain->height(), false);
    const uint32_t tip = chain->height();
    const uint32_t low = std::max(kLowestFork, top_ > kDepth + 30 ? top_ - kDepth - 30 : kLowestFork);
    if (tip <= from || low >= tip) return mine_one();
    const uint32_t where = pick(0, 2);
    uint32_t p = 0;
    if (where == 0) p = pick(low, std::max(low, from - 1));
    else if (where == 1) p = pick(std::max(low, from), tip - 1);
    else p = pick(std::max(low, below_window(tip)), tip - 1);
    p = std::min(p, tip - 1);
    const uint32_t k = tip - p;
    const bool shorter = where == 2 && k > 1 && chance(25);
    const uint32_t n = shorter ? pick(1, k - 1) : k + pick(0, 2);
    const bool drop = chance(50);
    auto next = chain->copy();
    next->reorg(k, std::vector<CoinbaseSpec>(n, CoinbaseSpec{.transparent_address = foreign_taddr,
                                                              .include_mempool = !drop}));
    log_ << " a round to " << tip << " from " << from << " in which the node switches "
         << (early ? "after the scan's first batch" : "after serving block " + std::to_string(tip))
         << " to a chain parting from block " << p << ", " << k << " blocks into " << n
         << (drop ? ", dropping the mempool" : "") << ":";
    const bool clean = !stale_;
    auto started = start_round();
    if (!started) return false;
    auto& [snap, before, kept, script] = *started;
    const ReadMarks marks = read_marks();
    script->next = next;
    script->switch_after = tip;
    script->after_first_batch = early;
    install(script);
    chainsync::RoundOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    chainsync::ScanReport report = chainsync::run_round(std::move(snap), kLongBudget, options);
    node.clear_scripts();
    const std::shared_ptr<RegtestChain> left = chain;
    other_ = chain;
    chain = next;
    node.set_backend(chain);
    if (script->switched_after != 0) {
      log_ << " (switched after block " << script->switched_after << ")";
    } else {
      log_ << " (the scan read no block: switched after the round)";
    }
    const bool checked = report.chain.has_value() && report.watch.has_value();
    const bool unconfirmed = report.unconfirmed;
    auto r = w->apply_sync(std::move(report));
    // What the wallet read goes back only where neither chain holds it.
    judge_round(marks, r, {left.get(), next.get()}, true, false, "the round the node switched chains in");
    // What the round kept of the chain the node left is read.
    note_read_on(*left);
    bool synced = false;
    if (checked && !unconfirmed) {
      log_ << " (taken)";
      took(r, true, false, false);
    } else {
      const std::string changed = kept_nothing_but_fork(before);
      EXPECT_TRUE(changed.empty()) << "a round the node switched chains in, "
                                   << (checked ? "not confirmed," : "whose check did not answer,")
                                   << " changed the wallet's " << changed;
      log_ << (checked ? " (not confirmed)" : " (not checked)");
      if (!r) took(r, true, false, false);
      else observe_fork();
    }
    // Whatever the round took, the chain changed under it.
    stale_ = true;
    expect_fork_held(kept, script->answered, "the round the node switched chains in");
    if (failed()) return false;
    // The top of what the wallet kept of the chain the node left.
    const uint32_t top = top_;
    if (!deep_ && !fork()) {
      log_ << " sync:";
      synced = sync();
    }
    if (clean && uint64_t{p} + kDepth < top) expect_found(p);
    return synced;
  }

  // A deeper reorganisation whose shared block the node hides (it will not
  // give the hashes of a band of low blocks) is found; then the node goes
  // back to the chain the wallet read, still hiding the band: every block
  // the wallet kept is the node's again, and the fork clears as it does
  // with its shared block known.
  bool hidden_fork_goes_back() {
    const uint32_t tip = chain->height();
    if (band_ != 0 || !has_tip() || fork() || deep_ || stale_ || top_ <= kLowestFork + kDepth + 1 ||
        top_ > kLowestFork + 160 || top_ > tip)
      return mine_one();
    const uint32_t p = pick(kLowestFork, std::min(top_ - kDepth - 1, kLowestFork + 10));
    // Mostly the band hides the highest block the wallet keeps at or below
    // p, where it can: the shared block is then unknown.
    const auto& kept = w->data().chain.locator;
    const auto at = kept.upper_bound(p);
    const uint32_t hidden = at == kept.begin() ? 0 : std::prev(at)->first;
    band_lo_ = 1;
    const bool hide = hidden >= 1 && hidden <= kLowestFork - 3 && chance(80);
    band_ = hide ? pick(hidden, kLowestFork - 3) : pick(80, kLowestFork - 3);
    band_syncs_ = static_cast<int>(pick(6, 12));
    log_ << " the node will not give the hashes of blocks 1 to " << band_ << " for " << band_syncs_
         << " syncs, a deeper reorganisation " << top_ - p << " below the top " << top_;
    reorganise(p, chance(50));
    log_ << "; sync:";
    bool synced = sync();
    expect_found(p);
    if (failed() || !fork() || band_ == 0) return synced;
    log_ << "\n  the node goes back to the chain the wallet read, still hiding blocks 1 to " << band_ << ":";
    switch_node();
    log_ << "; sync:";
    synced = sync();
    EXPECT_FALSE(fork()) << "the node went back to the chain the wallet read, giving every block hash above "
                         << band_ << ", and the deeper reorganisation stands: " << w->fork_warning();
    return synced;
  }

  // A command that opens the file without syncing (the command line's
  // balance, then the status of each payment) and closes it, between
  // rounds; the walk's wallet opens the file again. An alarm raised when
  // the file was opened before is told by the next sync all the same.
  void command_without_sync() {
    log_ << " balance and tx_status open the file without syncing";
    reopen(Reopen::Plain);
    if (!w) return;
    auto b = w->balance_after_sync();
    EXPECT_TRUE(b) << "balance without a sync: " << b.error().message();
    for (const auto& m : made_) (void)exchange::withdrawal_status(*w, m.txid);
    log_ << "; the file is opened again";
    reopen(Reopen::Plain);
  }

  // A listing from a cursor the exchange kept, below the scan's tip, while
  // the node will not give the hash of the cursor's block: refused as the
  // node's error naming that block, which the exchange retries; never a
  // reorganisation page (the exchange would take back every row above its
  // rewind), nor rows.
  void listing_refused() {
    std::vector<const KeptCursor*> among;
    for (const auto& c : cursors_)
      if (c.height >= 1 && c.height < scanned() && c.height <= chain->height()) among.push_back(&c);
    if (among.empty()) return;
    const KeptCursor& c = *among[pick(0, static_cast<uint32_t>(among.size() - 1))];
    const uint32_t minconf = chance(50) ? 1 : exchange::kFinalConfirmations;
    auto script = std::make_shared<NodeScript>();
    script->serving = chain;
    script->refused = [h = c.height](uint32_t x) { return x == h; };
    install(script);
    auto r = listed(c.text, minconf, 1000);
    node.clear_scripts();
    log_ << " (listed with minconf " << minconf << " from the cursor kept at " << c.height
         << " while the node will not give that block: " << (r ? "answered" : "refused") << ")";
    if (r) {
      ADD_FAILURE() << "a listing from the cursor kept at block " << c.height
                    << " answered while the node would not give that block's hash: "
                    << (r->reorg ? "a reorganisation page rewinding to " + r->reorg->rewind_cursor
                                 : std::to_string(r->deposits.size()) + " rows");
      return;
    }
    // The node's own error, which the exchange retries.
    EXPECT_EQ(r.error().kind, util::ErrorKind::Rpc) << r.error().message();
    EXPECT_EQ(r.error().message(), testsupport::refused_listing(c.height));
  }

  // ---- A node that refuses for many rounds ----

  bool refusal_event_now() {
    OwnDraws own(*this, refusal_rng_);
    return chance(kRefusalEvents);
  }

  // Beside a step: the node busy for several rounds, or holding back the
  // hash of the wallet's tip block for many. True when the wallet caught
  // up.
  bool refusal_event() {
    OwnDraws own(*this, refusal_rng_);
    if (fork() || deep_ || band_ != 0 || !has_tip()) return mine_one();
    const uint32_t which = pick(0, 4);
    if (which < 2) return busy_rounds();
    return tip_held_back(which - 2);
  }

  // One round as the server's loop runs it, the node refusing what the
  // walk's node refuses now; taken as any sync. True when the wallet caught
  // up; `error`: what a failed one said.
  bool refusing_round(std::string* error) {
    auto started = start_round();
    if (!started) return false;
    auto& [snap, before, kept, script] = *started;
    script = refusing_script();
    const ReadMarks marks = read_marks();
    install(script);
    chainsync::RoundOptions options;
    options.pause = [](std::chrono::milliseconds) {};
    chainsync::ScanReport report = chainsync::run_round(std::move(snap), kLongBudget, options);
    node.clear_scripts();
    auto r = w->apply_sync(std::move(report));
    judge_round(marks, r, {chain.get()}, true, true, "the server's round");
    *error = r ? std::string() : r.error().message();
    const bool synced = took(r, true, false, false);
    expect_fork_held(kept, script->answered, "the server's round");
    return synced;
  }

  // The node is busy for several rounds (server rounds and syncs), on a
  // chain that does not move meanwhile; it may have mined blocks for them
  // to read, or replaced blocks within the window, just before. It refuses a share of every request, whatever
  // its method, each item of a batch on its own, with its busy error. A
  // round fails with that error or takes what it read (judge_round: what
  // the wallet read goes back only where the chain replaced it); a deposit
  // listing while it is busy answers or fails with its error. Then it
  // answers again and the wallet catches up.
  bool busy_rounds() {
    const uint32_t share = pick(20, 70);
    const uint32_t rounds = pick(3, 10);
    const uint64_t salt = (uint64_t{pick(0, UINT32_MAX)} << 32) | pick(0, UINT32_MAX);
    log_ << " the node is busy for " << rounds << " rounds, refusing " << share << "% of every request";
    // Before it, often blocks for the rounds to read, or blocks replaced.
    const uint32_t tip = chain->height();
    const uint32_t before = pick(0, 9);
    const uint32_t lo = std::max({kLowestFork, below_window(top_), tip > 8 ? tip - 8 : 1});
    if (before < 3 && lo < tip) {
      log_ << ", after a reorganisation";
      reorganise(pick(lo, tip - 1), chance(50), chance(25));
    } else if (before < 7) {
      const uint32_t n = pick(1, 30);
      log_ << ", after " << n << " blocks";
      mine(n, chance(30));
    }
    log_ << ":";
    bool synced = false;
    for (uint32_t i = 0; i < rounds && !failed() && !deep_ && !fork(); ++i) {
      busy_ = std::make_shared<BusyNode>(share, salt + i);
      const bool server = chance(50);
      log_ << (server ? " round" : " sync");
      std::string error;
      synced = server ? refusing_round(&error) : sync(true);
      if (!server) error = last_error_;
      log_ << " (" << busy_->refused << " of " << busy_->refused + busy_->answered << " refused)";
      if (!error.empty() && !fork_error_text(error)) {
        EXPECT_NE(error.find(kBusyMessage), std::string::npos)
            << "a round the busy node failed does not give the node's error: " << error;
      }
      if (!failed() && !fork() && !deep_ && has_tip() && chance(40)) busy_listing();
      busy_.reset();
      if (!failed()) check(synced);
    }
    busy_.reset();
    if (failed() || deep_ || fork()) return synced;
    log_ << "; the node answers again, sync:";
    return sync();
  }

  // A deposit listing while the node is busy, from the first row or from a
  // cursor the exchange kept: it answers, or fails with the node's error;
  // never a reorganisation page from a cursor whose block the node's chain
  // holds, nor a chain that changed while it holds the wallet's tip.
  void busy_listing() {
    const KeptCursor* c = nullptr;
    if (!cursors_.empty() && chance(60)) c = &cursors_[pick(0, static_cast<uint32_t>(cursors_.size() - 1))];
    auto script = std::make_shared<NodeScript>();
    script->serving = chain;
    script->busy = busy_;
    install(script);
    auto r = listed(c ? std::optional<std::string_view>(c->text) : std::nullopt, 1, 1000);
    node.clear_scripts();
    const bool held = !c || (c->height <= chain->height() && c->height < c->chain.size() &&
                             chain->block_hash(c->height) == c->chain[c->height]);
    log_ << " (listed" << (c ? " from the cursor kept at " + std::to_string(c->height) : std::string()) << ": "
         << (!r ? "refused" : r->reorg ? "rewinds" : "answered") << ")";
    if (r) {
      EXPECT_FALSE(r->reorg && held) << "a listing from the cursor kept at block " << c->height
                                     << ", which the node's chain holds, rewinds while the node is busy";
      return;
    }
    const std::string text = r.error().message();
    if (!scan_on_node()) return;
    EXPECT_FALSE(std::regex_search(text, moved_re()))
        << "a listing while the node is busy says the chain changed, and it holds the wallet's tip: " << text;
    EXPECT_TRUE(text.find(kBusyMessage) != std::string::npos || std::regex_search(text, relist_re()) ||
                std::regex_search(text, unreached_re()))
        << "a listing the busy node failed does not give the node's error: " << text;
  }

  // The node will not give the hash of the wallet's tip block for many
  // rounds (each round, the block the scan ends on as it starts): with
  // nothing mined above it, with blocks mined above it that link to it, or
  // after a small reorganisation replacing it, so that the block above
  // does not link (and between rounds, more blocks or another one). A round the node's tip is held back in fails; a failed
  // round names the block held back, as the node's error; the wallet
  // follows the reorganisation then or once the node gives the hash again,
  // and catches up.
  bool tip_held_back(uint32_t variant) {
    if (!scan_on_node() || scanned() != chain->height()) {
      log_ << " sync:";
      sync();
      if (failed() || deep_ || fork() || !scan_on_node()) return false;
    }
    const uint32_t at = scanned();
    const uint32_t lo = std::max(kLowestFork, below_window(top_));
    if (variant == 2 && lo < at) {
      const uint32_t p = chance(50) ? at - 1 : pick(std::max(lo, at > kDepth - 1 ? at - (kDepth - 1) : 1), at - 1);
      log_ << " a reorganisation replacing the wallet's tip " << at << ",";
      reorganise(p, chance(50));
    } else if (variant >= 1) {
      const uint32_t n = pick(1, 6);
      log_ << " mine " << n << ",";
      mine(n, false);
    }
    const uint32_t rounds = pick(3, 8);
    log_ << " the node holds back the hash of the wallet's tip for " << rounds << " rounds:";
    bool synced = false;
    for (uint32_t i = 0; i < rounds && !failed() && !deep_ && !fork() && has_tip(); ++i) {
      // Between rounds, more blocks above the tip, or (after a first
      // reorganisation) another one replacing it.
      const uint32_t tip = chain->height();
      const uint32_t low = std::max(kLowestFork, below_window(top_));
      if (variant == 2 && i > 0 && chance(25) && scan_on_node() && low < scanned()) {
        const uint32_t t = scanned();
        log_ << " a reorganisation replacing " << t << ",";
        reorganise(pick(std::max(low, t > kDepth - 1 ? t - (kDepth - 1) : 1), t - 1), chance(50));
      } else if (variant >= 1 && i > 0 && chance(50) && tip < kHighest) {
        const uint32_t n = pick(1, 3);
        log_ << " mine " << n;
        mine(n, false);
      }
      const uint32_t back = scanned();
      const bool node_tip = back == chain->height();
      held_back_ = back;
      const bool server = chance(50);
      log_ << (server ? " round" : " sync") << " without " << back;
      std::string error;
      synced = server ? refusing_round(&error) : sync(true);
      if (!server) error = last_error_;
      held_back_ = 0;
      if (!error.empty() && !fork_error_text(error)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(error, m, refused_hash_re()) && std::stoul(m[1].str()) == back)
            << "a round failed while the node held back block " << back << " without naming it: " << error;
      }
      if (node_tip) {
        EXPECT_FALSE(error.empty()) << "a round took the node's tip " << back << ", whose hash the node held back";
      }
      if (!failed()) check(synced);
    }
    held_back_ = 0;
    if (failed() || deep_ || fork()) return synced;
    log_ << "; the node gives it again, sync:";
    synced = sync();
    if (!deep_ && !fork()) {
      EXPECT_TRUE(scan_on_node()) << "the node gives every block hash again, and the scan ends off its chain";
    }
    return synced;
  }

  // An operator's answer to a failed scan: the server's rescan, then the
  // command line's rescan from the birthday and, refused, a rescan from
  // the block the refusal names; a deeper reorganisation first answered.
  void operate() {
    if (fork() || deep_) {
      log_ << "\n  the operator answers the deeper reorganisation:";
      check(recover());
      if (failed()) return;
    }
    log_ << "\n  the operator: server's rescan:";
    const ResetOutcome server = reset(std::nullopt, Reset::Server);
    EXPECT_TRUE(server.taken) << "the server's rescan is refused";
    if (!server.taken) return;
    check(sync());
    if (failed()) return;
    if (fork() || deep_) check(recover());
    log_ << "\n  the operator: rescan from the birthday, " << birthday() << ":";
    const ResetOutcome cli = reset(birthday(), Reset::Full);
    check(cli.synced);
    if (cli.refused && !failed()) follow(*cli.refused);
    if ((fork() || deep_) && !failed()) check(recover());
  }

  std::mt19937 rng_;
  std::mt19937 more_rng_;
  std::mt19937 node_rng_;
  std::mt19937 refusal_rng_;
  std::mt19937 exchange_rng_;
  std::mt19937* draws_ = &rng_;
  std::chrono::steady_clock::time_point began_;
  std::map<std::string, std::vector<std::string>> blocks_;  // txids by block hash
  std::vector<Made> made_;
  std::vector<Deposit> deposits_;
  std::map<std::string, int> told_;
  // The times it had been told not made when it last read "mined".
  std::map<std::string, int> told_when_mined_;
  std::vector<Refusal> refusals_;
  // The chains the wallet's scans read, each up to the highest block read
  // on it (since the last deeper reorganisation a scan settled).
  std::vector<Hashes> read_;
  // The highest block the wallet's scans read, as the wallet keeps it:
  // never lowered, but by a file of the previous release. And the highest
  // any of them read.
  uint32_t top_ = 0;
  uint32_t ever_ = 0;
  // The wallet keeps blocks of the previous release's scan state only,
  // until a round fills what it keeps.
  bool sparse_ = false;
  // The fork the wallet holds (L, top) and the forks a scan settled, as
  // last seen.
  std::optional<std::pair<uint32_t, uint32_t>> fork_seen_;
  std::vector<records::DeepFork> past_seen_;
  // The last sync failed naming a deeper reorganisation.
  std::optional<ForkNamed> deep_;
  // The operator waits for the node to come back after a refused round
  // that found a fork where none stood.
  bool hold_fresh_ = false;
  std::vector<KeptCursor> cursors_;
  // The exchange that lists from the cursor it keeps, the depth of the
  // rescans its refusals led to, and how often the walk met what it adds.
  Book book_;
  int exchange_depth_ = 0;
  ExchangeCounts counts_;
  // The ids the last listing from the first row gave each transaction.
  std::map<std::string, std::set<std::string>> listed_ids_;
  // The listings from kept cursors refused since the last check, with the
  // block each must start again from; the depth of rescans they led to.
  std::vector<std::pair<std::string, uint32_t>> relist_;
  int relisting_ = 0;
  // The deeper reorganisation (L, top) whose text the operator's last
  // rescan followed: a cursor it took away rewinds within the new scan.
  std::optional<std::pair<uint32_t, uint32_t>> followed_;
  // The node's band of block hashes it will not give in the walk's syncs
  // (blocks band_lo_ to band_; 0: none): low ones from block 1, or high
  // ones within the window below its tip; and for how many more syncs.
  uint32_t band_lo_ = 1;
  uint32_t band_ = 0;
  int band_syncs_ = 0;
  // The node is busy (none: it is not); the block whose hash it holds back
  // (0: none).
  std::shared_ptr<BusyNode> busy_;
  uint32_t held_back_ = 0;
  // What the last sync or round the walk took failed with (empty: none).
  std::string last_error_;
  // The block the standing fork's L lies below, as last seen (0: known).
  uint32_t unanswered_seen_ = 0;
  // Payments an older release marked given up beside their final block,
  // whose alarm the wallet's next applied round must tell.
  std::set<std::string> untold_flags_;
  // What the syncs told the operator since the last check.
  std::string notices_;
  // How often each payment was alarmed (a verdict unsettled, mined after
  // it was given up); those unsettled now, and those with the alarm kept.
  std::map<std::string, int> alarms_;
  std::set<std::string> unsettled_;
  std::set<std::string> alarmed_;
  // Blocks below this one an older version's scan passed without knowing
  // the wallet's payments by id (0: none).
  uint32_t blind_ = 0;
  int pay_ins_ = 0;
  int refused_ids_ = 0;
  // The chain reorganised since the last round.
  bool stale_ = false;
  // The node the wallet does not talk to: one left on the branch the last
  // reorganisation replaced, or the one the wallet left (none yet).
  std::shared_ptr<RegtestChain> other_;
  std::ostringstream log_;
  int parts_before_ = 0;
};

void RescanWalk::walk(const WalkRow& row) {
  rng_.seed(row.seed);
  more_rng_.seed(row.seed ^ 0x5eedu);
  node_rng_.seed(row.seed ^ 0xb10cu);
  refusal_rng_.seed(row.seed ^ 0xb5e7u);
  exchange_rng_.seed(row.seed ^ 0xe8c4u);
  book_ = Book{};
  exchange_depth_ = 0;
  counts_ = ExchangeCounts{};
  listed_ids_.clear();
  draws_ = &rng_;
  began_ = std::chrono::steady_clock::now();
  parts_before_ = parts();
  made_.clear();
  told_.clear();
  told_when_mined_.clear();
  alarms_.clear();
  unsettled_.clear();
  alarmed_.clear();
  other_.reset();
  refusals_.clear();
  cursors_.clear();
  notices_.clear();
  read_.clear();
  top_ = ever_ = 0;
  sparse_ = false;
  fork_seen_.reset();
  past_seen_.clear();
  stale_ = false;
  deep_.reset();
  hold_fresh_ = false;
  blind_ = 0;
  pay_ins_ = 0;
  relist_.clear();
  relisting_ = 0;
  followed_.reset();
  band_lo_ = 1;
  band_ = 0;
  band_syncs_ = 0;
  busy_.reset();
  held_back_ = 0;
  last_error_.clear();
  unanswered_seen_ = 0;
  untold_flags_.clear();
  log_.str("");
  log_ << "seed " << row.seed << ":";
  note_read();
  // The funding notes.
  deposits_ = {{coinbase_txid(1), {kSapling30k, kSapling20k}}, {coinbase_txid(2), {kSapling100k}}};

  if (row.late) {
    // The wallet walked is another of the same seed, created with its first
    // block near the tip: often a deposit lies just below that block, and
    // the chain reorganises before its first round.
    mine(pick(10, 60), false);
    if (chance(70)) {
      log_ << "\n  before the wallet, a deposit";
      if (pay_in({1'000 * pick(40, 120)})) mine(1, false);
      mine(pick(0, 8), false);
    }
    const uint32_t first = chain->height() + pick(0, 4) - 1;
    w.reset();
    path = dir.path() / ("late-" + std::to_string(row.seed) + ".wallet");
    auto made = wallet::Wallet::create(path, testsupport::kTestPassphrase, kNet,
                                       testsupport::test_node_settings(node.url()), testsupport::kTestPhrase, first);
    ASSERT_TRUE(made) << made.error().message();
    w.emplace(std::move(*made));
    w->set_auto_sync(false);
    read_.clear();
    top_ = ever_ = 0;
    log_ << "\n  a wallet created at block " << chain->height() << " with first block " << first;
    if (chance(60)) {
      const uint32_t tip = chain->height();
      const uint32_t lo = std::max(kLowestFork, first > 25 ? first - 25 : 1);
      if (lo < tip) {
        log_ << "\n  before its first round, a reorganisation";
        reorganise(pick(lo, tip - 1), chance(50));
      }
    }
    check(false);
  }

  // A start for a reset: the stored one, block 1, anywhere, near the tip
  // (a late birthday), the block a refusal named, or just above what a
  // withdrawal spends, or up to twice the reorganisation window above the
  // block its window starts at; never above the node's next block.
  auto any_start = [&]() -> std::optional<uint32_t> {
    const uint32_t tip = chain->height();
    switch (pick(0, 6)) {
      case 0: return std::nullopt;
      case 1: return 1;
      case 2: return pick(1, tip);
      case 3: return tip - pick(0, std::min<uint32_t>(tip - 1, 30));
      case 4:
        if (!refusals_.empty()) return refusals_.back().floor;
        return pick(1, tip);
      default: {
        if (made_.empty()) return pick(1, tip);
        const Made& m = made_[pick(0, static_cast<uint32_t>(made_.size() - 1))];
        if (chance(50) && !m.notes.empty()) return m.notes.front().height + 1;
        return m.window + pick(0, 2 * kDepth);
      }
    }
  };

  auto start = [&]() -> std::optional<uint32_t> {
    const std::optional<uint32_t> at = any_start();
    if (at && *at > chain->height() + 1) return chain->height() + 1;
    return at;
  };

  // The server's rescan before the first round after a reorganisation.
  auto rescan_first = [&](bool now) {
    if (!now) return;
    const std::optional<uint32_t> from = start();
    log_ << "; before the first round, the server's rescan from " << (from ? std::to_string(*from) : "the birthday")
         << ":";
    const ResetOutcome o = reset(from, Reset::Server);
    if (o.refused) refusals_.push_back(*o.refused);
  };

  // A reorganisation at the edge of what the wallet follows, below the top
  // it read: exactly the window below it (followed), or deeper (found,
  // and the walk recovers). Returns whether it was deeper.
  auto at_edge = [&](bool& synced) {
    const bool clean = !fork() && !deep_ && !stale_;
    const uint32_t tip = chain->height();
    const uint32_t depth = kDepth + (chance(30) ? 0 : chance(70) ? pick(1, 8) : pick(9, 50));
    if (top_ < kLowestFork + depth || top_ - depth >= tip) {
      log_ << " mine 1";
      mine(1, false);
      synced = sync();
      return false;
    }
    const uint32_t p = top_ - depth;
    log_ << " reorganisation " << depth << " below the top " << top_;
    reorganise(p, chance(50));
    rescan_first(chance(20));
    synced = sync();
    if (clean && depth > kDepth) expect_found(p);
    return depth > kDepth;
  };

  // A step the last one may call for: the wallet's node replaced by the
  // other one.
  constexpr int kSwitchNode = 100;
  int forced = -1;  // the next step, when the last one calls for it
  // An event beside the step: a reorganisation deeper than the wallet
  // follows that it leaves is recovered from with the draws of the event's
  // own stream, and the wallet checked. False once the walk has failed.
  const auto beside = [&](int step, std::string_view what, const std::function<bool()>& event,
                          std::mt19937& stream) {
    log_ << "\n  step " << step << " (" << seconds() << " s), " << what << ":";
    bool synced = event();
    if (!failed() && (deep_ || fork())) {
      OwnDraws own(*this, stream);
      synced = recover();
    }
    if (!failed()) check(synced);
    return !failed();
  };
  for (int step = 0; step < kSteps && !failed(); ++step) {
    if (forced < 0 && !fork() && !deep_ && fault_now() &&
        !beside(step, "the node fails", [&] { return node_fails(); }, more_rng_))
      break;
    if (forced < 0 && !failed() && node_event_now() &&
        !beside(step, "beside it", [&] { return node_event(); }, node_rng_))
      break;
    if (forced < 0 && !failed() && !fork() && !deep_ && refusal_event_now() &&
        !beside(step, "the node refuses", [&] { return refusal_event(); }, refusal_rng_))
      break;
    if (forced < 0 && !failed() && !fork() && !deep_ && exchange_event_now() && book_.cursor && scan_on_node() &&
        !beside(step, "about the exchange's cursor", [&] { return exchange_rescan_event(); }, exchange_rng_))
      break;
    const int kind = forced >= 0 ? forced : static_cast<int>(pick(0, 99));
    forced = -1;
    log_ << "\n  step " << step << " (" << seconds() << " s):";
    bool synced = false;
    bool hold = false;  // a refused round waits for the next step
    const bool standing = fork().has_value();
    if (kind == kSwitchNode) {
      if (!other_) {
        log_ << " mine 1";
        mine(1, false);
        synced = sync();
      } else {
        log_ << " the wallet's node replaced";
        // Back on a node that holds the top of the blocks the wallet
        // scanned, after a refused round that found a deeper
        // reorganisation and that the operator let stand.
        const bool waited = deep_.has_value() && hold_fresh_;
        switch_node();
        const bool home = waited && scan_on_node();
        if (!home && chance(50)) {
          const uint32_t n = pick(1, 6);
          log_ << ", it mines " << n;
          mine(n, chance(50));
        }
        if (!home) rescan_first(chance(20));
        synced = sync();
        if (home) {
          EXPECT_FALSE(deep_) << "refused on the node holding the top of the blocks scanned";
          EXPECT_FALSE(fork()) << "the node went back to the chain the wallet read, and the fork stands";
          EXPECT_TRUE(synced);
        }
        // Often the wallet is back on the node it left soon after; the
        // operator of a refused round may wait for it instead of rescanning.
        if (deep_ && chance(50)) {
          log_ << "; the operator waits for the node";
          hold = true;
          hold_fresh_ = !standing;
          forced = kSwitchNode;
        } else if (chance(60)) {
          forced = kSwitchNode;
        }
      }
    } else if (kind < 10) {
      const uint32_t n = chance(30) ? pick(20, 45) : pick(1, 12);
      const bool censor = chance(35);
      log_ << " mine " << n << (censor ? " leaving the mempool out" : "");
      mine(n, censor);
      if (chance(40)) {
        // Rounds cut short: the scan falls behind the node, and the next
        // steps go on from there.
        const uint32_t rounds = pick(1, 3);
        log_ << ", " << rounds << " short rounds";
        for (uint32_t i = 0; i < rounds && !synced && !failed() && !deep_; ++i) {
          synced = sync(false, std::chrono::milliseconds(0));
          check(synced);
        }
        log_ << " to " << scanned();
      } else {
        synced = sync();
      }
    } else if (kind < 17) {
      const uint64_t a = 1'000 * pick(25, 150);
      const bool two = chance(50);
      const uint64_t b = 1'000 * pick(25, 150);
      log_ << " receive " << a << (two ? " and " + std::to_string(b) : std::string()) << " in a coinbase";
      receive(two ? std::vector<uint64_t>{a, b} : std::vector<uint64_t>{a});
      synced = sync();
    } else if (kind < 25) {
      if (chain->height() > kLastBuild || static_cast<size_t>(pay_ins_) >= kMaxPayIns) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        const uint64_t a = 1'000 * pick(25, 150);
        const bool two = chance(30);
        log_ << " deposit " << a << (two ? " twice" : "") << " by the other wallet";
        pay_in(two ? std::vector<uint64_t>{a, a} : std::vector<uint64_t>{a});
        if (chance(60)) {
          log_ << ", mine 1";
          mine(1, false);
        }
      }
      synced = sync();
    } else if (kind < 40) {
      if (chain->height() > kLastBuild || made_.size() >= kMaxWithdrawals) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        const int how = static_cast<int>(pick(0, 3));
        log_ << (how == 3 ? " shield" : how == 2 ? " withdraw with change" : " withdraw without change");
        if (sync()) make_withdrawal(how, pick(1, 2), 1'000 * pick(5, 15));
        if (chance(50)) {
          log_ << ", mine 1";
          mine(1, false);
        }
      }
      synced = sync();
    } else if (kind < 50) {
      // Anywhere the wallet follows: at most the window below the top it
      // read, anywhere before it read one; often as deep as that, sometimes
      // to a shorter branch. While a deeper reorganisation stands the node
      // moves inside the window below its tip.
      const uint32_t tip = chain->height();
      uint32_t low = top_ == 0 ? (tip > 45 ? tip - 45 : 1) : below_window(top_);
      if (fork()) low = std::max(fork()->last_shared + 1, below_window(tip));
      const uint32_t lo = std::max(kLowestFork, low);
      if (lo >= tip) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        log_ << " reorganisation";
        reorganise(chance(40) ? pick(lo, std::min(tip - 1, lo + 3)) : pick(lo, tip - 1), chance(60), chance(25));
        rescan_first(chance(25));
        if (chance(30)) forced = kSwitchNode;
      }
      synced = sync();
    } else if (kind < 60) {
      // Deeper ones: after a followed one to a shorter branch, with the
      // scan far behind the node, or two in a row.
      const uint32_t variant = pick(0, 9);
      if (!fork() && !deep_ && !stale_ && variant < 2) {
        const uint32_t tip = chain->height();
        const uint32_t lo = std::max(kLowestFork, below_window(top_));
        if (lo + 1 < tip) {
          log_ << " to a shorter branch";
          reorganise(pick(lo, tip - 2), chance(50), true);
          sync();
          log_ << ";";
        }
      } else if (!fork() && !deep_ && !stale_ && variant < 4) {
        const std::optional<uint32_t> low =
            chance(50) ? std::nullopt : std::optional<uint32_t>(pick(1, below_window(chain->height())));
        log_ << " the scan far behind: server's rescan from " << (low ? std::to_string(*low) : "the birthday") << ":";
        const ResetOutcome o = reset(low, Reset::Server);
        if (o.refused) refusals_.push_back(*o.refused);
        if (o.taken) {
          log_ << ", a short round";
          sync(false, std::chrono::milliseconds(0));
          log_ << " to " << scanned() << ";";
        }
      }
      if (at_edge(synced) && !failed() && chance(30)) {
        log_ << "\n  and another:";
        if (deep_ || fork()) check(recover());
        if (!failed()) at_edge(synced);
      }
      if (chance(30)) forced = kSwitchNode;
    } else if (kind < 72) {
      const std::optional<uint32_t> from = start();
      const int way = static_cast<int>(pick(0, 2));
      const Reset r = way == 0 ? Reset::Server : way == 1 ? Reset::FailedSync : Reset::Full;
      log_ << (r == Reset::Server ? " server's rescan" : r == Reset::FailedSync ? " rescan, its sync failing" : " rescan")
           << " from " << (from ? std::to_string(*from) : "the birthday") << ":";
      const ResetOutcome o = reset(from, r);
      synced = o.synced;
      if (o.refused) refusals_.push_back(*o.refused);
      if (o.fork_block && chance(60)) {
        log_ << " rescan from the block named, " << *o.fork_block << ":";
        const ResetOutcome again = reset(*o.fork_block, chance(50) ? Reset::Server : Reset::Full);
        EXPECT_TRUE(again.taken) << "the rescan a deeper reorganisation names is refused";
        synced = again.synced;
      } else if (r == Reset::FailedSync && o.taken && chance(50)) {
        check(false);
        operate();
        synced = has_tip() && scanned() == chain->height();
      } else if (!synced && chance(60)) {
        // A reset that has not finished: often the file is opened next.
        forced = 95;
      }
    } else if (kind < 80) {
      log_ << " an older version's reset";
      if (!earlier_reset()) {
        log_ << ": none, mine 1";
        mine(1, false);
        synced = sync();
      } else if (chance(50)) {
        // This version's first round of the file fails, and the operator
        // answers.
        log_ << "; its first round fails";
        node.set_error("getblockchaininfo", -28, "Loading block index\u2026");
        const ReadMarks marks = read_marks();
        const auto first = w->sync(kLongBudget);
        EXPECT_FALSE(first);
        node.clear_scripts();
        judge_round(marks, first, {chain.get()}, true, true, "the file's first round");
        check(false);
        operate();
        synced = has_tip() && scanned() == chain->height();
      }
    } else {
      const uint32_t how = pick(0, 99);
      Reopen mode = how < 30 ? Reopen::Plain : how < 50 ? Reopen::Unbounded : how < 57 ? Reopen::UnboundedDamaged
                                                                                      : earlier_release();
      // The previous release cannot write a file while a deeper
      // reorganisation stands; earlier releases held no unsettled verdict.
      if ((mode == Reopen::PreviousRelease || mode == Reopen::PreviousDamaged) && fork()) mode = Reopen::OlderRelease;
      if (mode != Reopen::Plain && mode != Reopen::Unbounded && mode != Reopen::UnboundedDamaged &&
          !no_unsettled_verdict())
        mode = Reopen::Unbounded;
      log_ << " reopen" << reopen_name(mode);
      reopen(mode);
      if (!w) break;
      if (mode == Reopen::PreviousDamaged) {
        // Often a command that does not sync opens it first.
        OwnDraws own(*this, node_rng_);
        if (chance(50)) {
          log_ << ";";
          command_without_sync();
          if (!w) break;
        }
      }
      // Often rescanned before its first round.
      if (mode != Reopen::Plain && chance(50)) forced = 65;
    }
    // A deeper reorganisation the sync named is answered now, unless the
    // operator waits for the node; one under way is waited for now or later.
    if (!failed() && !hold && (deep_ || (fork() && chance(50)))) synced = recover();
    check(synced);
  }

  // A refused round the operator let stand is answered now.
  if (!failed() && (deep_ || fork())) check(recover());

  // The end: the chain passes every withdrawal's expiry and the window,
  // the wallet follows, each refusal's block is rescanned from, and the
  // operator's rescans leave every withdrawal with the chain's answer.
  if (!failed()) {
    uint32_t last = 0;
    for (const auto& m : made_) last = std::max(last, m.expiry);
    log_ << "\n  end (" << seconds() << " s): mine past " << last + kDepth;
    if (chain->height() <= last + kDepth) mine(last + kDepth + 1 - chain->height(), false);
    check(sync());
    if (!failed() && (deep_ || fork())) check(recover());
  }
  if (!failed() && !refusals_.empty()) {
    std::set<uint32_t> done;
    const std::vector<Refusal> named = refusals_;
    for (const auto& r : named)
      if (done.insert(r.floor).second && !failed()) follow(r);
  }
  if (!failed()) operate();
  // The exchange's cursor out of the scan's reach at the end: the operator
  // runs the rescan its refusal names, and the exchange lists again.
  if (!failed() && book_.refused && !fork() && scan_on_node()) {
    OwnDraws own(*this, exchange_rng_);
    log_ << "\n  end: the exchange lists";
    exchange_list();
    if (book_.refused && !failed()) {
      exchange_follow();
      EXPECT_FALSE(book_.refused) << "the exchange's cursor is refused after the rescan its refusal named";
    }
  }
  log_ << "\n  the exchange's cursor: " << counts_.above << " rescans out of its reach, " << counts_.reaching
       << " reaching it; " << counts_.refused << " refusals, " << counts_.followed << " rescans following one, "
       << counts_.again << " listings again; " << counts_.withheld << " listings from the first row without a cursor; "
       << counts_.kept_refused << " kept cursors out of reach";
  if (!failed()) {
    EXPECT_FALSE(fork()) << "a deeper reorganisation stands at the end";
    const auto chain_now = on_chain();
    for (const auto& m : made_) {
      const auto s = exchange::withdrawal_status(*w, m.txid);
      const bool mined = chain_now.contains(m.txid);
      if (m.flagged && !m.read_mined) continue;
      EXPECT_EQ(s.status, mined ? "mined" : "expired") << m.id << " " << m.txid << " at the end";
      if (mined) {
        EXPECT_TRUE(s.final) << m.id << " " << m.txid << " mined, not final at the end";
      }
    }
  }
  if (failed() || std::getenv("VE_RESCAN_WALK_LOG")) std::cout << log_.str() << "\n";
}

// The walks to take: VE_RESCAN_WALK_SEEDS ("5,12l,..."; "l" for a late
// wallet) replaces the default ones when a developer explores more seeds.
std::vector<WalkRow> walks() {
  const char* env = std::getenv("VE_RESCAN_WALK_SEEDS");
  if (!env || !*env) return {std::begin(kWalks), std::end(kWalks)};
  std::vector<WalkRow> out;
  std::stringstream in(env);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back({static_cast<uint32_t>(std::stoul(item)), item.back() == 'l'});
  return out;
}

// One test per walk, so that ctest runs them side by side.
class RescanWalkSeed : public RescanWalk, public ::testing::WithParamInterface<WalkRow> {};

TEST_P(RescanWalkSeed, RandomSequencesKeepEveryPaymentsAnswer) {
  if (HasFatalFailure()) return;
  walk(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Walks, RescanWalkSeed, ::testing::ValuesIn(walks()),
                         [](const ::testing::TestParamInfo<WalkRow>& info) {
                           return "seed" + std::to_string(info.param.seed) + (info.param.late ? "late" : "");
                         });

}  // namespace
