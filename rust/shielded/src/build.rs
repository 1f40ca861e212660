//! Building the shielded parts of a transaction.
//!
//! A `ShdBuilder` collects Sapling spends and outputs and Orchard spends and
//! outputs, then builds them in two phases:
//!
//! 1. `shd_builder_build` creates the notes, encrypts them, computes the
//!    commitments and (unless skipped) the proofs. The bundles' parts can
//!    then be read element by element with zeroed signatures; the C++ side
//!    puts them into its transaction model and computes the ZIP-244
//!    signature hash from the effecting data.
//! 2. `shd_builder_sign` signs with that hash (spend authorisations with the
//!    account's keys, the dummy spends' signatures and the binding
//!    signatures); the parts read afterwards are final.
//!
//! The byte layout of a transaction is not this crate's business: parts go
//! out as fixed-size fields.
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
use orchard::tree::MerkleHashOrchard;
use orchard::Proof as OrchardProof;
use sapling_crypto::builder::{
    Builder as SaplingBuilder, BundleType as SaplingBundleType, InProgress as SInProgress,
    Proven as SProven, Unsigned as SUnsigned,
};
use sapling_crypto::bundle::{Authorized as SAuthorized, GrothProofBytes};
use sapling_crypto::circuit::{OutputParameters, SpendParameters};
use sapling_crypto::note_encryption::Zip212Enforcement;
use sapling_crypto::prover::{OutputProver, SpendProver};
use sapling_crypto::zip32::{ExtendedFullViewingKey, ExtendedSpendingKey};

use crate::common::{array, guard, guard_on_pool, out, slice};
use crate::params::ShdSaplingProver;

type SaplingUnsigned = sapling_crypto::Bundle<SInProgress<SProven, SUnsigned>, i64>;
type SaplingSigned = sapling_crypto::Bundle<SAuthorized, i64>;
type OrchardProven = orchard::Bundle<OInProgress<OrchardProof, OUnauthorized>, i64>;
type OrchardUnproven = orchard::Bundle<OInProgress<OUnproven, OUnauthorized>, i64>;
type OrchardSigned = orchard::Bundle<OAuthorized, i64>;

const DEPTH: usize = 32;

/// One Sapling spend description.
#[repr(C)]
pub struct ShdSaplingSpendParts {
    pub cv: [u8; 32],
    pub anchor: [u8; 32],
    pub nullifier: [u8; 32],
    pub rk: [u8; 32],
    pub zkproof: [u8; 192],
    pub spend_auth_sig: [u8; 64],
}

/// One Sapling output description.
#[repr(C)]
pub struct ShdSaplingOutputParts {
    pub cv: [u8; 32],
    pub cmu: [u8; 32],
    pub ephemeral_key: [u8; 32],
    pub enc_ciphertext: [u8; 580],
    pub out_ciphertext: [u8; 80],
    pub zkproof: [u8; 192],
}

/// The bundle-wide Sapling fields; `spends` and `outputs` are 0 when there is
/// no Sapling bundle.
#[repr(C)]
pub struct ShdSaplingBundleParts {
    pub spends: u64,
    pub outputs: u64,
    pub value_balance: i64,
    pub anchor: [u8; 32],
    pub binding_sig: [u8; 64],
}

/// One Orchard action.
#[repr(C)]
pub struct ShdOrchardActionParts {
    pub cv_net: [u8; 32],
    pub nullifier: [u8; 32],
    pub rk: [u8; 32],
    pub cmx: [u8; 32],
    pub ephemeral_key: [u8; 32],
    pub enc_ciphertext: [u8; 580],
    pub out_ciphertext: [u8; 80],
    pub spend_auth_sig: [u8; 64],
}

/// The bundle-wide Orchard fields; `actions` is 0 when there is no Orchard
/// bundle.
#[repr(C)]
pub struct ShdOrchardBundleParts {
    pub actions: u64,
    pub flags: u8,
    pub value_balance: i64,
    pub anchor: [u8; 32],
    pub proof_len: u64,
    pub binding_sig: [u8; 64],
}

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

