// A small coverage-guided driver for the fuzz targets where clang's libFuzzer
// is not at hand. The targets stay libFuzzer targets (LLVMFuzzerTestOneInput);
// this file gives them what libFuzzer would: g++'s -fsanitize-coverage=trace-pc
// callbacks become edge counters, its trace-cmp callbacks and the sanitizer's
// memcmp/strcmp hooks feed a table of compared values that the mutator splices
// in, and inputs that reach new (edge, hit-count bucket) pairs are kept.
//
// Flags follow libFuzzer's spelling: -runs=N -max_total_time=S -max_len=N
// -timeout=S -rss_limit_mb=N -seed=N -artifact_prefix=P -print_final_stats=1.
// Positional arguments are corpus folders (the first one receives new
// inputs) or, when every one is a file, inputs to run once each.
//
// This file must be compiled without -fsanitize-coverage.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The linked fuzz target. LLVMFuzzerInitialize is weak, so main calls it only when the target
// defines it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Supplied by the sanitizer runtime. main registers on_death with it so a sanitizer report still
// writes out the input that was running.
extern "C" void __sanitizer_set_death_callback(void (*)(void));

namespace {

// The edge map has 2^18 = 262,144 one-byte counters, indexed by hashed return addresses.
constexpr size_t kMapBits = 18;
constexpr size_t kMapSize = size_t{1} << kMapBits;

// Hit counts for the current run. They are zeroed before each input and saturate at 255.
uint8_t g_counters[kMapSize];
uint8_t g_seen_buckets[kMapSize];  // one bit per hit-count bucket ever seen
// Hash of the previous location, kept per thread. Combining it with the current one makes a
// counter stand for an edge rather than a single point.
thread_local uintptr_t t_prev = 0;
// True only while the target runs, so comparisons made by the driver itself are not recorded.
std::atomic<bool> g_running{false};

// Compared values, recorded while an input runs.
constexpr size_t kCmpSlots = 512;
// One compared operand of at most 32 bytes. A slot never written keeps len 0, and the mutator
// skips such slots.
struct CmpEntry {
  uint8_t len = 0;
  uint8_t bytes[32];
};
CmpEntry g_cmp[kCmpSlots];
// Ring position. Slots are overwritten in turn, so the table holds the most recent 512 operands.
std::atomic<size_t> g_cmp_next{0};

// Records one operand, cut to 32 bytes; a 40-byte memcmp keeps its first 32. Nothing is recorded
// between inputs or for empty operands.
inline void note_cmp(const void* p, size_t n) {
  if (!g_running.load(std::memory_order_relaxed) || n == 0) return;
  if (n > 32) n = 32;
  CmpEntry& e = g_cmp[g_cmp_next.fetch_add(1, std::memory_order_relaxed) % kCmpSlots];
  std::memcpy(e.bytes, p, n);
  e.len = static_cast<uint8_t>(n);
}

template <class T>
inline void note_pair(T a, T b) {
  // Equal operands are not recorded, since the input already matches there.
  if (a == b) return;
  note_cmp(&a, sizeof a);
  note_cmp(&b, sizeof b);
}

// Maps a hit count to one bucket bit: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128 and up. So a counter
// going from 5 hits to 6 gives nothing new, but going from 7 to 8 does.
inline uint8_t bucket_bit(uint8_t count) {
  if (count == 0) return 0;
  if (count == 1) return 1;
  if (count == 2) return 2;
  if (count == 3) return 4;
  if (count < 8) return 8;
  if (count < 16) return 16;
  if (count < 32) return 32;
  if (count < 128) return 64;
  return 128;
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Hashes the return address into kMapBits bits: the multiply spreads nearby addresses apart and
  // the shift keeps the top 18 bits.
  const uintptr_t cur = (pc ^ (pc >> kMapBits)) * 0x9E3779B97F4A7C15ull >> (64 - kMapBits);
  // The index is the current hash XOR the previous one, so one counter stands for one transition
  // between two locations.
  uint8_t& c = g_counters[(cur ^ t_prev) & (kMapSize - 1)];
  if (c != 255) ++c;
  // Shifting the stored value keeps A-to-B apart from B-to-A, and stops every self-edge from
  // landing on counter 0.
  t_prev = cur >> 1;
}

// One-byte and floating-point comparisons record nothing.
void __sanitizer_cov_trace_cmp1(uint8_t a, uint8_t b) { (void)a, (void)b; }
void __sanitizer_cov_trace_cmp2(uint16_t a, uint16_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_cmp4(uint32_t a, uint32_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_const_cmp1(uint8_t a, uint8_t b) { (void)a, (void)b; }
void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) { note_pair(a, b); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
// For a switch, records each case value that differs from the switched value, at most the first 8
// cases, at the operand width. cases[1] = 32 gives 4 bytes; a width of 0 falls back to 8.
void __sanitizer_cov_trace_switch(uint64_t val, uint64_t* cases) {
  // cases[0]: count, cases[1]: bit width, then the case values.
  const uint64_t n = cases[0];
  const size_t width = static_cast<size_t>(cases[1] / 8);
  for (uint64_t i = 0; i < n && i < 8; ++i)
    if (cases[2 + i] != val) note_cmp(&cases[2 + i], width ? std::min<size_t>(width, 8) : 8);
}

// Only mismatches are recorded, with both sides at length n (then capped at 32). Compares of fewer
// than 2 bytes are skipped.
void __sanitizer_weak_hook_memcmp(void*, const void* a, const void* b, size_t n, int result) {
  if (result != 0 && n >= 2) {
    note_cmp(a, n);
    note_cmp(b, n);
  }
}
// strnlen stops each side at its terminator or at n, whichever comes first.
void __sanitizer_weak_hook_strncmp(void*, const char* a, const char* b, size_t n, int result) {
  if (result != 0) {
    note_cmp(a, strnlen(a, n));
    note_cmp(b, strnlen(b, n));
  }
}
void __sanitizer_weak_hook_strcmp(void*, const char* a, const char* b, int result) {
  if (result != 0) {
    note_cmp(a, strlen(a));
    note_cmp(b, strlen(b));
  }
}
void __sanitizer_weak_hook_strcasecmp(void*, const char* a, const char* b, int result) {
  if (result != 0) {
    note_cmp(a, strlen(a));
    note_cmp(b, strlen(b));
  }
}
// Every searched-for needle is recorded, whether or not it is found.
void __sanitizer_weak_hook_memmem(void*, const void*, size_t, const void* needle, size_t n, void*) {
  note_cmp(needle, n);
}
void __sanitizer_weak_hook_strstr(void*, const char*, const char* needle, char*) { note_cmp(needle, strlen(needle)); }

}  // extern "C"

namespace {

// Defaults for absent flags: unlimited runs, no total time limit, 4096-byte inputs, a 60 s
// timeout, a 2048 MB memory limit, and a seed chosen at start.
struct Options {
  uint64_t runs = UINT64_MAX;
  uint64_t max_total_time = 0;
  size_t max_len = 4096;
  uint64_t timeout = 60;
  uint64_t rss_limit_mb = 2048;
  uint64_t seed = 0;
  std::string artifact_prefix = "./";
  bool final_stats = false;
  std::vector<std::string> paths;
};

Options g_opt;
// Copied at the start of each run, so the crash, timeout and memory handlers write the input that
// was running.
std::vector<uint8_t> g_current;  // the input being run, for the artifact
// Start time of the running input in ms, or 0 between inputs. The watchdog thread reads it.
std::atomic<int64_t> g_input_started_ms{0};
uint64_t g_execs = 0;
// g_cov counts map slots with any bucket seen; g_ft counts (slot, bucket) pairs seen.
size_t g_cov = 0, g_ft = 0;
// Kept inputs, starting with the empty input; every mutation starts from one of these.
std::vector<std::vector<uint8_t>> g_corpus;
std::chrono::steady_clock::time_point g_start;
volatile sig_atomic_t g_stop = 0;  // SIGINT or SIGTERM: stop after this input, as libFuzzer does

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 32 hex characters. Equal inputs get equal names, so finding the same input again
// rewrites the same file.
std::string hex_name(const std::vector<uint8_t>& d) {
  // FNV-1a, 64 bits twice with two offsets: a file name, not a checksum.
  uint64_t h1 = 1469598103934665603ull, h2 = 0x84222325cbf29ce4ull;
  for (uint8_t b : d) {
    h1 = (h1 ^ b) * 1099511628211ull;
    h2 = (h2 ^ b) * 0x100000001b3ull + 7;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return buf;
}

void write_file(const std::string& path, const std::vector<uint8_t>& d) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    // An empty input still produces an empty file.
    if (!d.empty()) std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
}

// The file is named prefix + kind + "-" + hash, for example "./crash-" followed by 32 hex
// characters.
void save_artifact(const char* kind) {
  const std::string path = g_opt.artifact_prefix + kind + "-" + hex_name(g_current);
  write_file(path, g_current);
  std::fprintf(stderr, "==%d== Test unit written to %s\n", getpid(), path.c_str());
}

void on_death() { save_artifact("crash"); }

// Writes out the input, then restores the default action and raises the signal again, so the
// process ends by that signal.
void on_signal(int sig) {
  // ASan handles SEGV and friends itself; this is abort() and the like.
  save_artifact("crash");
  std::fprintf(stderr, "==%d== deadly signal %d\n", getpid(), sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

// ru_maxrss is in kilobytes on Linux, so this is the peak resident size in MB.
size_t rss_mb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) / 1024;
}

// Checks every 250 ms. After writing the input as an artifact, it exits with 70 when one input
// runs past the timeout and with 71 when resident memory passes the limit. Setting either option
// to 0 turns that check off.
void watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t started = g_input_started_ms.load();
    if (started && g_opt.timeout && now_ms() - started > static_cast<int64_t>(g_opt.timeout * 1000)) {
      std::fprintf(stderr, "==%d== ERROR: timeout after %llu seconds\n", getpid(),
                   static_cast<unsigned long long>(g_opt.timeout));
      save_artifact("timeout");
      _exit(70);
    }
    // The current resident size (not the peak), from /proc.
    size_t rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0, resident = 0;
      // The second field of statm is resident pages, taken as 4096 bytes each; 600,000 pages gives
      // 2,457,600,000 bytes / 1,048,576 = 2343 MB.
      if (std::fscanf(f, "%lu %lu", &pages, &resident) == 2) rss = resident * 4096 / (1024 * 1024);
      std::fclose(f);
    }
    if (g_opt.rss_limit_mb && rss > g_opt.rss_limit_mb) {
      std::fprintf(stderr, "==%d== ERROR: out of memory (used %zu Mb; exceeds %llu Mb)\n", getpid(), rss,
                   static_cast<unsigned long long>(g_opt.rss_limit_mb));
      save_artifact("oom");
      _exit(71);
    }
  }
}

