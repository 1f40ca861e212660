//! Building the shielded parts of a transaction.
//!
//! A `ShdBuilder` collects Sapling outputs and Orchard outputs (raw 43-byte
//! addresses, values, memos), then builds them in two phases:
//!
//! 1. `shd_builder_build` creates the notes, encrypts them, computes the
//!    commitments and (unless skipped) the proofs. The bundles' byte fields
//!    can then be read in the version-5 layout with zeroed signatures; the
//!    C++ side puts them into the transaction and computes the ZIP-244
//!    signature hash from the effecting data.
//! 2. `shd_builder_sign` signs with that hash (binding signatures and the
//!    dummy spends' authorising signatures); the byte fields read afterwards
//!    are final.
//!
//! Skipped proofs are all-zero bytes. They exist only for fixtures whose
//! transactions are scanned and never verified; an Orchard bundle without a
//! proof also carries an all-zero binding signature, because the libraries
//! only release its signing key together with a proof.

use std::sync::OnceLock;

use orchard::builder::{
    Builder as OrchardBuilder, BundleType as OrchardBundleType, InProgress as OInProgress,
    MaybeSigned as OMaybeSigned, Unauthorized as OUnauthorized, Unproven as OUnproven,
};
use orchard::bundle::Authorized as OAuthorized;
use orchard::circuit::ProvingKey;
use orchard::Proof as OrchardProof;
use sapling_crypto::builder::{
    Builder as SaplingBuilder, BundleType as SaplingBundleType, InProgress as SInProgress,
    Proven as SProven, Unsigned as SUnsigned,
};
use sapling_crypto::bundle::{Authorized as SAuthorized, GrothProofBytes};
use sapling_crypto::circuit::{OutputParameters, SpendParameters};
use sapling_crypto::note_encryption::Zip212Enforcement;
use sapling_crypto::prover::{OutputProver, SpendProver};

use crate::chaintree::write_compact;
use crate::common::{array, guard, out};
use crate::params::ShdSaplingProver;

type SaplingUnsigned = sapling_crypto::Bundle<SInProgress<SProven, SUnsigned>, i64>;
type SaplingSigned = sapling_crypto::Bundle<SAuthorized, i64>;
type OrchardProven = orchard::Bundle<OInProgress<OrchardProof, OUnauthorized>, i64>;
type OrchardUnproven = orchard::Bundle<OInProgress<OUnproven, OUnauthorized>, i64>;
type OrchardSigned = orchard::Bundle<OAuthorized, i64>;

/// The Orchard proving key, built once per process (building takes seconds).
pub(crate) fn orchard_proving_key() -> &'static ProvingKey {
    static PK: OnceLock<ProvingKey> = OnceLock::new();
    PK.get_or_init(|| ProvingKey::build(crate::circuit::bundle_version().circuit_version()))
}

/// Stands in for the Sapling provers when proofs are skipped: every proof is
/// 192 zero bytes.
struct SkippedProofs;

impl SpendProver for SkippedProofs {
    type Proof = ();
    fn prepare_circuit(
        proof_generation_key: sapling_crypto::ProofGenerationKey,
        diversifier: sapling_crypto::Diversifier,
        rseed: sapling_crypto::Rseed,
        value: sapling_crypto::value::NoteValue,
        alpha: jubjub::Fr,
        rcv: sapling_crypto::value::ValueCommitTrapdoor,
        anchor: bls12_381::Scalar,
        merkle_path: sapling_crypto::MerklePath,
    ) -> Option<sapling_crypto::circuit::Spend> {
        <sapling_crypto::circuit::SpendParameters as SpendProver>::prepare_circuit(
            proof_generation_key,
            diversifier,
            rseed,
            value,
            alpha,
            rcv,
            anchor,
            merkle_path,
        )
    }
    fn create_proof<R: rand_core::Rng>(&self, _: sapling_crypto::circuit::Spend, _: &mut R) {}
    fn encode_proof(_: ()) -> GrothProofBytes {
        [0u8; 192]
    }
}