enum SaplingStage {
    Collecting(SaplingBuilder),
    None,
    Unsigned(SaplingUnsigned),
    Signed(SaplingSigned),
}

enum OrchardStage {
    Collecting(OrchardBuilder),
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
    sapling: SaplingStage,
    orchard: OrchardStage,
    sapling_used: bool,
    orchard_used: bool,
    sapling_proof_skipped: bool,
    orchard_proof_skipped: bool,
}

/// Builds the Orchard proving key now (otherwise the first proof builds it).
#[no_mangle]
pub extern "C" fn shd_builder_warm_orchard() -> i32 {
    guard_on_pool(|| {
        orchard_proving_key();
        Ok(())
    })
}

fn ct<T>(v: subtle::CtOption<T>, what: &str) -> Result<T, String> {
    Option::from(v).ok_or_else(|| format!("invalid {what}"))
}

/// Starts a builder. `coinbase` != 0 builds coinbase bundles (Orchard spends
/// disabled, no padding). The anchors (32 bytes each) may be null: the root
/// of the empty tree.
#[no_mangle]
pub extern "C" fn shd_builder_new(
    coinbase: u8,
    sapling_anchor: *const u8,
    orchard_anchor: *const u8,
    out_builder: *mut *mut ShdBuilder,
) -> i32 {
    guard(|| {
        if out_builder.is_null() {
            return Err("null builder pointer".into());
        }
        let coinbase = coinbase != 0;
        let sapling_anchor = if sapling_anchor.is_null() {
            sapling_crypto::Anchor::empty_tree()
        } else {
            let bytes = unsafe { *array::<32>(sapling_anchor)? };
            ct(sapling_crypto::Anchor::from_bytes(bytes), "Sapling anchor")?
        };
        let orchard_anchor = if orchard_anchor.is_null() {
            orchard::Anchor::empty_tree()
        } else {
            let bytes = unsafe { *array::<32>(orchard_anchor)? };
            ct(orchard::Anchor::from_bytes(bytes), "Orchard anchor")?
        };
        let sapling_type = if coinbase { SaplingBundleType::Coinbase } else { SaplingBundleType::DEFAULT };
        let (orchard_type, flags) = if coinbase {
            (OrchardBundleType::Coinbase, crate::circuit::v5_flags(false))
        } else {
            (OrchardBundleType::DEFAULT, crate::circuit::v5_flags(true))
        };
        let ob = OrchardBuilder::new(orchard_type, crate::circuit::bundle_version(), flags, orchard_anchor)
            .map_err(|e| format!("Orchard builder: {e}"))?;
        let b = Box::new(ShdBuilder {
            sapling: SaplingStage::Collecting(SaplingBuilder::new(
                Zip212Enforcement::On,
                sapling_type,
                sapling_anchor,
            )),
            orchard: OrchardStage::Collecting(ob),
            sapling_used: false,
            orchard_used: false,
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

fn sapling_collecting(b: &mut ShdBuilder) -> Result<&mut SaplingBuilder, String> {
    match &mut b.sapling {
        SaplingStage::Collecting(sb) => Ok(sb),
        _ => Err("builder already built".into()),
    }
}

fn orchard_collecting(b: &mut ShdBuilder) -> Result<&mut OrchardBuilder, String> {
    match &mut b.orchard {
        OrchardStage::Collecting(ob) => Ok(ob),
        _ => Err("builder already built".into()),
    }
}

/// The 32 sibling nodes of an authentication path (leaf level first).
unsafe fn path_nodes<H>(path: *const u8, read: impl Fn(&[u8; 32]) -> Option<H>) -> Result<Vec<H>, String> {
    let bytes = slice(path, DEPTH * 32)?;
    bytes
        .chunks_exact(32)
        .map(|c| read(c.try_into().expect("32-byte chunk")).ok_or_else(|| "invalid Merkle path node".to_string()))
        .collect()
}

/// Adds a Sapling spend: the note (43-byte recipient, value, rseed of kind
/// 0x01 rcm or 0x02 ZIP-212 seed), its authentication path (32 nodes of 32
/// bytes, leaf level first) and position, and the 169-byte extended full
/// viewing key of the note's scope.
#[no_mangle]
pub extern "C" fn shd_builder_add_sapling_spend(
    b: *mut ShdBuilder,
    extfvk: *const u8,
    recipient: *const u8,
    value: u64,
    rseed_kind: u8,
    rseed: *const u8,
    path: *const u8,
    position: u64,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let fvk_bytes = unsafe { slice(extfvk, 169)? };
        let efvk = ExtendedFullViewingKey::read(fvk_bytes).map_err(|_| "invalid Sapling full viewing key")?;
        let fvk = efvk.to_diversifiable_full_viewing_key().fvk().clone();
        let to = sapling_crypto::PaymentAddress::from_bytes(unsafe { array::<43>(recipient)? })
            .ok_or("invalid Sapling note recipient")?;
        let rseed_bytes = unsafe { *array::<32>(rseed)? };
        let rseed = match rseed_kind {
            0x01 => sapling_crypto::Rseed::BeforeZip212(ct(
                <jubjub::Fr as ff::PrimeField>::from_repr(rseed_bytes),
                "Sapling note rcm",
            )?),
            0x02 => sapling_crypto::Rseed::AfterZip212(rseed_bytes),
            _ => return Err("unknown Sapling rseed kind".into()),
        };
        let note = to.create_note(sapling_crypto::value::NoteValue::from_raw(value), rseed);
        let nodes = unsafe { path_nodes(path, |n| Option::from(sapling_crypto::Node::from_bytes(*n)))? };
        let merkle_path = sapling_crypto::MerklePath::from_parts(nodes, position.into())
            .map_err(|_| "invalid Sapling Merkle path")?;
        sapling_collecting(b)?
            .add_spend(fvk, note, merkle_path)
            .map_err(|e| format!("{e:?}"))?;
        b.sapling_used = true;
        Ok(())
    })
}

/// Adds an Orchard spend: the note (recipient, value, rho, rseed), its
/// authentication path and position, and the 96-byte full viewing key.
#[no_mangle]
pub extern "C" fn shd_builder_add_orchard_spend(
    b: *mut ShdBuilder,
    fvk: *const u8,
    recipient: *const u8,
    value: u64,
    rho: *const u8,
    rseed: *const u8,
    path: *const u8,
    position: u64,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let fvk = orchard::keys::FullViewingKey::from_bytes(unsafe { array::<96>(fvk)? })
            .ok_or("invalid Orchard full viewing key")?;
        let to: orchard::Address = ct(
            orchard::Address::from_raw_address_bytes(unsafe { array::<43>(recipient)? }),
            "Orchard note recipient",
        )?;
        let rho = ct(orchard::note::Rho::from_bytes(unsafe { array::<32>(rho)? }), "Orchard note rho")?;
        let rseed = ct(
            orchard::note::RandomSeed::from_bytes(unsafe { *array::<32>(rseed)? }, &rho),
            "Orchard note rseed",
        )?;
        let note = ct(
            orchard::Note::from_parts(
                to,
                orchard::value::NoteValue::from_raw(value),
                rho,
                rseed,
                crate::circuit::bundle_version().note_version(),
            ),
            "Orchard note",
        )?;
        let position = u32::try_from(position).map_err(|_| "Orchard note position out of range")?;
        let nodes = unsafe { path_nodes(path, |n| Option::from(MerkleHashOrchard::from_bytes(n)))? };
        let auth: [MerkleHashOrchard; DEPTH] = nodes.try_into().map_err(|_| "invalid Orchard Merkle path")?;
        let merkle_path = orchard::tree::MerklePath::from_parts(position, auth);
        orchard_collecting(b)?
            .add_spend(fvk, note, merkle_path)
            .map_err(|e| format!("{e:?}"))?;
        b.orchard_used = true;
        Ok(())
    })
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
        let to = sapling_crypto::PaymentAddress::from_bytes(a).ok_or("invalid Sapling address bytes")?;
        let memo = unsafe { *array::<512>(memo)? };
        let ovk = unsafe { opt_ovk(ovk)? };
        sapling_collecting(b)?
            .add_output(
                ovk.map(sapling_crypto::keys::OutgoingViewingKey),
                to,
                sapling_crypto::value::NoteValue::from_raw(value),
                memo,
            )
            .map_err(|e| format!("{e:?}"))?;
        b.sapling_used = true;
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
        let to: orchard::Address =
            Option::from(orchard::Address::from_raw_address_bytes(a)).ok_or("invalid Orchard address bytes")?;
        let memo = unsafe { *array::<512>(memo)? };
        let ovk = unsafe { opt_ovk(ovk)? };
        orchard_collecting(b)?
            .add_output(
                ovk.map(orchard::keys::OutgoingViewingKey::from),
                to,
                orchard::value::NoteValue::from_raw(value),
                memo,
            )
            .map_err(|e| format!("{e:?}"))?;
        b.orchard_used = true;
        Ok(())
    })
}

