// ThreadSanitizer's suppressions and options for the test programs and
// benchmarks (built in under ThreadSanitizer only, once into each program).
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_options();

// None. The shielded bridge's Rust side is not built with ThreadSanitizer,
// so its hand-overs between threads (the proof work pool's jobs and
// results, the tables a library builds on first use) would read as races;
// the bridge keeps them out of the reports itself (see
// rust/shielded/src/sanitizer.rs), and every race the runtime sees is
// reported. A suppression added here names a frame of the Rust libraries
// only, never the wallet's code or the bridge's own functions.
extern "C" const char* __tsan_default_suppressions() { return ""; }

// The longest access history: a thread that proves records a great many
// accesses in one proof (its share of the libraries' work, seen through
// their memcpy and malloc calls), and with a shorter history a report about
// one of its earlier accesses can show "[failed to restore the stack]" for
// it instead of where it happened.
extern "C" const char* __tsan_default_options() { return "history_size=7"; }
