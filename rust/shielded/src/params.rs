//! The Sapling proving parameters, loaded from bytes the wallet has already
//! checked against their published digests.

use sapling_crypto::circuit::{OutputParameters, SpendParameters};

use crate::common::{guard, slice};

/// The loaded spend and output parameters; the transaction builder proves
/// with them.
pub struct ShdSaplingProver {
    pub spend: SpendParameters,
    pub output: OutputParameters,
}

/// Reads both parameter files. The caller checked their BLAKE2b digests, so
/// the slower check of every point encoding is skipped.
///
/// # Safety
/// `spend` and `output` point at `spend_len` and `output_len` readable
/// bytes; `out` points at a writable pointer.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_prover_load(
    spend: *const u8,
    spend_len: usize,
    output: *const u8,
    output_len: usize,
    out: *mut *mut ShdSaplingProver,
) -> i32 {
    guard(|| {
        if out.is_null() {
            return Err("null output pointer".into());
        }
        *out = std::ptr::null_mut();
        let spend_bytes = slice(spend, spend_len)?;
        let output_bytes = slice(output, output_len)?;
        let spend = SpendParameters::read(spend_bytes, false)
            .map_err(|e| format!("sapling spend parameters: {e}"))?;
        let output = OutputParameters::read(output_bytes, false)
            .map_err(|e| format!("sapling output parameters: {e}"))?;
        *out = Box::into_raw(Box::new(ShdSaplingProver { spend, output }));
        Ok(())
    })
}

/// Releases a handle made by `shd_sapling_prover_load`; null is allowed.
///
/// # Safety
/// `prover` is null or a handle not yet released.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_prover_free(prover: *mut ShdSaplingProver) {
    let _ = guard(|| {
        if !prover.is_null() {
            drop(Box::from_raw(prover));
        }
        Ok(())
    });
}