/// The account's Sapling extended spending key and its ZIP-32 internal
/// derivation; empty without a key.
unsafe fn sapling_keys(extsk: *const u8, len: usize) -> Result<Vec<ExtendedSpendingKey>, String> {
    if len == 0 {
        return Ok(vec![]);
    }
    let bytes = slice(extsk, len)?;
    let external =
        ExtendedSpendingKey::from_bytes(bytes).map_err(|_| "invalid Sapling extended spending key".to_string())?;
    let internal = external.derive_internal().ok_or("no internal Sapling key")?;
    Ok(vec![external, internal])
}

fn build_sapling(
    b: &mut ShdBuilder,
    prover: Option<&ShdSaplingProver>,
    extsks: &[ExtendedSpendingKey],
) -> Result<(), String> {
    let SaplingStage::Collecting(sb) = std::mem::replace(&mut b.sapling, SaplingStage::None) else {
        return Err("builder already built".into());
    };
    if !b.sapling_used {
        return Ok(());
    }
    let mut rng = rand::rng();
    let built = if let Some(prover) = prover {
        // Real Groth16 proofs for every description, padding included.
        let (bundle, _) = sb
            .build::<SpendParameters, OutputParameters, _, i64>(extsks, &mut rng)
            .map_err(|e| format!("Sapling: {e:?}"))?
            .ok_or("no Sapling bundle")?;
        b.sapling_proof_skipped = false;
        bundle.create_proofs(&prover.spend, &prover.output, &mut rng, ())
    } else {
        let (bundle, _) = sb
            .build::<SkippedProofs, SkippedProofs, _, i64>(extsks, &mut rng)
            .map_err(|e| format!("Sapling: {e:?}"))?
            .ok_or("no Sapling bundle")?;
        b.sapling_proof_skipped = true;
        bundle.create_proofs(&SkippedProofs, &SkippedProofs, &mut rng, ())
    };
    b.sapling = SaplingStage::Unsigned(built);
    Ok(())
}