impl OutputProver for SkippedProofs {
    type Proof = ();
    fn prepare_circuit(
        esk: &sapling_crypto::keys::EphemeralSecretKey,
        payment_address: sapling_crypto::PaymentAddress,
        rcm: jubjub::Fr,
        value: sapling_crypto::value::NoteValue,
        rcv: sapling_crypto::value::ValueCommitTrapdoor,
    ) -> sapling_crypto::circuit::Output {
        <OutputParameters as OutputProver>::prepare_circuit(esk, payment_address, rcm, value, rcv)
    }
    fn create_proof<R: rand_core::Rng>(&self, _: sapling_crypto::circuit::Output, _: &mut R) {}
    fn encode_proof(_: ()) -> GrothProofBytes {
        [0u8; 192]
    }
}

struct Output<A> {
    to: A,
    value: u64,
    memo: [u8; 512],
    ovk: Option<[u8; 32]>,
}

enum SaplingStage {
    None,
    Unsigned(SaplingUnsigned),
    Signed(SaplingSigned),
}

enum OrchardStage {
    None,
    Proven(OrchardProven),
    Unproven(OrchardUnproven),
    Signed(OrchardSigned),
    /// Unproven bundle after signing: action signatures are real, the proof
    /// and binding signature are zero.
    SignedUnproven(OrchardUnproven, Vec<[u8; 64]>),
}

/// Builder state handed to C++ as an opaque pointer.
pub struct ShdBuilder {
    coinbase: bool,
    sapling_outputs: Vec<Output<sapling_crypto::PaymentAddress>>,
    orchard_outputs: Vec<Output<orchard::Address>>,
    sapling: SaplingStage,
    orchard: OrchardStage,
    sapling_proof_skipped: bool,
    orchard_proof_skipped: bool,
}

/// Builds the Orchard proving key now (otherwise the first proof builds it).
#[no_mangle]
pub extern "C" fn shd_builder_warm_orchard() -> i32 {
    guard(|| {
        orchard_proving_key();
        Ok(())
    })
}

/// Starts a builder. `coinbase` != 0 builds coinbase bundles (Orchard spends
/// disabled, no padding actions).
#[no_mangle]
pub extern "C" fn shd_builder_new(coinbase: u8, out_builder: *mut *mut ShdBuilder) -> i32 {
    guard(|| {
        if out_builder.is_null() {
            return Err("null builder pointer".into());
        }
        let b = Box::new(ShdBuilder {
            coinbase: coinbase != 0,
            sapling_outputs: vec![],
            orchard_outputs: vec![],
            sapling: SaplingStage::None,
            orchard: OrchardStage::None,
            sapling_proof_skipped: false,
            orchard_proof_skipped: false,
        });
        unsafe { *out_builder = Box::into_raw(b) };
        Ok(())
    })
}

/// Frees a builder (null is allowed).
#[no_mangle]
pub extern "C" fn shd_builder_free(b: *mut ShdBuilder) {
    if !b.is_null() {
        // SAFETY: the pointer came from `shd_builder_new`.
        drop(unsafe { Box::from_raw(b) });
    }
}

unsafe fn builder<'a>(b: *mut ShdBuilder) -> Result<&'a mut ShdBuilder, String> {
    if b.is_null() {
        return Err("null builder".into());
    }
    Ok(&mut *b)
}

unsafe fn opt_ovk(ovk: *const u8) -> Result<Option<[u8; 32]>, String> {
    if ovk.is_null() {
        Ok(None)
    } else {
        Ok(Some(*array::<32>(ovk)?))
    }
}

/// Adds a Sapling output to a raw 43-byte address with a 512-byte memo; `ovk`
/// (32 bytes) may be null for an output nobody can recover.
#[no_mangle]
pub extern "C" fn shd_builder_add_sapling_output(
    b: *mut ShdBuilder,
    addr: *const u8,
    value: u64,
    memo: *const u8,
    ovk: *const u8,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let a = unsafe { array::<43>(addr)? };
        let to = sapling_crypto::PaymentAddress::from_bytes(a)
            .ok_or("invalid Sapling address bytes")?;
        let memo = unsafe { *array::<512>(memo)? };
        let ovk = unsafe { opt_ovk(ovk)? };
        b.sapling_outputs.push(Output { to, value, memo, ovk });
        Ok(())
    })
}

