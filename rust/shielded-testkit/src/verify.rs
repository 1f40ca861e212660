//! Verifying the shielded parts of a transaction: proofs, spend-authorising
//! signatures and binding signatures, each through the libraries' own
//! verifiers. The caller hands one pool's bundle as the parts the builder
//! hands out (the same C structs) and the transaction's 32-byte signature
//! hash.

use std::sync::OnceLock;

use orchard::circuit::VerifyingKey as OrchardVerifyingKey;
use sapling_crypto::bundle::{Authorized as SAuthorized, OutputDescription, SpendDescription};
use sapling_crypto::value::{CommitmentSum, ValueCommitment as SValueCommitment};

use shielded::build::{
    ShdOrchardActionParts, ShdOrchardBundleParts, ShdSaplingBundleParts, ShdSaplingOutputParts, ShdSaplingSpendParts,
};
use shielded::common::{array, guard_on_pool, out, slice};
use shielded::params::ShdSaplingProver;

fn orchard_vk() -> &'static OrchardVerifyingKey {
    static VK: OnceLock<OrchardVerifyingKey> = OnceLock::new();
    VK.get_or_init(|| OrchardVerifyingKey::build(shielded::circuit::bundle_version().circuit_version()))
}

fn ct<T>(v: subtle::CtOption<T>, what: &str) -> Result<T, String> {
    Option::from(v).ok_or_else(|| format!("invalid {what}"))
}

/// Borrows `n` elements at `ptr` (null only with `n` 0).
///
/// # Safety
/// The caller guarantees `ptr` points at `n` readable elements.
unsafe fn elems<'a, T>(ptr: *const T, n: u64) -> Result<&'a [T], String> {
    if n == 0 {
        return Ok(&[]);
    }
    if ptr.is_null() {
        return Err("null input pointer".into());
    }
    let n = usize::try_from(n).map_err(|_| "too many shielded descriptions")?;
    Ok(std::slice::from_raw_parts(ptr, n))
}

/// A Sapling bundle from its parts; `None` when it has no spends and no
/// outputs.
fn read_sapling(
    bundle: &ShdSaplingBundleParts,
    spends: &[ShdSaplingSpendParts],
    outputs: &[ShdSaplingOutputParts],
) -> Result<Option<sapling_crypto::Bundle<SAuthorized, i64>>, String> {
    if spends.is_empty() && outputs.is_empty() {
        return Ok(None);
    }
    let anchor = ct(bls12_381::Scalar::from_bytes(&bundle.anchor), "Sapling anchor");
    let mut sds = Vec::with_capacity(spends.len());
    for s in spends {
        let cv = ct(SValueCommitment::from_bytes_not_small_order(&s.cv), "Sapling spend cv")?;
        let rk = redjubjub::VerificationKey::try_from(s.rk).map_err(|_| "invalid Sapling spend rk".to_string())?;
        sds.push(SpendDescription::from_parts(
            cv,
            anchor.clone()?,
            sapling_crypto::Nullifier(s.nullifier),
            rk,
            s.zkproof,
            redjubjub::Signature::from(s.spend_auth_sig),
        ));
    }
    let mut ods = Vec::with_capacity(outputs.len());
    for o in outputs {
        let cv = ct(SValueCommitment::from_bytes_not_small_order(&o.cv), "Sapling output cv")?;
        let cmu = ct(sapling_crypto::note::ExtractedNoteCommitment::from_bytes(&o.cmu), "Sapling output cmu")?;
        ods.push(OutputDescription::from_parts(
            cv,
            cmu,
            zcash_note_encryption::EphemeralKeyBytes(o.ephemeral_key),
            o.enc_ciphertext,
            o.out_ciphertext,
            o.zkproof,
        ));
    }
    Ok(sapling_crypto::Bundle::from_parts(
        sds,
        ods,
        bundle.value_balance,
        SAuthorized { binding_sig: redjubjub::Signature::from(bundle.binding_sig) },
    ))
}

/// Checks every signature of a Sapling bundle one by one.
fn sapling_signatures(
    bundle: &sapling_crypto::Bundle<SAuthorized, i64>,
    sighash: &[u8; 32],
) -> Result<(), String> {
    let mut sum = CommitmentSum::zero();
    for (i, s) in bundle.shielded_spends().iter().enumerate() {
        s.rk()
            .verify(sighash, s.spend_auth_sig())
            .map_err(|_| format!("Sapling spend {i}: spend authorization signature invalid"))?;
        sum += s.cv();
    }
    for o in bundle.shielded_outputs() {
        sum -= o.cv();
    }
    let bvk = sum.into_bvk(*bundle.value_balance());
    bvk.verify(sighash, &bundle.authorization().binding_sig)
        .map_err(|_| "Sapling binding signature invalid".to_string())
}