fn build_orchard(b: &mut ShdBuilder, prove: bool) -> Result<(), String> {
    let OrchardStage::Collecting(ob) = std::mem::replace(&mut b.orchard, OrchardStage::None) else {
        return Err("builder already built".into());
    };
    if !b.orchard_used {
        return Ok(());
    }
    let mut rng = rand::rng();
    let (bundle, _) = ob
        .build::<i64>(&mut rng)
        .map_err(|e| format!("Orchard: {e}"))?
        .ok_or("no Orchard bundle")?;
    b.orchard = if prove {
        let proven = bundle
            .create_proof(orchard_proving_key(), &mut rng)
            .map_err(|e| format!("Orchard proof: {e}"))?;
        OrchardStage::Proven(proven)
    } else {
        b.orchard_proof_skipped = true;
        OrchardStage::Unproven(bundle)
    };
    Ok(())
}

/// Builds both bundles: notes, encryption, commitments and proofs. Sapling
/// proofs are made with `sapling_prover` and skipped when it is null;
/// Orchard proofs are skipped when `prove_orchard` is 0. `sapling_extsk`
/// (the account's 169-byte key; null with length 0 when nothing Sapling is
/// spent) gives the proof generation keys of both scopes.
#[no_mangle]
pub extern "C" fn shd_builder_build(
    b: *mut ShdBuilder,
    sapling_prover: *const ShdSaplingProver,
    prove_orchard: u8,
    sapling_extsk: *const u8,
    sapling_extsk_len: usize,
) -> i32 {
    guard_on_pool(|| {
        let b = unsafe { builder(b)? };
        if !matches!(b.sapling, SaplingStage::Collecting(_)) || !matches!(b.orchard, OrchardStage::Collecting(_)) {
            return Err("builder already built".into());
        }
        // SAFETY: null or a live handle from `shd_sapling_prover_load`.
        let prover = unsafe { sapling_prover.as_ref() };
        let extsks = unsafe { sapling_keys(sapling_extsk, sapling_extsk_len)? };
        build_sapling(b, prover, &extsks)?;
        build_orchard(b, prove_orchard != 0)?;
        Ok(())
    })
}

