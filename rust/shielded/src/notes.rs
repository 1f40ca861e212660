//! Received notes: trial decryption of a block's outputs with the wallet's
//! incoming viewing keys, recovery of sent outputs with outgoing viewing keys,
//! nullifiers, and note commitments of notes rebuilt from stored parts.
//!
//! Outputs come in as parallel arrays of raw fields (n × 32 bytes of
//! commitments, n × 32 of ephemeral keys, n × 580 of note ciphertexts...).
//! An output whose fields do not decode (a commitment that is not a field
//! element, say) is simply not decrypted.

use ff::PrimeField;
use group::GroupEncoding;
use zcash_note_encryption::note_bytes::NoteBytesData;
use zcash_note_encryption::{batch, try_output_recovery_with_ovk, EphemeralKeyBytes, ShieldedOutput};

use orchard::keys::{
    FullViewingKey as OrchardFvk, IncomingViewingKey as OrchardIvk, OutgoingViewingKey as OrchardOvk,
    PreparedIncomingViewingKey as OrchardPreparedIvk,
};
use orchard::note::{ExtractedNoteCommitment as OrchardCmx, Nullifier as OrchardNf, RandomSeed, Rho};
use orchard::note_encryption::{CompactAction, OrchardDomain};
use orchard::value::{NoteValue as OrchardValue, ValueCommitment as OrchardCv};
use orchard::{Address as OrchardAddress, Note as OrchardNote, NoteVersion};

use sapling_crypto::keys::{OutgoingViewingKey as SaplingOvk, PreparedIncomingViewingKey as SaplingPreparedIvk};
use sapling_crypto::note::ExtractedNoteCommitment as SaplingCmu;
use sapling_crypto::note_encryption::{SaplingDomain, Zip212Enforcement};
use sapling_crypto::value::{NoteValue as SaplingValue, ValueCommitment as SaplingCv};
use sapling_crypto::{Note as SaplingNote, NullifierDerivingKey, PaymentAddress, Rseed, SaplingIvk};

use crate::common::{array, guard, out, slice};

const ENC: usize = 580;
const OUT: usize = 80;
const COMPACT: usize = 52;

/// ZIP-212 only: note plaintexts with lead byte 0x02.
pub const ZIP212_ENFORCED: u8 = 0;
/// Lead bytes 0x01 and 0x02 (notes from before ZIP-212 too).
pub const ZIP212_GRACE: u8 = 1;

/// A decrypted Sapling note; `key_index` is -1 when the output was not
/// decrypted (then the other fields are zero).
#[repr(C)]
pub struct ShdSaplingNote {
    pub key_index: i32,
    /// 0x01: `rseed` holds rcm (before ZIP-212); 0x02: the ZIP-212 seed.
    pub rseed_kind: u8,
    pub recipient: [u8; 43],
    pub value: u64,
    pub rseed: [u8; 32],
    pub memo: [u8; 512],
}

/// A decrypted Orchard note; `key_index` as for Sapling.
#[repr(C)]
pub struct ShdOrchardNote {
    pub key_index: i32,
    pub recipient: [u8; 43],
    pub reserved: u8,
    pub value: u64,
    pub rho: [u8; 32],
    pub rseed: [u8; 32],
    pub memo: [u8; 512],
}

/// Prepared Sapling incoming viewing keys, in the caller's order.
pub struct ShdSaplingIvks(Vec<SaplingPreparedIvk>);
/// Prepared Orchard incoming viewing keys, in the caller's order.
pub struct ShdOrchardIvks(Vec<OrchardPreparedIvk>);

fn zip212(mode: u8) -> Result<Zip212Enforcement, String> {
    match mode {
        ZIP212_ENFORCED => Ok(Zip212Enforcement::On),
        ZIP212_GRACE => Ok(Zip212Enforcement::GracePeriod),
        _ => Err("unknown ZIP-212 mode".into()),
    }
}

fn chunk<const N: usize>(all: &[u8], i: usize) -> [u8; N] {
    all[N * i..N * (i + 1)].try_into().expect("chunk of N bytes")
}