/// Verifies a Sapling bundle given by its parts. With `prover` (the loaded
/// parameters) the Groth16 proofs are verified too; without it only the
/// signatures are, and `*proofs_checked` is set to 0.
#[no_mangle]
pub extern "C" fn shd_verify_sapling(
    bundle: *const ShdSaplingBundleParts,
    spends: *const ShdSaplingSpendParts,
    outputs: *const ShdSaplingOutputParts,
    sighash: *const u8,
    prover: *const ShdSaplingProver,
    proofs_checked: *mut u8,
) -> i32 {
    guard_on_pool(|| {
        // SAFETY: pointers and counts as documented in the header.
        let info = unsafe { bundle.as_ref() }.ok_or("null bundle")?;
        let spends = unsafe { elems(spends, info.spends)? };
        let outputs = unsafe { elems(outputs, info.outputs)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let checked = unsafe { out(proofs_checked, 1)? };
        checked[0] = 0;
        let Some(bundle) = read_sapling(info, spends, outputs)? else {
            checked[0] = 1;
            return Ok(());
        };
        sapling_signatures(&bundle, &sighash)?;
        // SAFETY: null or a live handle from `shd_sapling_prover_load`.
        if let Some(p) = unsafe { prover.as_ref() } {
            let mut v = sapling_crypto::BatchValidator::new();
            if !v.check_bundle(bundle, sighash) {
                return Err("Sapling bundle breaks a consensus rule".into());
            }
            let spend_vk = p.spend.verifying_key();
            let output_vk = p.output.verifying_key();
            if !v.validate(&spend_vk, &output_vk, rand::rng()) {
                return Err("Sapling proof invalid".into());
            }
            checked[0] = 1;
        }
        Ok(())
    })
}

fn read_orchard(
    info: &ShdOrchardBundleParts,
    parts: &[ShdOrchardActionParts],
    proof: &[u8],
) -> Result<Option<orchard::Bundle<orchard::bundle::Authorized, i64>>, String> {
    if parts.is_empty() {
        return Ok(None);
    }
    let version = shielded::circuit::bundle_version();
    let flags = orchard::bundle::Flags::from_byte(info.flags, version).ok_or("invalid Orchard flags")?;
    let anchor = ct(orchard::Anchor::from_bytes(info.anchor), "Orchard anchor")?;
    let mut actions = Vec::with_capacity(parts.len());
    for (i, p) in parts.iter().enumerate() {
        let cv = ct(orchard::value::ValueCommitment::from_bytes(&p.cv_net), "Orchard cv")?;
        let nf = ct(orchard::note::Nullifier::from_bytes(&p.nullifier), "Orchard nullifier")?;
        let rk = orchard::primitives::redpallas::VerificationKey::try_from(p.rk)
            .map_err(|_| "invalid Orchard rk".to_string())?;
        let cmx = ct(orchard::note::ExtractedNoteCommitment::from_bytes(&p.cmx), "Orchard cmx")?;
        let note = orchard::note::TransmittedNoteCiphertext {
            epk_bytes: p.ephemeral_key,
            enc_ciphertext: zcash_note_encryption::note_bytes::NoteBytesData(p.enc_ciphertext),
            out_ciphertext: p.out_ciphertext,
        };
        let action = orchard::Action::from_parts(
            nf,
            rk,
            cmx,
            note,
            cv,
            orchard::primitives::redpallas::Signature::from(p.spend_auth_sig),
        )
        .map_err(|e| format!("Orchard action {i}: {e:?}"))?;
        actions.push(action);
    }
    let mut iter = actions.into_iter();
    let head = iter.next().ok_or("no Orchard actions")?;
    let tail: Vec<_> = iter.collect();
    let auth = orchard::bundle::Authorized::from_parts(
        orchard::Proof::new(proof.to_vec()),
        orchard::primitives::redpallas::Signature::from(info.binding_sig),
    );
    orchard::Bundle::try_from_parts((head, tail).into(), flags, info.value_balance, anchor, auth, version)
        .map(Some)
        .map_err(|e| format!("Orchard bundle: {e:?}"))
}

/// Verifies an Orchard bundle given by its parts: every spend-authorising signature, the
/// binding signature and the Halo 2 proof with the fixed circuit.
#[no_mangle]
pub extern "C" fn shd_verify_orchard(
    bundle: *const ShdOrchardBundleParts,
    actions: *const ShdOrchardActionParts,
    proof: *const u8,
    sighash: *const u8,
) -> i32 {
    guard_on_pool(|| {
        // SAFETY: pointers and counts as documented in the header.
        let info = unsafe { bundle.as_ref() }.ok_or("null bundle")?;
        let parts = unsafe { elems(actions, info.actions)? };
        let proof_len = usize::try_from(info.proof_len).map_err(|_| "Orchard proof too long")?;
        let proof = unsafe { slice(proof, proof_len)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let Some(bundle) = read_orchard(info, parts, proof)? else {
            return Ok(());
        };
        for (i, a) in bundle.actions().iter().enumerate() {
            a.rk()
                .verify(&sighash, a.authorization())
                .map_err(|_| format!("Orchard action {i}: spend authorization signature invalid"))?;
        }
        bundle
            .binding_validating_key()
            .verify(&sighash, bundle.authorization().binding_signature())
            .map_err(|_| "Orchard binding signature invalid".to_string())?;
        bundle
            .verify_proof(orchard_vk())
            .map_err(|_| "Orchard proof invalid".to_string())
    })
}

/// Builds the Orchard verifying key now (otherwise the first check does).
#[no_mangle]
pub extern "C" fn shd_verify_warm_orchard() -> i32 {
    guard_on_pool(|| {
        orchard_vk();
        Ok(())
    })
}