/// Signs both bundles with the transaction's 32-byte signature hash: spends
/// with the account's Sapling keys (both scopes, from `sapling_extsk`) and
/// the Orchard spending key (32 bytes); either may be null with length 0
/// when its pool spends nothing.
#[no_mangle]
pub extern "C" fn shd_builder_sign(
    b: *mut ShdBuilder,
    sighash: *const u8,
    sapling_extsk: *const u8,
    sapling_extsk_len: usize,
    orchard_sk: *const u8,
    orchard_sk_len: usize,
) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let sighash = unsafe { *array::<32>(sighash)? };
        let extsks = unsafe { sapling_keys(sapling_extsk, sapling_extsk_len)? };
        let sapling_asks: Vec<_> = extsks.iter().map(|k| k.expsk().ask().clone()).collect();
        let orchard_asks = if orchard_sk_len == 0 {
            vec![]
        } else {
            let bytes: [u8; 32] = unsafe { slice(orchard_sk, orchard_sk_len)? }
                .try_into()
                .map_err(|_| "an Orchard spending key has 32 bytes")?;
            let sk = ct(orchard::keys::SpendingKey::from_bytes(bytes), "Orchard spending key")?;
            vec![orchard::keys::SpendAuthorizingKey::from(&sk)]
        };
        let mut rng = rand::rng();
        b.sapling = match std::mem::replace(&mut b.sapling, SaplingStage::None) {
            SaplingStage::Unsigned(u) => SaplingStage::Signed(
                u.apply_signatures(&mut rng, sighash, &sapling_asks)
                    .map_err(|e| format!("Sapling signatures: {e:?}"))?,
            ),
            SaplingStage::None => SaplingStage::None,
            SaplingStage::Collecting(_) => return Err("builder not built".into()),
            SaplingStage::Signed(_) => return Err("already signed".into()),
        };
        b.orchard = match std::mem::replace(&mut b.orchard, OrchardStage::None) {
            OrchardStage::Proven(p) => OrchardStage::Signed(
                p.apply_signatures(&mut rng, sighash, &orchard_asks)
                    .map_err(|e| format!("Orchard signatures: {e}"))?,
            ),
            OrchardStage::Unproven(u) => {
                let mut partial = u.clone().prepare(&mut rng, sighash);
                for ask in &orchard_asks {
                    partial = partial.sign(&mut rng, ask);
                }
                let mut sigs = Vec::new();
                for a in partial.actions().iter() {
                    match a.authorization() {
                        OMaybeSigned::Signature(s) => sigs.push(<[u8; 64]>::from(s)),
                        _ => return Err("Orchard signatures: an action has no key".into()),
                    }
                }
                OrchardStage::SignedUnproven(u, sigs)
            }
            OrchardStage::None => OrchardStage::None,
            OrchardStage::Collecting(_) => return Err("builder not built".into()),
            _ => return Err("already signed".into()),
        };
        Ok(())
    })
}