unsafe fn rows<'a>(ptr: *const u8, n: usize, width: usize) -> Result<&'a [u8], String> {
    slice(ptr, n.checked_mul(width).ok_or("too many outputs")?)
}

unsafe fn notes_out<'a, T>(ptr: *mut T, n: usize) -> Result<&'a mut [T], String> {
    if n == 0 {
        return Ok(&mut []);
    }
    if ptr.is_null() {
        return Err("null output pointer".into());
    }
    Ok(std::slice::from_raw_parts_mut(ptr, n))
}

// ---- Outputs as the libraries see them ------------------------------------------

struct SaplingOut {
    epk: [u8; 32],
    cmu: SaplingCmu,
    enc: NoteBytesData<ENC>,
}

impl ShieldedOutput<SaplingDomain> for SaplingOut {
    fn ephemeral_key(&self) -> EphemeralKeyBytes {
        EphemeralKeyBytes(self.epk)
    }
    fn cmstar(&self) -> &SaplingCmu {
        &self.cmu
    }
    fn enc_ciphertext(&self) -> Option<&NoteBytesData<ENC>> {
        Some(&self.enc)
    }
    fn enc_ciphertext_compact(&self) -> NoteBytesData<COMPACT> {
        NoteBytesData(self.enc.0[..COMPACT].try_into().expect("52 bytes"))
    }
}

struct OrchardOut {
    epk: [u8; 32],
    cmx: OrchardCmx,
    enc: NoteBytesData<ENC>,
}

impl ShieldedOutput<OrchardDomain> for OrchardOut {
    fn ephemeral_key(&self) -> EphemeralKeyBytes {
        EphemeralKeyBytes(self.epk)
    }
    fn cmstar(&self) -> &OrchardCmx {
        &self.cmx
    }
    fn enc_ciphertext(&self) -> Option<&NoteBytesData<ENC>> {
        Some(&self.enc)
    }
    fn enc_ciphertext_compact(&self) -> NoteBytesData<COMPACT> {
        NoteBytesData(self.enc.0[..COMPACT].try_into().expect("52 bytes"))
    }
}

fn sapling_out(cmu: [u8; 32], epk: [u8; 32], enc: [u8; ENC]) -> Option<SaplingOut> {
    let cmu = Option::from(SaplingCmu::from_bytes(&cmu))?;
    Some(SaplingOut { epk, cmu, enc: NoteBytesData(enc) })
}

/// The Orchard output of an action and the domain its rho (the action's
/// nullifier) gives.
fn orchard_out(nf: [u8; 32], cmx: [u8; 32], epk: [u8; 32], enc: [u8; ENC]) -> Option<(OrchardDomain, OrchardOut)> {
    let nf = Option::from(OrchardNf::from_bytes(&nf))?;
    let cmx = Option::from(OrchardCmx::from_bytes(&cmx))?;
    let compact: [u8; COMPACT] = enc[..COMPACT].try_into().expect("52 bytes");
    let domain = OrchardDomain::for_compact_action(&CompactAction::from_parts(
        nf,
        cmx,
        EphemeralKeyBytes(epk),
        compact,
    ));
    Some((domain, OrchardOut { epk, cmx, enc: NoteBytesData(enc) }))
}

fn fill_sapling(slot: &mut ShdSaplingNote, key: usize, note: &SaplingNote, to: &PaymentAddress, memo: &[u8; 512]) {
    slot.key_index = key as i32;
    slot.recipient = to.to_bytes();
    slot.value = note.value().inner();
    match note.rseed() {
        Rseed::BeforeZip212(rcm) => {
            slot.rseed_kind = 0x01;
            slot.rseed = rcm.to_repr();
        }
        Rseed::AfterZip212(seed) => {
            slot.rseed_kind = 0x02;
            slot.rseed = *seed;
        }
    }
    slot.memo = *memo;
}

fn fill_orchard(slot: &mut ShdOrchardNote, key: usize, note: &OrchardNote, to: &OrchardAddress, memo: &[u8; 512]) {
    slot.key_index = key as i32;
    slot.recipient = to.to_raw_address_bytes();
    slot.value = note.value().inner();
    slot.rho = note.rho().to_bytes();
    slot.rseed = *note.rseed().as_bytes();
    slot.memo = *memo;
}

