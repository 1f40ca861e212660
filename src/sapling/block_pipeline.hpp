// The blocks of one scan on their way from the node to the scanning
// thread: fetched ahead over several connections, read and trial-decrypted
// ahead on several threads, handed over in height order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "orchard_pool/orchard.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/notes.hpp"
#include "sapling/scan.hpp"
#include "sync/stop.hpp"
#include "util/error.hpp"

namespace sapling {

// Blocks asked for in one JSON-RPC batch.
inline constexpr uint32_t kBlockBatch = 20;
// Threads fetching batches at once, each over its own connection: one
// connection delivers blocks at about one core's decryption rate.
inline constexpr unsigned kFetchThreads = 3;
// Most trial-decryption threads of one scan, whatever the options say.
inline constexpr unsigned kMaxDecryptThreads = 64;
// Blocks each decryption thread may be ahead of the scanning thread, which
// sets how many batches are held at once (see `window_batches`).
inline constexpr uint32_t kDecryptAheadPerThread = 4;
// Most batches held at once, fetched or being fetched, whatever the number
// of threads: with blocks of at most 2 MB, 160 blocks bound the memory.
inline constexpr size_t kMaxWindowBatches = 8;

// Raw blocks in increasing height order, or the error that ended fetching.
using BlockBatch = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
using BlockMessage = std::variant<BlockBatch, util::WalletError>;
// Fetches the blocks `from`..`to`; may be called from several threads at once.
using BlockSource = std::function<BlockMessage(uint32_t from, uint32_t to)>;

// Batches held at once by a scan with `decrypt_threads` decryption threads:
// one per fetch thread, one being scanned and enough for every decryption
// thread to be kDecryptAheadPerThread blocks ahead, at most kMaxWindowBatches.
size_t window_batches(unsigned decrypt_threads);


// A block made ready for the scanning thread: read and trial-decrypted.
// `decrypted` means something only when `block` was read.
struct ReadyBlock {
  uint32_t height = 0;
  util::Result<ParsedBlock> block;
  util::Result<DecryptedBlock> decrypted;
};

// Reads and trial-decrypts one block; frees `bytes` once read. Never
// throws: running out of memory on the way, or any other exception, is the
// block's error.
ReadyBlock prepare_block(uint32_t height, std::vector<uint8_t>& bytes, const SaplingKeyList& sapling_keys,
                         const orchard_pool::OrchardKeyList& orchard_keys);

// The blocks `start`..`end` on their way to the scanning thread. Fetch
// threads claim batches of heights in increasing order, the first one alone,
// then while fewer than `window` batches are held; decryption threads read
// and trial-decrypt fetched blocks, lowest height first; the scanning thread
// takes the ready blocks in height order and frees a batch once it has taken
// all of it. A batch's fetch error reaches the scanning thread in its place,
// after every block below it. A block that cannot be read or decrypted ends
// the work above it. The key lists and the stop flag must outlive the
// pipeline.
class BlockPipeline {
 public:
  BlockPipeline(uint32_t start, uint32_t end, size_t window, BlockSource fetch, const SaplingKeyList& sapling_keys,
                const orchard_pool::OrchardKeyList& orchard_keys, const chainsync::StopSignal& stop);
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  ~BlockPipeline();

  // Starts kFetchThreads fetch threads and `decrypt_threads` decryption
  // threads; fewer when the system refuses more, an error when not even
  // one of a kind starts.
  util::Status start(unsigned decrypt_threads);

  enum class Take { Block, Error, Done, TimedOut };

  // For the scanning thread: the next block in height order into `block`,
  // or the error in its place into `error`; Done once every block was taken
  // or the stop flag is set; TimedOut at `deadline` (when given).
  Take next(std::optional<std::chrono::steady_clock::time_point> deadline, ReadyBlock& block,
            util::WalletError& error);

  // Ends the threads (a fetch in flight runs to its end or to the client's
  // own stop) and joins them.
  void shut();

 private:
  struct Slot {
    enum State : uint8_t { Waiting, Working, Ready };
    uint32_t height = 0;
    std::vector<uint8_t> raw;
    State state = Waiting;
    ReadyBlock ready;
  };
  struct Batch {
    uint32_t first = 0;
    bool fetched = false;
    std::optional<util::WalletError> error;
    std::vector<Slot> blocks;
    size_t taken = 0;  // blocks the scanning thread has taken
  };

  bool spawn(std::function<void()> body);
  bool over() const;
  bool fetch_ended() const;
  bool may_claim() const;
  bool fetching_any() const;
  Slot* find_work();
  BlockMessage fetch_guarded(uint32_t first, uint32_t last);
  void fetch_loop();
  void decrypt_loop();

  const uint32_t start_;
  const uint32_t end_;
  const size_t window_;
  const BlockSource fetch_;
  const SaplingKeyList& sapling_keys_;
  const orchard_pool::OrchardKeyList& orchard_keys_;
  const chainsync::StopSignal& stop_;

  std::mutex mu_;
  std::condition_variable work_cv_;   // fetch and decryption threads
  std::condition_variable ready_cv_;  // the scanning thread
  std::deque<Batch> batches_;
  uint32_t next_fetch_;
  // The highest block the scan may still need: below a failed batch, at a
  // block that cannot be read or decrypted.
  uint32_t limit_ = std::numeric_limits<uint32_t>::max();
  bool first_fetched_ = false;
  bool shut_ = false;
  // Last: joined (by clearing) before the members above go.
  std::vector<std::jthread> threads_;
};

}  // namespace sapling