// ---- Reading the parts ---------------------------------------------------------------

fn sapling_counts(b: &ShdBuilder) -> (usize, usize) {
    match &b.sapling {
        SaplingStage::Unsigned(u) => (u.shielded_spends().len(), u.shielded_outputs().len()),
        SaplingStage::Signed(s) => (s.shielded_spends().len(), s.shielded_outputs().len()),
        _ => (0, 0),
    }
}

fn not_built<T>() -> Result<T, String> {
    Err("builder not built".into())
}

/// The bundle-wide Sapling fields (counts 0 without a Sapling bundle).
/// Before `shd_builder_sign` the binding signature is zero.
#[no_mangle]
pub extern "C" fn shd_builder_sapling_bundle(b: *mut ShdBuilder, parts: *mut ShdSaplingBundleParts) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if parts.is_null() {
            return Err("null output pointer".into());
        }
        let (spends, outputs) = sapling_counts(b);
        let (value_balance, anchor, binding) = match &b.sapling {
            SaplingStage::Collecting(_) => return not_built(),
            SaplingStage::None => (0, [0u8; 32], [0u8; 64]),
            SaplingStage::Unsigned(u) => (
                *u.value_balance(),
                u.shielded_spends().first().map(|s| s.anchor().to_bytes()).unwrap_or_default(),
                [0u8; 64],
            ),
            SaplingStage::Signed(s) => (
                *s.value_balance(),
                s.shielded_spends().first().map(|s| s.anchor().to_bytes()).unwrap_or_default(),
                <[u8; 64]>::from(s.authorization().binding_sig),
            ),
        };
        unsafe {
            *parts = ShdSaplingBundleParts {
                spends: spends as u64,
                outputs: outputs as u64,
                value_balance,
                anchor,
                binding_sig: binding,
            };
        }
        Ok(())
    })
}

/// Sapling spend `i` (before signing its signature is zero).
#[no_mangle]
pub extern "C" fn shd_builder_sapling_spend(b: *mut ShdBuilder, i: usize, parts: *mut ShdSaplingSpendParts) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if parts.is_null() {
            return Err("null output pointer".into());
        }
        let p = match &b.sapling {
            SaplingStage::Unsigned(u) => {
                let s = u.shielded_spends().get(i).ok_or("no such Sapling spend")?;
                ShdSaplingSpendParts {
                    cv: s.cv().to_bytes(),
                    anchor: s.anchor().to_bytes(),
                    nullifier: s.nullifier().0,
                    rk: <[u8; 32]>::from(*s.rk()),
                    zkproof: *s.zkproof(),
                    spend_auth_sig: [0u8; 64],
                }
            }
            SaplingStage::Signed(signed) => {
                let s = signed.shielded_spends().get(i).ok_or("no such Sapling spend")?;
                ShdSaplingSpendParts {
                    cv: s.cv().to_bytes(),
                    anchor: s.anchor().to_bytes(),
                    nullifier: s.nullifier().0,
                    rk: <[u8; 32]>::from(*s.rk()),
                    zkproof: *s.zkproof(),
                    spend_auth_sig: <[u8; 64]>::from(*s.spend_auth_sig()),
                }
            }
            SaplingStage::None => return Err("no such Sapling spend".into()),
            SaplingStage::Collecting(_) => return not_built(),
        };
        unsafe { *parts = p };
        Ok(())
    })
}