fn clear_sapling(slot: &mut ShdSaplingNote) {
    slot.key_index = -1;
    slot.rseed_kind = 0;
    slot.recipient = [0; 43];
    slot.value = 0;
    slot.rseed = [0; 32];
    slot.memo = [0; 512];
}

fn clear_orchard(slot: &mut ShdOrchardNote) {
    slot.key_index = -1;
    slot.recipient = [0; 43];
    slot.reserved = 0;
    slot.value = 0;
    slot.rho = [0; 32];
    slot.rseed = [0; 32];
    slot.memo = [0; 512];
}

// ---- Prepared incoming viewing keys ------------------------------------------------

/// Prepares `n` Sapling incoming viewing keys (n × 32 bytes, each a canonical
/// Jubjub scalar).
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_ivks_new(ivks: *const u8, n: usize, keys: *mut *mut ShdSaplingIvks) -> i32 {
    guard(|| {
        let b = rows(ivks, n, 32)?;
        let mut list = Vec::with_capacity(n);
        for i in 0..n {
            let ivk: Option<SaplingIvk> = SaplingIvk::from_bytes(&chunk::<32>(b, i)).into();
            list.push(SaplingPreparedIvk::new(&ivk.ok_or("invalid Sapling incoming viewing key")?));
        }
        if keys.is_null() {
            return Err("null output pointer".into());
        }
        *keys = Box::into_raw(Box::new(ShdSaplingIvks(list)));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_sapling_ivks_free(keys: *mut ShdSaplingIvks) {
    if !keys.is_null() {
        drop(Box::from_raw(keys));
    }
}

/// Prepares `n` Orchard incoming viewing keys (n × 64 bytes, dk ‖ ivk).
#[no_mangle]
pub unsafe extern "C" fn shd_orchard_ivks_new(ivks: *const u8, n: usize, keys: *mut *mut ShdOrchardIvks) -> i32 {
    guard(|| {
        let b = rows(ivks, n, 64)?;
        let mut list = Vec::with_capacity(n);
        for i in 0..n {
            let ivk: Option<OrchardIvk> = OrchardIvk::from_bytes(&chunk::<64>(b, i)).into();
            list.push(OrchardPreparedIvk::new(&ivk.ok_or("invalid Orchard incoming viewing key")?));
        }
        if keys.is_null() {
            return Err("null output pointer".into());
        }
        *keys = Box::into_raw(Box::new(ShdOrchardIvks(list)));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_orchard_ivks_free(keys: *mut ShdOrchardIvks) {
    if !keys.is_null() {
        drop(Box::from_raw(keys));
    }
}

// ---- Trial decryption -----------------------------------------------------------------

/// Trial-decrypts `n` Sapling outputs with every prepared key in one batch;
/// for each output the first key in list order that decrypts it wins. The
/// note commitment and the ephemeral key are checked against the note
/// plaintext, as the note-encryption rules ask.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_trial_decrypt(
    keys: *const ShdSaplingIvks,
    zip212_mode: u8,
    n: usize,
    cmus: *const u8,
    epks: *const u8,
    encs: *const u8,
    notes: *mut ShdSaplingNote,
) -> i32 {
    guard(|| {
        let keys = keys.as_ref().ok_or("null key list")?;
        let enforcement = zip212(zip212_mode)?;
        let (cmus, epks, encs) = (rows(cmus, n, 32)?, rows(epks, n, 32)?, rows(encs, n, ENC)?);
        let notes = notes_out(notes, n)?;
        let mut batch_items = Vec::with_capacity(n);
        let mut index = Vec::with_capacity(n);
        for (i, slot) in notes.iter_mut().enumerate() {
            clear_sapling(slot);
            if let Some(o) = sapling_out(chunk(cmus, i), chunk(epks, i), chunk(encs, i)) {
                batch_items.push((SaplingDomain::new(enforcement), o));
                index.push(i);
            }
        }
        if keys.0.is_empty() || batch_items.is_empty() {
            return Ok(());
        }
        let found = batch::try_note_decryption(&keys.0, &batch_items);
        for (r, &i) in found.into_iter().zip(index.iter()) {
            if let Some(((note, to, memo), key)) = r {
                fill_sapling(&mut notes[i], key, &note, &to, &memo);
            }
        }
        Ok(())
    })
}

/// Trial-decrypts `n` Orchard actions (their nullifiers give rho) with every
/// prepared key in one batch; first key in list order wins.
#[no_mangle]
pub unsafe extern "C" fn shd_orchard_trial_decrypt(
    keys: *const ShdOrchardIvks,
    n: usize,
    nullifiers: *const u8,
    cmxs: *const u8,
    epks: *const u8,
    encs: *const u8,
    notes: *mut ShdOrchardNote,
) -> i32 {
    guard(|| {
        let keys = keys.as_ref().ok_or("null key list")?;
        let (nfs, cmxs, epks, encs) =
            (rows(nullifiers, n, 32)?, rows(cmxs, n, 32)?, rows(epks, n, 32)?, rows(encs, n, ENC)?);
        let notes = notes_out(notes, n)?;
        let mut batch_items = Vec::with_capacity(n);
        let mut index = Vec::with_capacity(n);
        for (i, slot) in notes.iter_mut().enumerate() {
            clear_orchard(slot);
            if let Some(item) = orchard_out(chunk(nfs, i), chunk(cmxs, i), chunk(epks, i), chunk(encs, i)) {
                batch_items.push(item);
                index.push(i);
            }
        }
        if keys.0.is_empty() || batch_items.is_empty() {
            return Ok(());
        }
        let found = batch::try_note_decryption(&keys.0, &batch_items);
        for (r, &i) in found.into_iter().zip(index.iter()) {
            if let Some(((note, to, memo), key)) = r {
                fill_orchard(&mut notes[i], key, &note, &to, &memo);
            }
        }
        Ok(())
    })
}

// ---- Recovery with outgoing viewing keys ----------------------------------------------

/// Recovers `n` Sapling outputs with one outgoing viewing key (32 bytes);
/// `key_index` is 0 for a recovered output.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_recover(
    ovk: *const u8,
    zip212_mode: u8,
    n: usize,
    cvs: *const u8,
    cmus: *const u8,
    epks: *const u8,
    encs: *const u8,
    outs: *const u8,
    notes: *mut ShdSaplingNote,
) -> i32 {
    guard(|| {
        let ovk = SaplingOvk(*array::<32>(ovk)?);
        let enforcement = zip212(zip212_mode)?;
        let (cvs, cmus, epks, encs, outs) =
            (rows(cvs, n, 32)?, rows(cmus, n, 32)?, rows(epks, n, 32)?, rows(encs, n, ENC)?, rows(outs, n, OUT)?);
        let notes = notes_out(notes, n)?;
        for (i, slot) in notes.iter_mut().enumerate() {
            clear_sapling(slot);
            let Some(o) = sapling_out(chunk(cmus, i), chunk(epks, i), chunk(encs, i)) else { continue };
            let cv: Option<SaplingCv> = SaplingCv::from_bytes_not_small_order(&chunk(cvs, i)).into();
            let Some(cv) = cv else { continue };
            let out_ct: [u8; OUT] = chunk(outs, i);
            let domain = SaplingDomain::new(enforcement);
            if let Some((note, to, memo)) = try_output_recovery_with_ovk(&domain, &ovk, &o, &cv, &out_ct) {
                fill_sapling(slot, 0, &note, &to, &memo);
            }
        }
        Ok(())
    })
}

/// Recovers `n` Orchard actions with `k` outgoing viewing keys (k × 32
/// bytes); for each action the first key in list order that succeeds wins.
#[no_mangle]
pub unsafe extern "C" fn shd_orchard_recover(
    ovks: *const u8,
    k: usize,
    n: usize,
    nullifiers: *const u8,
    cvs: *const u8,
    cmxs: *const u8,
    epks: *const u8,
    encs: *const u8,
    outs: *const u8,
    notes: *mut ShdOrchardNote,
) -> i32 {
    guard(|| {
        let ovks = rows(ovks, k, 32)?;
        let keys: Vec<OrchardOvk> = (0..k).map(|j| OrchardOvk::from(chunk::<32>(ovks, j))).collect();
        let (nfs, cvs, cmxs, epks, encs, outs) = (
            rows(nullifiers, n, 32)?,
            rows(cvs, n, 32)?,
            rows(cmxs, n, 32)?,
            rows(epks, n, 32)?,
            rows(encs, n, ENC)?,
            rows(outs, n, OUT)?,
        );
        let notes = notes_out(notes, n)?;
        for (i, slot) in notes.iter_mut().enumerate() {
            clear_orchard(slot);
            let Some((domain, o)) = orchard_out(chunk(nfs, i), chunk(cmxs, i), chunk(epks, i), chunk(encs, i)) else {
                continue;
            };
            let cv: Option<OrchardCv> = OrchardCv::from_bytes(&chunk(cvs, i)).into();
            let Some(cv) = cv else { continue };
            let out_ct: [u8; OUT] = chunk(outs, i);
            for (j, ovk) in keys.iter().enumerate() {
                if let Some((note, to, memo)) = try_output_recovery_with_ovk(&domain, ovk, &o, &cv, &out_ct) {
                    fill_orchard(slot, j, &note, &to, &memo);
                    break;
                }
            }
        }
        Ok(())
    })
}

// ---- Notes from their parts ---------------------------------------------------------------

/// Which part of a stored note failed to decode.
pub const NOTE_OK: u8 = 0;
pub const NOTE_BAD_RECIPIENT: u8 = 1;
pub const NOTE_BAD_RHO: u8 = 2;
pub const NOTE_BAD_RSEED: u8 = 3;
pub const NOTE_BAD_PARTS: u8 = 4;

fn sapling_note(recipient: &[u8; 43], value: u64, kind: u8, rseed: &[u8; 32]) -> Result<SaplingNote, u8> {
    let to = PaymentAddress::from_bytes(recipient).ok_or(NOTE_BAD_RECIPIENT)?;
    let rseed = match kind {
        0x01 => Rseed::BeforeZip212(Option::from(jubjub::Fr::from_repr(*rseed)).ok_or(NOTE_BAD_RSEED)?),
        0x02 => Rseed::AfterZip212(*rseed),
        _ => return Err(NOTE_BAD_RSEED),
    };
    Ok(to.create_note(SaplingValue::from_raw(value), rseed))
}

fn orchard_note(recipient: &[u8; 43], value: u64, rho: &[u8; 32], rseed: &[u8; 32]) -> Result<OrchardNote, u8> {
    let to: OrchardAddress = Option::from(OrchardAddress::from_raw_address_bytes(recipient)).ok_or(NOTE_BAD_RECIPIENT)?;
    let rho: Rho = Option::from(Rho::from_bytes(rho)).ok_or(NOTE_BAD_RHO)?;
    let rseed: RandomSeed = Option::from(RandomSeed::from_bytes(*rseed, &rho)).ok_or(NOTE_BAD_RSEED)?;
    Option::from(OrchardNote::from_parts(to, OrchardValue::from_raw(value), rho, rseed, NoteVersion::V2))
        .ok_or(NOTE_BAD_PARTS)
}

/// Checks a Sapling note given by its parts (43-byte address, value, rseed
/// kind 0x01 or 0x02 and 32 bytes) and writes its note commitment cmu.
/// `*bad` names the failing part (`NOTE_BAD_RECIPIENT`, `NOTE_BAD_RSEED`),
/// 0 when the note is valid; the call itself fails only on bad pointers.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_note_cmu(
    recipient: *const u8,
    value: u64,
    rseed_kind: u8,
    rseed: *const u8,
    bad: *mut u8,
    cmu: *mut u8,
) -> i32 {
    guard(|| {
        let bad = bad.as_mut().ok_or("null output pointer")?;
        let cm_out = out(cmu, 32)?;
        match sapling_note(array::<43>(recipient)?, value, rseed_kind, array::<32>(rseed)?) {
            Ok(note) => {
                *bad = NOTE_OK;
                cm_out.copy_from_slice(&note.cmu().to_bytes());
            }
            Err(e) => *bad = e,
        }
        Ok(())
    })
}

/// Checks an Orchard note given by its parts and writes its commitment cmx;
/// `*bad` as for Sapling, with `NOTE_BAD_RHO` and `NOTE_BAD_PARTS` as well.
#[no_mangle]
pub unsafe extern "C" fn shd_orchard_note_cmx(
    recipient: *const u8,
    value: u64,
    rho: *const u8,
    rseed: *const u8,
    bad: *mut u8,
    cmx: *mut u8,
) -> i32 {
    guard(|| {
        let bad = bad.as_mut().ok_or("null output pointer")?;
        let cm_out = out(cmx, 32)?;
        match orchard_note(array::<43>(recipient)?, value, array::<32>(rho)?, array::<32>(rseed)?) {
            Ok(note) => {
                *bad = NOTE_OK;
                cm_out.copy_from_slice(&OrchardCmx::from(note.commitment()).to_bytes());
            }
            Err(e) => *bad = e,
        }
        Ok(())
    })
}

// ---- Nullifiers ---------------------------------------------------------------------------------

/// The nullifier of a Sapling note at `position` in the tree, with the
/// nullifier deriving key nk (32 bytes).
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_nullifier(
    nk: *const u8,
    recipient: *const u8,
    value: u64,
    rseed_kind: u8,
    rseed: *const u8,
    position: u64,
    nf: *mut u8,
) -> i32 {
    guard(|| {
        let point: Option<jubjub::SubgroupPoint> = jubjub::SubgroupPoint::from_bytes(array::<32>(nk)?).into();
        let nk = NullifierDerivingKey(point.ok_or("invalid nullifier deriving key")?);
        let note = sapling_note(array::<43>(recipient)?, value, rseed_kind, array::<32>(rseed)?)
            .map_err(|_| "invalid note".to_string())?;
        out(nf, 32)?.copy_from_slice(&note.nf(&nk, position).0);
        Ok(())
    })
}

/// The nullifier of an Orchard note with the full viewing key (96 bytes).
#[no_mangle]
pub unsafe extern "C" fn shd_orchard_nullifier(
    fvk: *const u8,
    recipient: *const u8,
    value: u64,
    rho: *const u8,
    rseed: *const u8,
    nf: *mut u8,
) -> i32 {
    guard(|| {
        let fvk = OrchardFvk::from_bytes(array::<96>(fvk)?).ok_or("invalid Orchard full viewing key")?;
        let note = orchard_note(array::<43>(recipient)?, value, array::<32>(rho)?, array::<32>(rseed)?)
            .map_err(|_| "invalid note".to_string())?;
        out(nf, 32)?.copy_from_slice(&note.nullifier(&fvk).to_bytes());
        Ok(())
    })
}

// ---- Addresses ----------------------------------------------------------------------------------

/// Whether one of `n` Sapling incoming viewing keys (n × 32 bytes) gives the
/// 43-byte payment address at its diversifier; `*key_index` receives the
/// first such key's index, or -1.
#[no_mangle]
pub unsafe extern "C" fn shd_sapling_address_owner(
    ivks: *const u8,
    n: usize,
    recipient: *const u8,
    key_index: *mut i32,
) -> i32 {
    guard(|| {
        let found = key_index.as_mut().ok_or("null output pointer")?;
        *found = -1;
        let b = rows(ivks, n, 32)?;
        let Some(to) = PaymentAddress::from_bytes(array::<43>(recipient)?) else { return Ok(()) };
        for i in 0..n {
            let ivk: Option<SaplingIvk> = SaplingIvk::from_bytes(&chunk::<32>(b, i)).into();
            let ivk = ivk.ok_or("invalid Sapling incoming viewing key")?;
            if ivk.to_payment_address(*to.diversifier()).map(|a| a == to).unwrap_or(false) {
                *found = i as i32;
                break;
            }
        }
        Ok(())
    })
}