// Runs one input; true when it reached a new (edge, bucket) pair.
bool run_one(const std::vector<uint8_t>& input) {
  g_current = input;
  // The counters and the previous-edge hash are reset so that only this input's edges count.
  std::memset(g_counters, 0, sizeof g_counters);
  t_prev = 0;
  // A copy in its own allocation, so reads past the end are caught.
  uint8_t* copy = new uint8_t[input.size() ? input.size() : 1];
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  // The start is stamped just before the call and cleared just after it, so the watchdog times
  // only the target.
  g_input_started_ms.store(now_ms());
  g_running.store(true, std::memory_order_relaxed);
  LLVMFuzzerTestOneInput(copy, input.size());
  g_running.store(false, std::memory_order_relaxed);
  g_input_started_ms.store(0);
  delete[] copy;
  ++g_execs;
  bool fresh = false;
  // Scans eight counters at a time and skips all-zero words, which make up most of the map.
  const uint64_t* words = reinterpret_cast<const uint64_t*>(g_counters);
  for (size_t w = 0; w < kMapSize / 8; ++w) {
    if (!words[w]) continue;
    for (size_t i = w * 8; i < w * 8 + 8; ++i) {
      const uint8_t bit = bucket_bit(g_counters[i]);
      // A pair is new when its bucket bit has not been seen before in that slot. A slot seen with
      // 1 hit (bit 1) that now has 5 (bit 8) adds a feature but no new coverage.
      if (!bit || (g_seen_buckets[i] & bit)) continue;
      // g_cov grows only the first time a slot gets any bit at all.
      if (!g_seen_buckets[i]) ++g_cov;
      g_seen_buckets[i] |= bit;
      ++g_ft;
      fresh = true;
    }
  }
  return fresh;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips entries whose names start with a dot, including "." and "..". Nested folders are not
      // entered.
      if (e->d_name[0] == '.') continue;
      std::string p = dir + "/" + e->d_name;
      if (!is_dir(p)) out.push_back(std::move(p));
    }
    closedir(d);
  }
  // Sorted so a folder loads in the same order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Applies 1 to 8 random edits in a row, then cuts the result to max_len. Some edits can grow it
  // past the limit: the truncating splice, and an overwrite that falls back to inserting.
  void mutate(std::vector<uint8_t>& d, size_t max_len) {
    const int rounds = 1 + static_cast<int>(below(8));
    for (int r = 0; r < rounds; ++r) once(d, max_len);
    if (d.size() > max_len) d.resize(max_len);
  }

  // Uniform in [0, n). For n = 0 it returns 0 instead of asking the distribution for an empty
  // range.
  size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

 private:
  void insert(std::vector<uint8_t>& d, const uint8_t* p, size_t n) {
    const size_t at = below(d.size() + 1);
    d.insert(d.begin() + static_cast<ptrdiff_t>(at), p, p + n);
  }
  // When the data is shorter than the value, the value is inserted instead, so the whole value
  // still goes in.
  void overwrite(std::vector<uint8_t>& d, const uint8_t* p, size_t n) {
    if (d.size() < n) {
      insert(d, p, n);
      return;
    }
    const size_t at = below(d.size() - n + 1);
    std::memcpy(d.data() + at, p, n);
  }

  void once(std::vector<uint8_t>& d, size_t max_len) {
    static const uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, 0xfd, 0xfc, '0', '9', '"', '\\',
                                           '{', '}', '[', ']', ',', ':', ' ', '-', '.', 'e', 'u', '\n'};
    // Empty data draws only from the three edits that can insert. Otherwise all 14 are drawn, and
    // draw 13 goes to the default case.
    switch (below(d.empty() ? 3 : 14)) {
      case 0: {  // insert random bytes
        uint8_t b[8];
        const size_t n = 1 + below(sizeof b);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(below(256));
        if (d.size() + n <= max_len) insert(d, b, n);
        break;
      }
      case 1: {  // insert or overwrite a compared value
        const CmpEntry e = g_cmp[below(kCmpSlots)];
        if (!e.len) break;
        // Half the time, or whenever inserting would pass max_len, the value is written over
        // existing bytes.
        if (below(2) || d.size() + e.len > max_len) overwrite(d, e.bytes, e.len);
        else insert(d, e.bytes, e.len);
        break;
      }
      case 2: {  // an interesting byte
        const uint8_t b = kInteresting[below(sizeof kInteresting)];
        if (d.empty() || below(2)) {
          if (d.size() < max_len) insert(d, &b, 1);
        } else {
          d[below(d.size())] = b;
        }
        break;
      }
      case 3: d[below(d.size())] ^= static_cast<uint8_t>(1u << below(8)); break;
      case 4: d[below(d.size())] = static_cast<uint8_t>(below(256)); break;
      case 5: {  // erase a range
        const size_t at = below(d.size());
        // Erases at most 16 bytes and never runs past the end: at index 10 of a 12-byte input it
        // erases 1 or 2 bytes.
        const size_t n = 1 + below(std::min<size_t>(d.size() - at, 16));
        d.erase(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // duplicate a range
        const size_t at = below(d.size());
        const size_t n = 1 + below(std::min<size_t>(d.size() - at, 64));
        if (d.size() + n > max_len) break;
        std::vector<uint8_t> part(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
        insert(d, part.data(), part.size());
        break;
      }
      case 7: {  // copy a range over another place
        const size_t at = below(d.size());
        const size_t n = 1 + below(std::min<size_t>(d.size() - at, 64));
        std::vector<uint8_t> part(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
        overwrite(d, part.data(), part.size());
        break;
      }
      case 8: {  // add to a byte, a 16-bit or a 32-bit word
        // The width is 1, 2 or 4 bytes. A delta from -16 to 16 is added in host byte order and
        // stored back at the same width, dropping the higher bytes.
        const size_t width = size_t{1} << below(3);
        if (d.size() < width) break;
        const size_t at = below(d.size() - width + 1);
        uint32_t v = 0;
        std::memcpy(&v, d.data() + at, width);
        v += static_cast<uint32_t>(static_cast<int>(below(33)) - 16);
        std::memcpy(d.data() + at, &v, width);
        break;
      }
      case 9: {  // a decimal number as text
        static const uint64_t kNums[] = {0, 1, 2, 127, 128, 255, 256, 65535, 65536, 2147483647, 2147483648ull,
                                         4294967295ull, 4294967296ull, 9007199254740993ull, 18446744073709551615ull};
        // Half the time a boundary value from kNums, otherwise a number from 0 to 99,999. One in
        // four gets a minus sign.
        std::string s = std::to_string(below(2) ? kNums[below(std::size(kNums))] : below(100000));
        if (below(4) == 0) s = "-" + s;
        if (d.size() + s.size() <= max_len) insert(d, reinterpret_cast<const uint8_t*>(s.data()), s.size());
        break;
      }
      case 10: {  // splice with another corpus entry
        if (g_corpus.empty()) break;
        const auto& other = g_corpus[below(g_corpus.size())];
        if (other.empty()) break;
        const size_t at = below(other.size());
        // The piece runs from index at up to any point before the other entry's end.
        const size_t n = 1 + below(other.size() - at);
        // Either cuts d at a random point and appends the piece, relying on mutate to trim the
        // result, or inserts the piece whole if it fits.
        if (below(2)) {
          const size_t cut = below(d.size() + 1);
          d.resize(cut);
          d.insert(d.end(), other.begin() + static_cast<ptrdiff_t>(at),
                   other.begin() + static_cast<ptrdiff_t>(at + n));
        } else if (d.size() + n <= max_len) {
          insert(d, other.data() + at, n);
        }
        break;
      }
      case 11: {  // swap two bytes
        std::swap(d[below(d.size())], d[below(d.size())]);
        break;
      }
      case 12: {  // truncate
        d.resize(below(d.size() + 1));
        break;
      }
      // Like case 1, but with the bytes reversed, for values the target compares in the other byte
      // order.
      default: {  // a compared value turned around (other byte order)
        CmpEntry e = g_cmp[below(kCmpSlots)];
        if (!e.len) break;
        std::reverse(e.bytes, e.bytes + e.len);
        overwrite(d, e.bytes, e.len);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

void print_status(const char* what) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
  size_t bytes = 0;
  for (const auto& c : g_corpus) bytes += c.size();
  // exec/s is total executions divided by elapsed seconds; rss is the peak from rss_mb.
  std::fprintf(stderr, "#%llu\t%s cov: %zu ft: %zu corp: %zu/%zub exec/s: %llu rss: %zuMb\n",
               static_cast<unsigned long long>(g_execs), what, g_cov, g_ft, g_corpus.size(), bytes,
               static_cast<unsigned long long>(secs > 0 ? g_execs / secs : 0), rss_mb());
}

// Parses base 10; text that is not a number gives 0.
uint64_t number(const char* s) { return std::strtoull(s, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  // Arguments not starting with '-' are paths. Flags without '=' are skipped silently, and unknown
  // flags with '=' get a notice.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      g_opt.paths.emplace_back(a);
      continue;
    }
    const char* eq = std::strchr(a, '=');
    if (!eq) continue;
    const std::string key(a + 1, eq);
    const char* v = eq + 1;
    if (key == "runs") g_opt.runs = number(v);
    else if (key == "max_total_time") g_opt.max_total_time = number(v);
    else if (key == "max_len") g_opt.max_len = number(v);
    else if (key == "timeout") g_opt.timeout = number(v);
    else if (key == "rss_limit_mb") g_opt.rss_limit_mb = number(v);
    else if (key == "seed") g_opt.seed = number(v);
    else if (key == "artifact_prefix") g_opt.artifact_prefix = v;
    else if (key == "print_final_stats") g_opt.final_stats = number(v) != 0;
    else std::fprintf(stderr, "INFO: flag -%s ignored\n", key.c_str());
  }
  // A seed of 0, whether given or by default, is replaced by time XOR process id. It is printed
  // below, so a run can be repeated with -seed.
  if (!g_opt.seed) g_opt.seed = static_cast<uint64_t>(now_ms()) ^ static_cast<uint64_t>(getpid());
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  __sanitizer_set_death_callback(on_death);
  signal(SIGABRT, on_signal);
  signal(SIGFPE, on_signal);
  signal(SIGILL, on_signal);
  // SIGINT and SIGTERM only set g_stop. The loop checks it between inputs, so the current input
  // finishes first.
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  // Detached with no join; it runs until _exit ends the process.
  std::thread(watchdog).detach();
  g_start = std::chrono::steady_clock::now();

  // Only files: run each once (reproducing a finding).
  const bool replay = !g_opt.paths.empty() &&
                      std::none_of(g_opt.paths.begin(), g_opt.paths.end(), [](const std::string& p) { return is_dir(p); });
  // Replay happens only when every path is a file. The coverage result of each run is ignored.
  if (replay) {
    for (const auto& p : g_opt.paths) {
      std::vector<uint8_t> d;
      if (!read_file(p, d)) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
      }
      std::fprintf(stderr, "Running: %s\n", p.c_str());
      run_one(d);
      std::fprintf(stderr, "Executed %s\n", p.c_str());
    }
    return 0;
  }

  std::fprintf(stderr, "INFO: Seed: %llu\n", static_cast<unsigned long long>(g_opt.seed));
  // New inputs are written to the first path. With no paths they stay only in memory.
  const std::string out_dir = g_opt.paths.empty() ? "" : g_opt.paths.front();
  uint64_t new_units = 0;
  // The empty input first, then every file of every folder.
  run_one({});
  // The empty input runs first, to set base coverage, and becomes entry 0 of the corpus whether or
  // not it reached anything new.
  g_corpus.emplace_back();
  for (const auto& dir : g_opt.paths) {
    for (const auto& p : list_dir(dir)) {
      std::vector<uint8_t> d;
      if (!read_file(p, d)) continue;
      // Seed files longer than max_len are cut down before running, and are kept only if they
      // reach a new pair.
      if (d.size() > g_opt.max_len) d.resize(g_opt.max_len);
      if (run_one(d)) g_corpus.push_back(std::move(d));
    }
  }
  print_status("INITED");

  Mutator mut(g_opt.seed);
  auto last_print = std::chrono::steady_clock::now();
  std::vector<uint8_t> cand;
  while (g_execs < g_opt.runs && !g_stop) {
    if (g_opt.max_total_time &&
        std::chrono::steady_clock::now() - g_start >= std::chrono::seconds(g_opt.max_total_time))
      break;
    // Newer entries are chosen more often: they tend to be deeper.
    const size_t n = g_corpus.size();
    // Half the picks come from the last 64 entries at most, the rest uniformly from all. With 100
    // entries, a recent pick is an index from 36 to 99.
    const size_t pick = mut.below(2) ? n - 1 - mut.below(std::min<size_t>(n, 64)) : mut.below(n);
    // The chosen entry is copied, so mutating the copy leaves the corpus unchanged.
    cand = g_corpus[pick];
    mut.mutate(cand, g_opt.max_len);
    if (run_one(cand)) {
      g_corpus.push_back(cand);
      ++new_units;
      // Saved under its hash name, so the same input found again rewrites the same file.
      if (!out_dir.empty()) write_file(out_dir + "/" + hex_name(cand), cand);
    }
    // Status is printed at most every 30 seconds, and checked only between inputs.
    if (std::chrono::steady_clock::now() - last_print > std::chrono::seconds(30)) {
      print_status("pulse");
      last_print = std::chrono::steady_clock::now();
    }
  }
  print_status("DONE");
  if (g_opt.final_stats) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::fprintf(stderr, "stat::number_of_executed_units: %llu\n", static_cast<unsigned long long>(g_execs));
    std::fprintf(stderr, "stat::average_exec_per_sec:     %llu\n",
                 static_cast<unsigned long long>(secs > 0 ? g_execs / secs : 0));
    std::fprintf(stderr, "stat::new_units_added:          %llu\n", static_cast<unsigned long long>(new_units));
    std::fprintf(stderr, "stat::peak_rss_mb:              %zu\n", rss_mb());
  }
  _exit(0);  // no destructors: detached threads may still run
}