fn output_parts(o: &sapling_crypto::bundle::OutputDescription<GrothProofBytes>) -> ShdSaplingOutputParts {
    ShdSaplingOutputParts {
        cv: o.cv().to_bytes(),
        cmu: o.cmu().to_bytes(),
        ephemeral_key: o.ephemeral_key().0,
        enc_ciphertext: *o.enc_ciphertext(),
        out_ciphertext: *o.out_ciphertext(),
        zkproof: *o.zkproof(),
    }
}

/// Sapling output `i`.
#[no_mangle]
pub extern "C" fn shd_builder_sapling_output(b: *mut ShdBuilder, i: usize, parts: *mut ShdSaplingOutputParts) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if parts.is_null() {
            return Err("null output pointer".into());
        }
        let p = match &b.sapling {
            SaplingStage::Unsigned(u) => output_parts(u.shielded_outputs().get(i).ok_or("no such Sapling output")?),
            SaplingStage::Signed(s) => output_parts(s.shielded_outputs().get(i).ok_or("no such Sapling output")?),
            SaplingStage::None => return Err("no such Sapling output".into()),
            SaplingStage::Collecting(_) => return not_built(),
        };
        unsafe { *parts = p };
        Ok(())
    })
}

fn action_parts<A>(a: &orchard::Action<A>, sig: [u8; 64]) -> ShdOrchardActionParts {
    let note = a.encrypted_note();
    let mut enc = [0u8; 580];
    enc.copy_from_slice(note.enc_ciphertext.as_ref());
    ShdOrchardActionParts {
        cv_net: a.cv_net().to_bytes(),
        nullifier: a.nullifier().to_bytes(),
        rk: <[u8; 32]>::from(a.rk()),
        cmx: a.cmx().to_bytes(),
        ephemeral_key: note.epk_bytes,
        enc_ciphertext: enc,
        out_ciphertext: note.out_ciphertext,
        spend_auth_sig: sig,
    }
}

fn orchard_bundle_fields<A: orchard::bundle::Authorization>(
    bundle: &orchard::Bundle<A, i64>,
    binding: [u8; 64],
) -> ShdOrchardBundleParts {
    let n = bundle.actions().len();
    ShdOrchardBundleParts {
        actions: n as u64,
        flags: bundle.flag_byte(),
        value_balance: *bundle.value_balance(),
        anchor: bundle.anchor().to_bytes(),
        proof_len: OrchardProof::expected_proof_size(n) as u64,
        binding_sig: binding,
    }
}

/// The bundle-wide Orchard fields (`actions` 0 without an Orchard bundle).
/// Before `shd_builder_sign` the binding signature is zero.
#[no_mangle]
pub extern "C" fn shd_builder_orchard_bundle(b: *mut ShdBuilder, parts: *mut ShdOrchardBundleParts) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if parts.is_null() {
            return Err("null output pointer".into());
        }
        let p = match &b.orchard {
            OrchardStage::Collecting(_) => return not_built(),
            OrchardStage::None => ShdOrchardBundleParts {
                actions: 0,
                flags: 0,
                value_balance: 0,
                anchor: [0u8; 32],
                proof_len: 0,
                binding_sig: [0u8; 64],
            },
            OrchardStage::Proven(p) => orchard_bundle_fields(p, [0u8; 64]),
            OrchardStage::Unproven(u) | OrchardStage::SignedUnproven(u, _) => orchard_bundle_fields(u, [0u8; 64]),
            OrchardStage::Signed(s) => {
                let mut p = orchard_bundle_fields(s, <[u8; 64]>::from(s.authorization().binding_signature()));
                p.proof_len = s.authorization().proof().as_ref().len() as u64;
                p
            }
        };
        unsafe { *parts = p };
        Ok(())
    })
}