/// Adds an Orchard output, as `shd_builder_add_sapling_output`.
#[no_mangle]
pub extern "C" fn shd_builder_add_orchard_output(
    b: *mut ShdBuilder,
    addr: *const u8,
    value: u64,
    memo: *const u8,
    ovk: *const u8,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let a = unsafe { array::<43>(addr)? };
        let to = Option::from(orchard::Address::from_raw_address_bytes(a))
            .ok_or("invalid Orchard address bytes")?;
        let memo = unsafe { *array::<512>(memo)? };
        let ovk = unsafe { opt_ovk(ovk)? };
        b.orchard_outputs.push(Output { to, value, memo, ovk });
        Ok(())
    })
}

fn build_sapling(b: &mut ShdBuilder, prover: Option<&ShdSaplingProver>) -> Result<(), String> {
    if b.sapling_outputs.is_empty() {
        return Ok(());
    }
    let bundle_type = if b.coinbase {
        SaplingBundleType::Coinbase
    } else {
        SaplingBundleType::DEFAULT
    };
    let mut sb = SaplingBuilder::new(
        Zip212Enforcement::On,
        bundle_type,
        sapling_crypto::Anchor::empty_tree(),
    );
    for o in &b.sapling_outputs {
        sb.add_output(
            o.ovk.map(sapling_crypto::keys::OutgoingViewingKey),
            o.to,
            sapling_crypto::value::NoteValue::from_raw(o.value),
            o.memo,
        )
        .map_err(|e| format!("sapling output: {e:?}"))?;
    }
    let mut rng = rand::rng();
    let built = if let Some(prover) = prover {
        // Real Groth16 proofs for every description, padding included.
        let (bundle, _) = sb
            .build::<SpendParameters, OutputParameters, _, i64>(&[], &mut rng)
            .map_err(|e| format!("sapling build: {e:?}"))?
            .ok_or("no sapling bundle")?;
        b.sapling_proof_skipped = false;
        bundle.create_proofs(&prover.spend, &prover.output, &mut rng, ())
    } else {
        let (bundle, _) = sb
            .build::<SkippedProofs, SkippedProofs, _, i64>(&[], &mut rng)
            .map_err(|e| format!("sapling build: {e:?}"))?
            .ok_or("no sapling bundle")?;
        b.sapling_proof_skipped = true;
        bundle.create_proofs(&SkippedProofs, &SkippedProofs, &mut rng, ())
    };
    b.sapling = SaplingStage::Unsigned(built);
    Ok(())
}

fn build_orchard(b: &mut ShdBuilder, prove: bool) -> Result<(), String> {
    if b.orchard_outputs.is_empty() {
        return Ok(());
    }
    let version = crate::circuit::bundle_version();
    let (bundle_type, flags) = if b.coinbase {
        (OrchardBundleType::Coinbase, crate::circuit::v5_flags(false))
    } else {
        (OrchardBundleType::DEFAULT, crate::circuit::v5_flags(true))
    };
    let mut ob = OrchardBuilder::new(bundle_type, version, flags, orchard::Anchor::empty_tree())
        .map_err(|e| format!("orchard builder: {e}"))?;
    for o in &b.orchard_outputs {
        ob.add_output(
            o.ovk.map(orchard::keys::OutgoingViewingKey::from),
            o.to,
            orchard::value::NoteValue::from_raw(o.value),
            o.memo,
        )
        .map_err(|e| format!("orchard output: {e:?}"))?;
    }
    let mut rng = rand::rng();
    let (bundle, _) = ob
        .build::<i64>(&mut rng)
        .map_err(|e| format!("orchard build: {e}"))?
        .ok_or("no orchard bundle")?;
    b.orchard = if prove {
        let proven = bundle
            .create_proof(orchard_proving_key(), &mut rng)
            .map_err(|e| format!("orchard proof: {e}"))?;
        OrchardStage::Proven(proven)
    } else {
        b.orchard_proof_skipped = true;
        OrchardStage::Unproven(bundle)
    };
    Ok(())
}

