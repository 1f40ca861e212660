#include "sapling/block_pipeline.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

namespace sapling {

namespace {

using util::WalletError;
using Clock = std::chrono::steady_clock;

// The stop flag has no wake-up of its own for the pipeline's threads: they
// look at it between waits of this length.
constexpr auto kPoll = std::chrono::milliseconds(20);

// A block that cannot be read or decrypted: the scan leaves there at the
// latest, so nothing after it is needed.
bool is_last(const ReadyBlock& r) { return !r.block || !r.decrypted; }

}  // namespace

size_t window_batches(unsigned decrypt_threads) {
  const size_t ahead = (size_t{decrypt_threads} * kDecryptAheadPerThread + kBlockBatch - 1) / kBlockBatch;
  return std::min(kMaxWindowBatches, kFetchThreads + 1 + ahead);
}

ReadyBlock prepare_block(uint32_t height, std::vector<uint8_t>& bytes, const SaplingKeyList& sapling_keys,
                         const orchard_pool::OrchardKeyList& orchard_keys) {
  ReadyBlock r;
  r.height = height;
  try {
    r.block = parse_block(bytes);
    if (!r.block) return r;
    std::vector<uint8_t>().swap(bytes);
    r.decrypted = decrypt_block(sapling_keys, orchard_keys, *r.block);
  } catch (const std::bad_alloc&) {
    r.block = util::fail(WalletError::internal("block " + std::to_string(height) + ": not enough memory to scan it"));
  } catch (const std::exception& e) {
    r.block = util::fail(WalletError::internal("block " + std::to_string(height) + ": " + e.what()));
  }
  return r;
}

BlockPipeline::BlockPipeline(uint32_t start, uint32_t end, size_t window, BlockSource fetch,
                             const SaplingKeyList& sapling_keys, const orchard_pool::OrchardKeyList& orchard_keys,
                             const chainsync::StopSignal& stop)
    : start_(start),
      end_(end),
      window_(std::max<size_t>(window, 1)),
      fetch_(std::move(fetch)),
      sapling_keys_(sapling_keys),
      orchard_keys_(orchard_keys),
      stop_(stop),
      next_fetch_(start) {}

BlockPipeline::~BlockPipeline() { shut(); }

bool BlockPipeline::spawn(std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
    return true;
  } catch (const std::exception&) {
    // Fewer threads only make the scan slower; none at all is an error.
    return false;
  }
}

util::Status BlockPipeline::start(unsigned decrypt_threads) {
  for (unsigned i = 0; i < kFetchThreads; ++i)
    if (!spawn([this] { fetch_loop(); })) break;
  if (threads_.empty()) return util::fail(WalletError::internal("cannot start the block fetch thread"));
  const size_t fetchers = threads_.size();
  for (unsigned i = 0; i < std::max(decrypt_threads, 1u); ++i)
    if (!spawn([this] { decrypt_loop(); })) break;
  if (threads_.size() == fetchers) {
    shut();
    return util::fail(WalletError::internal("cannot start the block decryption thread"));
  }
  return {};
}

void BlockPipeline::shut() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  work_cv_.notify_all();
  threads_.clear();
}

bool BlockPipeline::over() const { return shut_ || stop_.is_set(); }

bool BlockPipeline::may_claim() const {
  // The first batch goes alone: a round often needs no more, and when it
  // shows a break in the chain nothing after it is asked for.
  if (batches_.empty() && !first_fetched_) return next_fetch_ == start_;
  return first_fetched_ && batches_.size() < window_;
}

bool BlockPipeline::fetch_ended() const { return next_fetch_ > end_ || next_fetch_ > limit_; }

bool BlockPipeline::fetching_any() const {
  return std::any_of(batches_.begin(), batches_.end(), [](const Batch& b) { return !b.fetched; });
}

BlockPipeline::Take BlockPipeline::next(std::optional<Clock::time_point> deadline, ReadyBlock& block,
                                        WalletError& error) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (over()) return Take::Done;
    if (batches_.empty()) {
      if (fetch_ended()) return Take::Done;
    } else if (Batch& b = batches_.front(); b.fetched) {
      if (b.error) {
        error = std::move(*b.error);
        b.error.reset();
        return Take::Error;
      }
      if (b.taken == b.blocks.size()) {
        batches_.pop_front();
        work_cv_.notify_all();  // room for another batch
        continue;
      }
      if (Slot& slot = b.blocks[b.taken]; slot.state == Slot::Ready) {
        block = std::move(slot.ready);
        ++b.taken;
        return Take::Block;
      }
    }
    auto until = Clock::now() + kPoll;
    if (deadline && *deadline < until) until = *deadline;
    ready_cv_.wait_until(lock, until);
    if (deadline && Clock::now() >= *deadline) return Take::TimedOut;
  }
}

BlockMessage BlockPipeline::fetch_guarded(uint32_t first, uint32_t last) {
  try {
    return fetch_(first, last);
  } catch (const std::exception& e) {
    return WalletError::internal("getblock " + std::to_string(first) + ": " + e.what());
  }
}

void BlockPipeline::fetch_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait_for(lock, kPoll, [&] { return over() || fetch_ended() || may_claim(); });
    if (over() || fetch_ended()) return;
    if (!may_claim()) continue;
    const uint32_t first = next_fetch_;
    const uint32_t last = std::min(first + (kBlockBatch - 1), end_);
    next_fetch_ = last + 1;
    // References to deque elements survive pushes and pops at the ends;
    // this batch stays until the scanning thread has taken all of it.
    Batch& batch = batches_.emplace_back();
    batch.first = first;
    lock.unlock();
    BlockMessage m = fetch_guarded(first, last);
    lock.lock();
    if (auto* e = std::get_if<WalletError>(&m)) {
      batch.error = std::move(*e);
      // Nothing above the failed batch is needed.
      limit_ = std::min(limit_, first - 1);
    } else {
      auto& raw = std::get<BlockBatch>(m);
      batch.blocks.resize(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) {
        batch.blocks[i].height = raw[i].first;
        batch.blocks[i].raw = std::move(raw[i].second);
      }
    }
    batch.fetched = true;
    first_fetched_ = true;
    work_cv_.notify_all();
    ready_cv_.notify_one();
  }
}

BlockPipeline::Slot* BlockPipeline::find_work() {
  for (Batch& b : batches_) {
    if (!b.fetched) continue;
    for (size_t i = b.taken; i < b.blocks.size(); ++i) {
      Slot& s = b.blocks[i];
      if (s.height > limit_) return nullptr;
      if (s.state == Slot::Waiting) return &s;
    }
  }
  return nullptr;
}

void BlockPipeline::decrypt_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    Slot* slot = nullptr;
    work_cv_.wait_for(lock, kPoll, [&] { return over() || (slot = find_work()) != nullptr; });
    if (over()) return;
    if (!slot) {
      // Nothing more comes once fetching has ended and every fetched block
      // is taken care of.
      if (fetch_ended() && !fetching_any()) return;
      continue;
    }
    slot->state = Slot::Working;
    std::vector<uint8_t> raw = std::move(slot->raw);
    const uint32_t height = slot->height;
    lock.unlock();
    ReadyBlock r = prepare_block(height, raw, sapling_keys_, orchard_keys_);
    lock.lock();
    if (is_last(r)) limit_ = std::min(limit_, height);
    slot->ready = std::move(r);
    slot->state = Slot::Ready;
    ready_cv_.notify_one();
  }
}

}  // namespace sapling
