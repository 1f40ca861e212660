//! Verifying the shielded parts of a transaction: proofs, spend-authorising
//! signatures and binding signatures, each through the libraries' own
//! verifiers. The caller hands one pool's byte fields exactly as they stand
//! in a version-5 transaction and the transaction's 32-byte signature hash.

use std::sync::OnceLock;

use orchard::circuit::VerifyingKey as OrchardVerifyingKey;
use sapling_crypto::bundle::{Authorized as SAuthorized, OutputDescription, SpendDescription};
use sapling_crypto::value::{CommitmentSum, ValueCommitment as SValueCommitment};

use crate::common::{array, guard, out, slice};
use crate::params::ShdSaplingProver;

fn orchard_vk() -> &'static OrchardVerifyingKey {
    static VK: OnceLock<OrchardVerifyingKey> = OnceLock::new();
    VK.get_or_init(|| OrchardVerifyingKey::build(crate::circuit::bundle_version().circuit_version()))
}

struct Reader<'a> {
    data: &'a [u8],
    pos: usize,
}

impl<'a> Reader<'a> {
    fn take(&mut self, n: usize) -> Result<&'a [u8], String> {
        let end = self.pos.checked_add(n).ok_or("length overflow")?;
        let b = self.data.get(self.pos..end).ok_or("shielded fields end early")?;
        self.pos = end;
        Ok(b)
    }
    fn arr<const N: usize>(&mut self) -> Result<[u8; N], String> {
        Ok(self.take(N)?.try_into().unwrap())
    }
    fn compact(&mut self) -> Result<u64, String> {
        let first = self.take(1)?[0];
        let n = match first {
            0xfd => 2,
            0xfe => 4,
            0xff => 8,
            v => return Ok(v as u64),
        };
        let b = self.take(n)?;
        Ok(b.iter().rev().fold(0u64, |acc, x| (acc << 8) | *x as u64))
    }
    fn count(&mut self, max: u64) -> Result<usize, String> {
        let n = self.compact()?;
        if n > max {
            return Err("too many shielded descriptions".into());
        }
        Ok(n as usize)
    }
    fn done(&self) -> Result<(), String> {
        if self.pos != self.data.len() {
            return Err("trailing bytes after the shielded fields".into());
        }
        Ok(())
    }
}

fn ct<T>(v: subtle::CtOption<T>, what: &str) -> Result<T, String> {
    Option::from(v).ok_or_else(|| format!("invalid {what}"))
}

