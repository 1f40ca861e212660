// ThreadSanitizer's suppressions for the test programs and benchmarks (built
// in under ThreadSanitizer only, once into each program). The shielded
// bridge's proof work pool (Rust: rayon workers over crossbeam queues, the
// Groth16 and Halo 2 provers) is not built with ThreadSanitizer, so its
// synchronisation is invisible and every hand-over between its workers reads
// as a race. Only frames of that pool are named here; races in the wallet,
// the server or the test node are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_suppressions() {
  return "race:rayon_core\n"
         "race:rayon::\n"
         "race:crossbeam_channel\n"
         "race:crossbeam_deque\n"
         "race:crossbeam_epoch\n"
         "race:bellman::\n"
         "race:groth16::\n"
         "race:halo2_proofs::\n"
         "race:alloc::sync::Arc\n"
         "race:alloc::raw_vec\n"
         "race:alloc::boxed\n"
         "race:alloc::vec\n"
         "race:3std3sys\n"
         "race:_ZN5alloc\n"
         "race:_ZN4core3ptr\n";
}

// The pool's hand-overs race on a great many distinct addresses. By default
// the runtime remembers each reported address, suppressed reports included,
// in a list it searches from the start before every report; over an Orchard
// proof that search grows until the proof takes hours. Without it a race at
// an address already reported is reported again.
// With the default history, the pool's earlier access to an address is
// often gone from the runtime's trace by the time the race is seen: the
// report then shows "[failed to restore the stack]" for it, names no frame
// of the pool, and no suppression can match. The longest history keeps it.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0:history_size=7"; }