/// Orchard action `i` (before signing its signature is zero).
#[no_mangle]
pub extern "C" fn shd_builder_orchard_action(b: *mut ShdBuilder, i: usize, parts: *mut ShdOrchardActionParts) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        if parts.is_null() {
            return Err("null output pointer".into());
        }
        let missing = || "no such Orchard action".to_string();
        let p = match &b.orchard {
            OrchardStage::Collecting(_) => return not_built(),
            OrchardStage::None => return Err(missing()),
            OrchardStage::Proven(p) => action_parts(p.actions().get(i).ok_or_else(missing)?, [0u8; 64]),
            OrchardStage::Unproven(u) => action_parts(u.actions().get(i).ok_or_else(missing)?, [0u8; 64]),
            OrchardStage::SignedUnproven(u, sigs) => {
                action_parts(u.actions().get(i).ok_or_else(missing)?, *sigs.get(i).ok_or_else(missing)?)
            }
            OrchardStage::Signed(s) => {
                let a = s.actions().get(i).ok_or_else(missing)?;
                action_parts(a, <[u8; 64]>::from(a.authorization()))
            }
        };
        unsafe { *parts = p };
        Ok(())
    })
}

/// The Orchard proof: `proof_len` bytes of `shd_builder_orchard_bundle`
/// (zero bytes until the bundle is signed, or when the proof was skipped).
#[no_mangle]
pub extern "C" fn shd_builder_orchard_proof(b: *mut ShdBuilder, proof: *mut u8, len: usize) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let (bytes, n): (&[u8], usize) = match &b.orchard {
            OrchardStage::Collecting(_) => return not_built(),
            OrchardStage::None => (&[], 0),
            OrchardStage::Proven(p) => (&[], OrchardProof::expected_proof_size(p.actions().len())),
            OrchardStage::Unproven(u) | OrchardStage::SignedUnproven(u, _) => {
                (&[], OrchardProof::expected_proof_size(u.actions().len()))
            }
            OrchardStage::Signed(s) => {
                let p = s.authorization().proof().as_ref();
                (p, p.len())
            }
        };
        if len != n {
            return Err(format!("the Orchard proof has {n} bytes, not {len}"));
        }
        let o = unsafe { out(proof, n)? };
        if bytes.is_empty() {
            o.fill(0);
        } else {
            o.copy_from_slice(bytes);
        }
        Ok(())
    })
}

/// Whether the proofs of a pool were skipped (1) or are real (0).
#[no_mangle]
pub extern "C" fn shd_builder_proof_skipped(b: *mut ShdBuilder, pool: u32, skipped: *mut u8) -> i32 {
    guard(|| {
        let b = unsafe { builder(b)? };
        let s = match pool {
            crate::POOL_SAPLING => b.sapling_proof_skipped,
            crate::POOL_ORCHARD => b.orchard_proof_skipped,
            _ => return Err(format!("unknown pool {pool}")),
        };
        unsafe { *out(skipped, 1)?.first_mut().unwrap() = s as u8 };
        Ok(())
    })
}

/// The root an Orchard authentication path (32 nodes, leaf level first) and
/// position give for a note commitment `cmx`.
#[no_mangle]
pub extern "C" fn shd_orchard_path_root(cmx: *const u8, path: *const u8, position: u64, root: *mut u8) -> i32 {
    guard(|| {
        let cmx = ct(orchard::note::ExtractedNoteCommitment::from_bytes(unsafe { array::<32>(cmx)? }), "cmx")?;
        let position = u32::try_from(position).map_err(|_| "Orchard note position out of range")?;
        let nodes = unsafe { path_nodes(path, |n| Option::from(MerkleHashOrchard::from_bytes(n)))? };
        let auth: [MerkleHashOrchard; DEPTH] = nodes.try_into().map_err(|_| "invalid Orchard Merkle path")?;
        let anchor = orchard::tree::MerklePath::from_parts(position, auth).root(cmx);
        unsafe { out(root, 32)? }.copy_from_slice(&anchor.to_bytes());
        Ok(())
    })
}