/// Reads the version-5 Sapling fields into a bundle; `None` when the
/// transaction has no Sapling spends or outputs.
fn read_sapling(data: &[u8]) -> Result<Option<sapling_crypto::Bundle<SAuthorized, i64>>, String> {
    let mut r = Reader { data, pos: 0 };
    let n_spends = r.count(5000)?;
    let mut spends = Vec::with_capacity(n_spends);
    for _ in 0..n_spends {
        spends.push((r.arr::<32>()?, r.arr::<32>()?, r.arr::<32>()?));
    }
    let n_outputs = r.count(5000)?;
    let mut outputs = Vec::with_capacity(n_outputs);
    for _ in 0..n_outputs {
        outputs.push((
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<580>()?,
            r.arr::<80>()?,
        ));
    }
    if n_spends + n_outputs == 0 {
        r.done()?;
        return Ok(None);
    }
    let value_balance = i64::from_le_bytes(r.arr::<8>()?);
    let anchor = if n_spends > 0 { Some(r.arr::<32>()?) } else { None };
    let mut spend_proofs = Vec::with_capacity(n_spends);
    for _ in 0..n_spends {
        spend_proofs.push(r.arr::<192>()?);
    }
    let mut spend_sigs = Vec::with_capacity(n_spends);
    for _ in 0..n_spends {
        spend_sigs.push(r.arr::<64>()?);
    }
    let mut output_proofs = Vec::with_capacity(n_outputs);
    for _ in 0..n_outputs {
        output_proofs.push(r.arr::<192>()?);
    }
    let binding = r.arr::<64>()?;
    r.done()?;

    let anchor = match anchor {
        Some(a) => Some(ct(bls12_381::Scalar::from_bytes(&a), "Sapling anchor")?),
        None => None,
    };
    let mut sds = Vec::with_capacity(n_spends);
    for (i, (cv, nf, rk)) in spends.into_iter().enumerate() {
        let cv = ct(SValueCommitment::from_bytes_not_small_order(&cv), "Sapling spend cv")?;
        let rk = redjubjub::VerificationKey::try_from(rk)
            .map_err(|_| "invalid Sapling spend rk".to_string())?;
        sds.push(SpendDescription::from_parts(
            cv,
            anchor.unwrap(),
            sapling_crypto::Nullifier(nf),
            rk,
            spend_proofs[i],
            redjubjub::Signature::from(spend_sigs[i]),
        ));
    }
    let mut ods = Vec::with_capacity(n_outputs);
    for (i, (cv, cmu, epk, enc, outc)) in outputs.into_iter().enumerate() {
        let cv = ct(SValueCommitment::from_bytes_not_small_order(&cv), "Sapling output cv")?;
        let cmu = ct(
            sapling_crypto::note::ExtractedNoteCommitment::from_bytes(&cmu),
            "Sapling output cmu",
        )?;
        ods.push(OutputDescription::from_parts(
            cv,
            cmu,
            zcash_note_encryption::EphemeralKeyBytes(epk),
            enc,
            outc,
            output_proofs[i],
        ));
    }
    Ok(sapling_crypto::Bundle::from_parts(
        sds,
        ods,
        value_balance,
        SAuthorized { binding_sig: redjubjub::Signature::from(binding) },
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

/// Verifies the Sapling fields. With `prover` (the loaded parameters) the
/// Groth16 proofs are verified too; without it only the signatures are, and
/// `*proofs_checked` is set to 0.
#[no_mangle]
pub extern "C" fn shd_verify_sapling(
    fields: *const u8,
    len: usize,
    sighash: *const u8,
    prover: *const ShdSaplingProver,
    proofs_checked: *mut u8,
) -> i32 {
    guard(|| {
        // SAFETY: pointers and lengths as documented in the header.
        let data = unsafe { slice(fields, len)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let checked = unsafe { out(proofs_checked, 1)? };
        checked[0] = 0;
        let Some(bundle) = read_sapling(data)? else {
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

fn read_orchard(data: &[u8]) -> Result<Option<orchard::Bundle<orchard::bundle::Authorized, i64>>, String> {
    let mut r = Reader { data, pos: 0 };
    let n = r.count(5000)?;
    if n == 0 {
        r.done()?;
        return Ok(None);
    }
    let mut parts = Vec::with_capacity(n);
    for _ in 0..n {
        parts.push((
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<32>()?,
            r.arr::<580>()?,
            r.arr::<80>()?,
        ));
    }
    let version = crate::circuit::bundle_version();
    let flags = orchard::bundle::Flags::from_byte(r.arr::<1>()?[0], version)
        .ok_or("invalid Orchard flags")?;
    let value_balance = i64::from_le_bytes(r.arr::<8>()?);
    let anchor = ct(orchard::Anchor::from_bytes(r.arr::<32>()?), "Orchard anchor")?;
    let proof_len = r.compact()? as usize;
    let proof = r.take(proof_len)?.to_vec();
    let mut sigs = Vec::with_capacity(n);
    for _ in 0..n {
        sigs.push(r.arr::<64>()?);
    }
    let binding = r.arr::<64>()?;
    r.done()?;

    let mut actions = Vec::with_capacity(n);
    for (i, (cv, nf, rk, cmx, epk, enc, outc)) in parts.into_iter().enumerate() {
        let cv = ct(orchard::value::ValueCommitment::from_bytes(&cv), "Orchard cv")?;
        let nf = ct(orchard::note::Nullifier::from_bytes(&nf), "Orchard nullifier")?;
        let rk = orchard::primitives::redpallas::VerificationKey::try_from(rk)
            .map_err(|_| "invalid Orchard rk".to_string())?;
        let cmx = ct(orchard::note::ExtractedNoteCommitment::from_bytes(&cmx), "Orchard cmx")?;
        let note = orchard::note::TransmittedNoteCiphertext {
            epk_bytes: epk,
            enc_ciphertext: zcash_note_encryption::note_bytes::NoteBytesData(enc),
            out_ciphertext: outc,
        };
        let action = orchard::Action::from_parts(
            nf,
            rk,
            cmx,
            note,
            cv,
            orchard::primitives::redpallas::Signature::from(sigs[i]),
        )
        .map_err(|e| format!("Orchard action {i}: {e:?}"))?;
        actions.push(action);
    }
    let mut iter = actions.into_iter();
    let head = iter.next().ok_or("no Orchard actions")?;
    let tail: Vec<_> = iter.collect();
    let auth = orchard::bundle::Authorized::from_parts(
        orchard::Proof::new(proof),
        orchard::primitives::redpallas::Signature::from(binding),
    );
    orchard::Bundle::try_from_parts((head, tail).into(), flags, value_balance, anchor, auth, version)
        .map(Some)
        .map_err(|e| format!("Orchard bundle: {e:?}"))
}

/// Verifies the Orchard fields: every spend-authorising signature, the
/// binding signature and the Halo 2 proof with the fixed circuit.
#[no_mangle]
pub extern "C" fn shd_verify_orchard(fields: *const u8, len: usize, sighash: *const u8) -> i32 {
    guard(|| {
        let data = unsafe { slice(fields, len)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let Some(bundle) = read_orchard(data)? else {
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
    guard(|| {
        orchard_vk();
        Ok(())
    })
}
