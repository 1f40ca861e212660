use std::cell::RefCell;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::Once;

/// Success.
pub const SHD_OK: i32 = 0;
/// The call failed; `shd_last_error` has the reason.
pub const SHD_ERR: i32 = 1;
/// The library panicked; `shd_last_error` has the panic text.
pub const SHD_PANIC: i32 = 2;

thread_local! {
    static LAST_ERROR: RefCell<String> = RefCell::new(String::new());
}

fn set_last_error(msg: String) {
    LAST_ERROR.with(|e| *e.borrow_mut() = msg);
}

static QUIET_PANICS: Once = Once::new();

/// Runs `f`, turning an `Err` into `SHD_ERR` and a panic into `SHD_PANIC`.
/// The default panic hook is replaced once so that a caught panic does not
/// print to the wallet's standard error. Under ThreadSanitizer the
/// libraries' first-use tables are built before `f` runs (see `sanitizer`).
pub fn guard<F>(f: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    QUIET_PANICS.call_once(|| std::panic::set_hook(Box::new(|_| {})));
    let run = || {
        crate::sanitizer::tables_built();
        f()
    };
    match catch_unwind(AssertUnwindSafe(run)) {
        Ok(Ok(())) => SHD_OK,
        Ok(Err(msg)) => {
            set_last_error(msg);
            SHD_ERR
        }
        Err(payload) => {
            let msg = if let Some(s) = payload.downcast_ref::<&str>() {
                (*s).to_string()
            } else if let Some(s) = payload.downcast_ref::<String>() {
                s.clone()
            } else {
                "unknown panic".to_string()
            };
            set_last_error(format!("panic in shielded library: {msg}"));
            SHD_PANIC
        }
    }
}

/// `guard` for a call that uses the proof work pool (the provers and
/// verifiers); see `sanitizer` for what it adds under ThreadSanitizer. The
/// caller is never one of the pool's workers.
pub fn guard_on_pool<F>(f: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    // Inside the guard: nothing that starts the pool unwinds past it.
    guard(|| crate::sanitizer::on_pool(f))
}

/// Borrows `len` bytes at `ptr` as a slice; a null pointer is only allowed
/// with length 0.
///
/// # Safety
/// The caller guarantees `ptr` points at `len` readable bytes.
pub unsafe fn slice<'a>(ptr: *const u8, len: usize) -> Result<&'a [u8], String> {
    if len == 0 {
        return Ok(&[]);
    }
    if ptr.is_null() {
        return Err("null input pointer".into());
    }
    Ok(std::slice::from_raw_parts(ptr, len))
}

/// Borrows exactly `N` bytes at `ptr`.
///
/// # Safety
/// The caller guarantees `ptr` points at `N` readable bytes.
pub unsafe fn array<'a, const N: usize>(ptr: *const u8) -> Result<&'a [u8; N], String> {
    if ptr.is_null() {
        return Err("null input pointer".into());
    }
    Ok(&*(ptr as *const [u8; N]))
}

/// Mutable output buffer of `len` bytes.
///
/// # Safety
/// The caller guarantees `ptr` points at `len` writable bytes.
pub unsafe fn out<'a>(ptr: *mut u8, len: usize) -> Result<&'a mut [u8], String> {
    if len == 0 {
        return Ok(&mut []);
    }
    if ptr.is_null() {
        return Err("null output pointer".into());
    }
    Ok(std::slice::from_raw_parts_mut(ptr, len))
}

/// Copies the message of the last failed call on this thread into `buf`
/// (NUL-terminated, cut to fit) and returns its full length.
#[no_mangle]
pub extern "C" fn shd_last_error(buf: *mut u8, len: usize) -> usize {
    LAST_ERROR.with(|e| {
        let msg = e.borrow();
        let bytes = msg.as_bytes();
        if !buf.is_null() && len > 0 {
            let n = bytes.len().min(len - 1);
            // SAFETY: the caller hands a buffer of `len` writable bytes.
            unsafe {
                std::ptr::copy_nonoverlapping(bytes.as_ptr(), buf, n);
                *buf.add(n) = 0;
            }
        }
        bytes.len()
    })
}
