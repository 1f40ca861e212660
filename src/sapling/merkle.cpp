/*
 * Wraps the shielded bridge's tree, witness and tracker handles in three class templates,
 * instantiated for the Sapling and Orchard pools, with hex helpers for the Sapling forms. Each
 * method passes its handle or the pool tag to one bridge call and returns what the bridge wrote
 * into locals. Calls that read outside bytes report failure as an empty optional. Calls on handles
 * already held go through must, which ends the process on failure. Byte output goes through
 * try_write_bytes, which grows its buffer once when the first guess is too small.
 */
#include "sapling/merkle.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/bridge.hpp"
#include "util/hex.hpp"

namespace sapling {

namespace {

// Bridge calls on handles whose bytes were checked when they were read can
// fail only through a broken invariant; carrying on with a wrong tree could
// lose coins, so the process stops instead.
void must(int rc, const char* what) {
  if (rc == SHD_OK) return;
  // The bridge's own last error text goes to stderr before the abort.
  std::fprintf(stderr, "fatal: %s: %s\n", what, util::bridge_last_error().c_str());
  std::abort();
}

// The bytes a bridge write call gives into a buffer of `guess` bytes, or of
// the size it asks for when that is too small; none when it fails otherwise.
template <class Write>
std::optional<std::vector<uint8_t>> try_write_bytes(Write write, size_t guess) {
  std::vector<uint8_t> buf(guess);
  size_t len = 0;
  if (write(buf.data(), buf.size(), &len) != SHD_OK) {
    // A failure that did not ask for more room than it was given is not a size problem, so there
    // is no retry.
    if (len <= buf.size()) return std::nullopt;
    // For example, a guess of 1100 with a reported need of 1500 grows the buffer to 1500 and calls
    // write once more; a second failure gives none.
    buf.resize(len);
    if (write(buf.data(), buf.size(), &len) != SHD_OK) return std::nullopt;
  }
  // Shrinks to the length actually written, which on success can be less than the guess.
  buf.resize(len);
  return buf;
}

// The same for a handle whose bytes cannot fail to be written.
template <class Write, class H>
std::vector<uint8_t> write_bytes(Write write, const H* h, size_t guess) {
  // Binds the handle so that the bridge's four-argument write fits the three-argument form
  // try_write_bytes calls.
  auto bytes = try_write_bytes([&](uint8_t* buf, size_t cap, size_t* len) { return write(h, buf, cap, len); }, guess);
  // A write on a held handle that fails, for any reason, aborts here.
  if (!bytes) must(SHD_ERR, "tree write");
  return std::move(*bytes);
}

}  // namespace

template <Pool P>
CommitmentTree<P>::CommitmentTree() {
  ShdTree* t = nullptr;
  must(shd_tree_new(static_cast<uint8_t>(P), &t), "tree new");
  h_.reset(t);
}

template <Pool P>
std::optional<CommitmentTree<P>> CommitmentTree<P>::from_bytes(std::span<const uint8_t> bytes) {
  ShdTree* t = nullptr;
  // Bytes from outside may be refused, so this returns none instead of aborting; on success the
  // private constructor takes ownership of t.
  if (shd_tree_read(static_cast<uint8_t>(P), bytes.data(), bytes.size(), &t) != SHD_OK) return std::nullopt;
  return CommitmentTree(t);
}

template <Pool P>
std::vector<uint8_t> CommitmentTree<P>::to_bytes() const {
  // The 1100-byte guess only sizes the first buffer; a larger tree takes the retry in
  // try_write_bytes.
  return write_bytes(shd_tree_write, h_.get(), 1100);
}

template <Pool P>
CommitmentTree<P> CommitmentTree<P>::clone() const {
  ShdTree* t = nullptr;
  // The new handle is owned by the returned tree, and this tree keeps its own.
  must(shd_tree_clone(h_.get(), &t), "tree clone");
  return CommitmentTree(t);
}

template <Pool P>
uint64_t CommitmentTree<P>::size() const {
  uint64_t n = 0;
  must(shd_tree_size(h_.get(), &n), "tree size");
  return n;
}

template <Pool P>
Node CommitmentTree<P>::root() const {
  Node r{};
  must(shd_tree_root(h_.get(), r.data()), "tree root");
  return r;
}

template <Pool P>
util::Result<AppendOutcome> CommitmentTree<P>::append_raw(const Node& cm, std::span<ShdWitness* const> witnesses) {
  uint8_t full = 0;
  // A bridge failure returns its error before the flag is read, so the switch sees only successful
  // appends. Any flag other than the two full codes counts as Ok.
  VE_TRY(util::bridge_status(shd_tree_append(h_.get(), witnesses.data(), witnesses.size(), cm.data(), &full),
                             "note commitment"));
  switch (full) {
    case SHD_APPEND_TREE_FULL:
      return AppendOutcome::TreeFull;
    case SHD_APPEND_WITNESS_FULL:
      return AppendOutcome::WitnessFull;
    default:
      return AppendOutcome::Ok;
  }
}

template <Pool P>
util::Result<AppendOutcome> CommitmentTree<P>::append(const Node& cm, std::span<IncrementalWitness<P>* const> witnesses) {
  std::vector<ShdWitness*> raw;
  raw.reserve(witnesses.size());
  // The handles stay owned by the witnesses; raw only borrows them, in the caller's order, for
  // this one call.
  for (auto* w : witnesses) raw.push_back(w->raw());
  return append_raw(cm, raw);
}

template <Pool P>
std::optional<IncrementalWitness<P>> IncrementalWitness<P>::of_last_leaf(const CommitmentTree<P>& tree) {
  ShdWitness* w = nullptr;
  if (shd_witness_from_tree(tree.raw(), &w) != SHD_OK) return std::nullopt;
  return IncrementalWitness(w);
}

template <Pool P>
std::optional<IncrementalWitness<P>> IncrementalWitness<P>::from_bytes(std::span<const uint8_t> bytes) {
  ShdWitness* w = nullptr;
  if (shd_witness_read(static_cast<uint8_t>(P), bytes.data(), bytes.size(), &w) != SHD_OK) return std::nullopt;
  return IncrementalWitness(w);
}

template <Pool P>
std::vector<uint8_t> IncrementalWitness<P>::to_bytes() const {
  // Witnesses start with a larger guess than trees; the retry covers any witness that needs more.
  return write_bytes(shd_witness_write, h_.get(), 2400);
}

template <Pool P>
IncrementalWitness<P> IncrementalWitness<P>::clone() const {
  ShdWitness* w = nullptr;
  must(shd_witness_clone(h_.get(), &w), "witness clone");
  return IncrementalWitness(w);
}

template <Pool P>
Node IncrementalWitness<P>::root() const {
  Node r{};
  must(shd_witness_root(h_.get(), r.data()), "witness root");
  return r;
}

template <Pool P>
util::Result<std::pair<std::array<Node, 32>, uint64_t>> IncrementalWitness<P>::path() const {
  std::pair<std::array<Node, 32>, uint64_t> p{};
  // The bridge writes the sibling nodes starting at the first node's bytes, and the leaf position
  // into p.second. On failure the error is returned and p is dropped.
  VE_TRY(util::bridge_status(shd_witness_path(h_.get(), p.first[0].data(), &p.second), "witness path"));
  return p;
}

// Builds the tracker from a fresh empty CommitmentTree, a temporary that is destroyed once the
// tracker has been made from it.
template <Pool P>
WitnessedTree<P>::WitnessedTree() : WitnessedTree(CommitmentTree<P>()) {}

template <Pool P>
WitnessedTree<P>::WitnessedTree(const CommitmentTree<P>& tree) {
  ShdTracker* t = nullptr;
  // The tracker gets only the tree's raw handle; the caller keeps owning the tree.
  must(shd_tracker_new(tree.raw(), &t), "tracker new");
  h_.reset(t);
}

template <Pool P>
uint64_t WitnessedTree<P>::size() const {
  uint64_t n = 0;
  must(shd_tracker_size(h_.get(), &n), "tracker size");
  return n;
}

template <Pool P>
Node WitnessedTree<P>::root() const {
  Node r{};
  must(shd_tracker_root(h_.get(), r.data()), "tracker root");
  return r;
}

template <Pool P>
std::vector<uint8_t> WitnessedTree<P>::to_bytes() const {
  return write_bytes(shd_tracker_write_tree, h_.get(), 1100);
}

template <Pool P>
util::Result<AppendOutcome> WitnessedTree<P>::append(const Node& cm) {
  uint8_t full = 0;
  // Unlike CommitmentTree::append, no witness list is passed: the tracker appends to the witnesses
  // it already holds.
  VE_TRY(util::bridge_status(shd_tracker_append(h_.get(), cm.data(), &full), "note commitment"));
  switch (full) {
    case SHD_APPEND_TREE_FULL:
      return AppendOutcome::TreeFull;
    case SHD_APPEND_WITNESS_FULL:
      return AppendOutcome::WitnessFull;
    default:
      return AppendOutcome::Ok;
  }
}

template <Pool P>
std::optional<WitnessId> WitnessedTree<P>::witness_last_leaf() {
  WitnessId id = 0;
  if (shd_tracker_witness_last_leaf(h_.get(), &id) != SHD_OK) return std::nullopt;
  return id;
}

template <Pool P>
std::optional<WitnessId> WitnessedTree<P>::track(std::span<const uint8_t> bytes) {
  WitnessId id = 0;
  // Refused bytes give none; a successful read returns the id the bridge assigned.
  if (shd_tracker_track_bytes(h_.get(), bytes.data(), bytes.size(), &id) != SHD_OK) return std::nullopt;
  return id;
}

template <Pool P>
WitnessId WitnessedTree<P>::track(const IncrementalWitness<P>& witness) {
  WitnessId id = 0;
  // Copying a witness that is already held cannot be refused, so any failure aborts.
  must(shd_tracker_track(h_.get(), witness.raw(), &id), "tracker track");
  return id;
}

template <Pool P>
bool WitnessedTree<P>::forget(WitnessId id) {
  // Every non-OK status reads as an unknown id.
  return shd_tracker_forget(h_.get(), id) == SHD_OK;
}

template <Pool P>
std::optional<std::vector<uint8_t>> WitnessedTree<P>::witness_bytes(WitnessId id) const {
  // Calls try_write_bytes directly, not write_bytes, so an unknown id gives none instead of
  // aborting.
  return try_write_bytes(
      [&](uint8_t* buf, size_t cap, size_t* len) { return shd_tracker_write_witness(h_.get(), id, buf, cap, len); },
      2400);
}

template <Pool P>
std::optional<Node> WitnessedTree<P>::witness_root(WitnessId id) const {
  Node r{};
  if (shd_tracker_witness_root(h_.get(), id, r.data()) != SHD_OK) return std::nullopt;
  return r;
}

template <Pool P>
std::pair<uint64_t, uint64_t> WitnessedTree<P>::counts() const {
  std::pair<uint64_t, uint64_t> c{};
  must(shd_tracker_counts(h_.get(), &c.first, &c.second), "tracker counts");
  return c;
}

// Explicit instantiations for both pools, matching the extern declarations in the header, so other
// files use these without instantiating the templates themselves.
template class CommitmentTree<Pool::Sapling>;
template class CommitmentTree<Pool::Orchard>;
template class IncrementalWitness<Pool::Sapling>;
template class IncrementalWitness<Pool::Orchard>;
template class WitnessedTree<Pool::Sapling>;
template class WitnessedTree<Pool::Orchard>;

Node empty_root(Pool pool, uint8_t level) {
  Node r{};
  must(shd_tree_empty_root(static_cast<uint8_t>(pool), level, r.data()), "empty root");
  return r;
}

std::string tree_to_hex(const SaplingTree& tree) { return util::to_hex(tree.to_bytes()); }

util::Result<SaplingTree> tree_from_hex(std::string_view text) {
  auto bytes = util::from_hex(text);
  // Bad hex and bytes that the tree reader refuses both give the same corrupt-file error.
  if (!bytes) return util::fail(util::WalletError::corrupt("sapling note tree"));
  auto tree = SaplingTree::from_bytes(*bytes);
  if (!tree) return util::fail(util::WalletError::corrupt("sapling note tree"));
  return std::move(*tree);
}

std::string witness_to_hex(const SaplingWitness& witness) { return util::to_hex(witness.to_bytes()); }

std::string tree_to_hex(const SaplingWitnessedTree& tree) { return util::to_hex(tree.to_bytes()); }

}  // namespace sapling