/// Builds both bundles: notes, encryption, commitments and proofs. Sapling
/// proofs are made with `sapling_prover` and skipped when it is null;
/// Orchard proofs are skipped when `prove_orchard` is 0.
#[no_mangle]
pub extern "C" fn shd_builder_build(
    b: *mut ShdBuilder,
    sapling_prover: *const ShdSaplingProver,
    prove_orchard: u8,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if !matches!(b.sapling, SaplingStage::None) || !matches!(b.orchard, OrchardStage::None) {
            return Err("builder already built".into());
        }
        // SAFETY: null or a live handle from `shd_sapling_prover_load`.
        let prover = unsafe { sapling_prover.as_ref() };
        build_sapling(b, prover)?;
        build_orchard(b, prove_orchard != 0)?;
        Ok(())
    })
}

/// Signs both bundles with the transaction's 32-byte signature hash.
#[no_mangle]
pub extern "C" fn shd_builder_sign(b: *mut ShdBuilder, sighash: *const u8) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let mut rng = rand::rng();
        b.sapling = match std::mem::replace(&mut b.sapling, SaplingStage::None) {
            SaplingStage::Unsigned(u) => SaplingStage::Signed(
                u.apply_signatures(&mut rng, sighash, &[])
                    .map_err(|e| format!("sapling signatures: {e:?}"))?,
            ),
            SaplingStage::Signed(_) => return Err("already signed".into()),
            SaplingStage::None => SaplingStage::None,
        };
        b.orchard = match std::mem::replace(&mut b.orchard, OrchardStage::None) {
            OrchardStage::Proven(p) => OrchardStage::Signed(
                p.apply_signatures(&mut rng, sighash, &[])
                    .map_err(|e| format!("orchard signatures: {e}"))?,
            ),
            OrchardStage::Unproven(u) => {
                let partial = u.clone().prepare(&mut rng, sighash);
                let mut sigs = Vec::new();
                for a in partial.actions().iter() {
                    match a.authorization() {
                        OMaybeSigned::Signature(s) => sigs.push(<[u8; 64]>::from(s)),
                        _ => return Err("orchard action without a signature".into()),
                    }
                }
                OrchardStage::SignedUnproven(u, sigs)
            }
            OrchardStage::None => OrchardStage::None,
            _ => return Err("already signed".into()),
        };
        Ok(())
    })
}

fn sapling_fields<A: sapling_crypto::bundle::Authorization>(
    bundle: &sapling_crypto::Bundle<A, i64>,
    proof: impl Fn(&A::OutputProof) -> [u8; 192],
    binding: Option<[u8; 64]>,
) -> Vec<u8> {
    // Outputs only: the builder adds no spends.
    let outs = bundle.shielded_outputs();
    let mut buf = Vec::with_capacity(16 + outs.len() * (756 + 192) + 64);
    write_compact(&mut buf, 0);
    write_compact(&mut buf, outs.len() as u64);
    for o in outs {
        buf.extend_from_slice(&o.cv().to_bytes());
        buf.extend_from_slice(&o.cmu().to_bytes());
        buf.extend_from_slice(&o.ephemeral_key().0);
        buf.extend_from_slice(o.enc_ciphertext());
        buf.extend_from_slice(o.out_ciphertext());
    }
    buf.extend_from_slice(&bundle.value_balance().to_le_bytes());
    for o in outs {
        buf.extend_from_slice(&proof(o.zkproof()));
    }
    buf.extend_from_slice(&binding.unwrap_or([0u8; 64]));
    buf
}

fn orchard_fields<A: orchard::bundle::Authorization>(
    bundle: &orchard::Bundle<A, i64>,
    proof: &[u8],
    sigs: &[[u8; 64]],
    binding: [u8; 64],
) -> Vec<u8> {
    let acts = bundle.actions();
    let mut buf = Vec::with_capacity(64 + acts.len() * (820 + 64) + proof.len() + 64);
    write_compact(&mut buf, acts.len() as u64);
    for a in acts.iter() {
        buf.extend_from_slice(&a.cv_net().to_bytes());
        buf.extend_from_slice(&a.nullifier().to_bytes());
        buf.extend_from_slice(&<[u8; 32]>::from(a.rk()));
        buf.extend_from_slice(&a.cmx().to_bytes());
        let note = a.encrypted_note();
        buf.extend_from_slice(&note.epk_bytes);
        buf.extend_from_slice(note.enc_ciphertext.as_ref());
        buf.extend_from_slice(&note.out_ciphertext);
    }
    buf.push(bundle.flag_byte());
    buf.extend_from_slice(&bundle.value_balance().to_le_bytes());
    buf.extend_from_slice(&bundle.anchor().to_bytes());
    write_compact(&mut buf, proof.len() as u64);
    buf.extend_from_slice(proof);
    for i in 0..acts.len() {
        buf.extend_from_slice(sigs.get(i).unwrap_or(&[0u8; 64]));
    }
    buf.extend_from_slice(&binding);
    buf
}

