//! The bridge under ThreadSanitizer.
//!
//! Nothing in this crate or the libraries is built with ThreadSanitizer. It
//! sees none of their loads, stores and synchronisation (atomics, futexes),
//! only the C library calls their compiled code makes (memcpy, memset,
//! malloc, free), and by those alone every hand-over between two threads
//! looks like a race. Two kinds of hand-over would be reported:
//!
//! - The proof work pool (rayon's global pool, which the Groth16 and Halo 2
//!   provers and verifiers spread their work over). A worker copies a joined
//!   job's result into the calling thread's stack; the caller's later use of
//!   that memory, further on in the proof or after the call returned, is
//!   reported against a worker whose side of it can no longer be traced
//!   back. The workers only ever run the libraries' code, so they stop
//!   recording their memory accesses before the pool's first job; the
//!   threads that call into the bridge are watched as before.
//! - Tables a library builds on first use and then only reads (the Sapling
//!   Pedersen hash's exponent table). Whichever thread first needs one
//!   builds it; another thread reading it a moment later is ordered after
//!   that only by the library's one-time initialisation. So the first call
//!   into the bridge builds them, and every call then waits for that and
//!   acquires what it wrote.
//!
//! Without ThreadSanitizer its entry points are absent and neither happens.

use std::ffi::{c_char, c_void};
use std::sync::{Once, OnceLock};

extern "C" {
    fn dlsym(handle: *mut c_void, symbol: *const c_char) -> *mut c_void;
}

/// The running ThreadSanitizer's entry points used here.
struct Runtime {
    /// `__tsan_ignore_thread_begin`: the calling thread's reads and writes
    /// are no longer recorded.
    ignore_thread_begin: unsafe extern "C" fn(),
    /// `__tsan_release` and `__tsan_acquire` on an address of the caller's
    /// choosing.
    release: unsafe extern "C" fn(*mut c_void),
    acquire: unsafe extern "C" fn(*mut c_void),
}

/// The runtime when the program runs under ThreadSanitizer.
fn runtime() -> Option<&'static Runtime> {
    static RUNTIME: OnceLock<Option<Runtime>> = OnceLock::new();
    RUNTIME
        .get_or_init(|| {
            // A null handle is RTLD_DEFAULT: the program and every library
            // it loaded, the sanitizer's runtime among them when present.
            let find = |name: &std::ffi::CStr| unsafe { dlsym(std::ptr::null_mut(), name.as_ptr()) };
            let ignore_thread_begin = find(c"__tsan_ignore_thread_begin");
            let release = find(c"__tsan_release");
            let acquire = find(c"__tsan_acquire");
            if ignore_thread_begin.is_null() || release.is_null() || acquire.is_null() {
                return None;
            }
            // SAFETY: the runtime defines each name with these signatures.
            unsafe {
                Some(Runtime {
                    ignore_thread_begin: std::mem::transmute::<*mut c_void, unsafe extern "C" fn()>(
                        ignore_thread_begin,
                    ),
                    release: std::mem::transmute::<*mut c_void, unsafe extern "C" fn(*mut c_void)>(release),
                    acquire: std::mem::transmute::<*mut c_void, unsafe extern "C" fn(*mut c_void)>(acquire),
                })
            }
        })
        .as_ref()
}

/// Runs `f`, which may use the pool; under ThreadSanitizer the pool's
/// workers are unwatched first. The caller is never one of the workers.
pub(crate) fn on_pool<R>(f: impl FnOnce() -> R) -> R {
    static UNWATCHED: Once = Once::new();
    if let Some(rt) = runtime() {
        UNWATCHED.call_once(|| {
            // The broadcast starts the pool when this is its first use, and
            // returns once every worker has run it.
            // SAFETY: the entry point takes no arguments.
            rayon::broadcast(|_| unsafe { (rt.ignore_thread_begin)() });
        });
    }
    f()
}

/// Under ThreadSanitizer, builds the libraries' first-use tables once and
/// orders the calling thread after that.
pub(crate) fn tables_built() {
    static BUILT: Once = Once::new();
    // The address the hand-over is released and acquired on.
    static HANDOVER: u8 = 0;
    let Some(rt) = runtime() else {
        return;
    };
    let handover = std::ptr::addr_of!(HANDOVER).cast_mut().cast::<c_void>();
    BUILT.call_once(|| {
        let _ = &*sapling_crypto::constants::PEDERSEN_HASH_EXP_TABLE;
        // SAFETY: the annotations only record the address.
        unsafe { (rt.release)(handover) };
    });
    unsafe { (rt.acquire)(handover) };
}