/// Length of an Orchard proof for `n` actions (what the verifier expects).
fn orchard_proof_len(n: usize) -> usize {
    OrchardProof::expected_proof_size(n)
}

fn section(b: &ShdBuilder, pool: u32) -> Result<(Vec<u8>, i64), String> {
    match pool {
        crate::chaintree::POOL_SAPLING => Ok(match &b.sapling {
            SaplingStage::None => (vec![0, 0], 0),
            SaplingStage::Unsigned(u) => {
                (sapling_fields(u, |p| *p, None), *u.value_balance())
            }
            SaplingStage::Signed(s) => (
                sapling_fields(s, |p| *p, Some(<[u8; 64]>::from(s.authorization().binding_sig))),
                *s.value_balance(),
            ),
        }),
        crate::chaintree::POOL_ORCHARD => Ok(match &b.orchard {
            OrchardStage::None => (vec![0], 0),
            OrchardStage::Proven(p) => {
                // The proof is released only with the signed bundle; neither
                // the id nor the signature hash covers it.
                let zero = vec![0u8; orchard_proof_len(p.actions().len())];
                (orchard_fields(p, &zero, &[], [0u8; 64]), *p.value_balance())
            }
            OrchardStage::Unproven(u) => {
                let zero = vec![0u8; orchard_proof_len(u.actions().len())];
                (orchard_fields(u, &zero, &[], [0u8; 64]), *u.value_balance())
            }
            OrchardStage::SignedUnproven(u, sigs) => {
                let zero = vec![0u8; orchard_proof_len(u.actions().len())];
                (orchard_fields(u, &zero, sigs, [0u8; 64]), *u.value_balance())
            }
            OrchardStage::Signed(s) => {
                let sigs: Vec<[u8; 64]> =
                    s.actions().iter().map(|a| <[u8; 64]>::from(a.authorization())).collect();
                let binding = <[u8; 64]>::from(s.authorization().binding_signature());
                (
                    orchard_fields(s, s.authorization().proof().as_ref(), &sigs, binding),
                    *s.value_balance(),
                )
            }
        }),
        _ => Err(format!("unknown pool {pool}")),
    }
}

/// Writes one pool's byte fields in the version-5 layout (Sapling: pool 0,
/// from nSpendsSapling to bindingSigSapling; Orchard: pool 1, from
/// nActionsOrchard to bindingSigOrchard) and the pool's value balance.
/// Before `shd_builder_sign` every signature is zero. A pool without
/// outputs gives the empty layout ("00 00" or "00").
#[no_mangle]
pub extern "C" fn shd_builder_section(
    b: *mut ShdBuilder,
    pool: u32,
    out_buf: *mut u8,
    out_cap: usize,
    out_len: *mut usize,
    value_balance: *mut i64,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let (bytes, vb) = section(b, pool)?;
        if out_len.is_null() {
            return Err("null length pointer".into());
        }
        unsafe { *out_len = bytes.len() };
        if !value_balance.is_null() {
            unsafe { *value_balance = vb };
        }
        if bytes.len() > out_cap {
            return Err(format!("output buffer too small: need {} bytes", bytes.len()));
        }
        let o = unsafe { out(out_buf, bytes.len())? };
        o.copy_from_slice(&bytes);
        Ok(())
    })
}

/// Whether the proofs of a pool were skipped (1) or are real (0).
#[no_mangle]
pub extern "C" fn shd_builder_proof_skipped(b: *mut ShdBuilder, pool: u32, skipped: *mut u8) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let s = match pool {
            crate::chaintree::POOL_SAPLING => b.sapling_proof_skipped,
            crate::chaintree::POOL_ORCHARD => b.orchard_proof_skipped,
            _ => return Err(format!("unknown pool {pool}")),
        };
        unsafe { *out(skipped, 1)?.first_mut().unwrap() = s as u8 };
        Ok(())
    })
}
