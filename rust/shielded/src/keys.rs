//! ZIP-32 key derivation, viewing keys, diversified addresses and validation
//! of raw key and address bytes. Byte layouts are documented in
//! `include/shielded/keys.h`.

use blake2b_simd::Params as Blake2bParams;
use group::GroupEncoding;
use orchard::keys::{
    FullViewingKey as OrchardFvk, IncomingViewingKey as OrchardIvk, SpendingKey as OrchardSk,
};
use sapling_crypto::zip32::{
    sapling_derive_internal_fvk, DiversifiableFullViewingKey, ExtendedFullViewingKey,
    ExtendedSpendingKey, IncomingViewingKey as SaplingIvk,
};
use sapling_crypto::keys::FullViewingKey as SaplingFvk;
use zcash_spec::{PrfExpand, VariableLengthSlice};
use zeroize::Zeroizing;
use zip32::hardened_only::{Context, HardenedOnlyKey};
use zip32::{AccountId, ChildIndex, DiversifierIndex, Scope};

use crate::common::{array, guard, out, slice};

fn scope_of(scope: u32) -> Result<Scope, String> {
    match scope {
        0 => Ok(Scope::External),
        1 => Ok(Scope::Internal),
        _ => Err(format!("unknown key scope {scope}")),
    }
}

fn child_path(path: &[u32]) -> Result<Vec<ChildIndex>, String> {
    path.iter()
        .map(|&i| ChildIndex::from_index(i).ok_or_else(|| format!("child index {i} is not hardened")))
        .collect()
}

/// Reads `len` u32 path elements at `ptr`.
///
/// # Safety
/// The caller guarantees `ptr` points at `len` readable u32 values.
unsafe fn path_slice<'a>(ptr: *const u32, len: usize) -> Result<&'a [u32], String> {
    if len == 0 {
        return Ok(&[]);
    }
    if ptr.is_null() {
        return Err("null input pointer".into());
    }
    Ok(std::slice::from_raw_parts(ptr, len))
}

fn write(dst: *mut u8, src: &[u8]) -> Result<(), String> {
    // SAFETY: the header fixes the size of every output buffer.
    let o = unsafe { out(dst, src.len())? };
    o.copy_from_slice(src);
    Ok(())
}

fn sapling_extsk(bytes: &[u8]) -> Result<ExtendedSpendingKey, String> {
    ExtendedSpendingKey::from_bytes(bytes)
        .map_err(|_| "invalid Sapling extended spending key".to_string())
}

fn sapling_dfvk(bytes: &[u8; 128]) -> Result<DiversifiableFullViewingKey, String> {
    DiversifiableFullViewingKey::from_bytes(bytes)
        .ok_or_else(|| "invalid Sapling full viewing key".to_string())
}

fn sapling_ivk(bytes: &[u8; 64]) -> Result<SaplingIvk, String> {
    Option::from(SaplingIvk::from_bytes(bytes))
        .ok_or_else(|| "invalid Sapling incoming viewing key".to_string())
}

fn orchard_fvk(bytes: &[u8; 96]) -> Result<OrchardFvk, String> {
    OrchardFvk::from_bytes(bytes).ok_or_else(|| "invalid Orchard full viewing key".to_string())
}

fn orchard_ivk(bytes: &[u8; 64]) -> Result<OrchardIvk, String> {
    Option::from(OrchardIvk::from_bytes(bytes))
        .ok_or_else(|| "invalid Orchard incoming viewing key".to_string())
}

// ---- Validation -------------------------------------------------------------

#[no_mangle]
pub extern "C" fn shd_sapling_address_valid(addr: *const u8) -> i32 {
    guard(|| {
        let a = unsafe { array::<43>(addr)? };
        sapling_crypto::PaymentAddress::from_bytes(a)
            .map(|_| ())
            .ok_or_else(|| "invalid Sapling address".to_string())
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_address_valid(addr: *const u8) -> i32 {
    guard(|| {
        let a = unsafe { array::<43>(addr)? };
        Option::<orchard::Address>::from(orchard::Address::from_raw_address_bytes(a))
            .map(|_| ())
            .ok_or_else(|| "invalid Orchard address".to_string())
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_dfvk_valid(dfvk: *const u8) -> i32 {
    guard(|| sapling_dfvk(unsafe { array::<128>(dfvk)? }).map(|_| ()))
}

#[no_mangle]
pub extern "C" fn shd_sapling_ivk_valid(ivk: *const u8) -> i32 {
    guard(|| sapling_ivk(unsafe { array::<64>(ivk)? }).map(|_| ()))
}

#[no_mangle]
pub extern "C" fn shd_orchard_fvk_valid(fvk: *const u8) -> i32 {
    guard(|| orchard_fvk(unsafe { array::<96>(fvk)? }).map(|_| ()))
}

#[no_mangle]
pub extern "C" fn shd_orchard_ivk_valid(ivk: *const u8) -> i32 {
    guard(|| orchard_ivk(unsafe { array::<64>(ivk)? }).map(|_| ()))
}

// ---- Sapling ----------------------------------------------------------------

#[no_mangle]
pub extern "C" fn shd_sapling_extsk_from_seed(
    seed: *const u8,
    seed_len: usize,
    path: *const u32,
    path_len: usize,
    out_extsk: *mut u8,
) -> i32 {
    guard(|| {
        let seed = unsafe { slice(seed, seed_len)? };
        let path = child_path(unsafe { path_slice(path, path_len)? })?;
        let master = ExtendedSpendingKey::master(seed)
            .ok_or_else(|| "invalid Sapling master key".to_string())?;
        let xsk = ExtendedSpendingKey::from_path(&master, &path)
            .ok_or_else(|| "invalid Sapling child key".to_string())?;
        let bytes = Zeroizing::new(xsk.to_bytes());
        write(out_extsk, &bytes[..])
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_extsk_derive_internal(
    extsk: *const u8,
    extsk_len: usize,
    out_extsk: *mut u8,
) -> i32 {
    guard(|| {
        let xsk = sapling_extsk(unsafe { slice(extsk, extsk_len)? })?;
        let internal = xsk
            .derive_internal()
            .ok_or_else(|| "invalid Sapling internal key".to_string())?;
        let bytes = Zeroizing::new(internal.to_bytes());
        write(out_extsk, &bytes[..])
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_extsk_to_extfvk(
    extsk: *const u8,
    extsk_len: usize,
    out_extfvk: *mut u8,
) -> i32 {
    guard(|| {
        let xsk = sapling_extsk(unsafe { slice(extsk, extsk_len)? })?;
        let mut bytes = Zeroizing::new(Vec::with_capacity(169));
        #[allow(deprecated)]
        let xfvk = xsk.to_extended_full_viewing_key();
        xfvk
            .write(&mut *bytes)
            .map_err(|e| e.to_string())?;
        write(out_extfvk, &bytes)
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_extfvk_read(
    bytes: *const u8,
    len: usize,
    out_extfvk: *mut u8,
) -> i32 {
    guard(|| {
        let input = unsafe { slice(bytes, len)? };
        let xfvk = ExtendedFullViewingKey::read(input).map_err(|e| e.to_string())?;
        let mut buf = Vec::with_capacity(169);
        xfvk.write(&mut buf).map_err(|e| e.to_string())?;
        write(out_extfvk, &buf)
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_dfvk_scope_keys(
    dfvk: *const u8,
    scope: u32,
    out_ivk: *mut u8,
    out_ovk: *mut u8,
    out_nk: *mut u8,
) -> i32 {
    guard(|| {
        let bytes = unsafe { array::<128>(dfvk)? };
        let scope = scope_of(scope)?;
        let key = sapling_dfvk(bytes)?;
        let (fvk, dk): (SaplingFvk, [u8; 32]) = match scope {
            Scope::External => (key.fvk().clone(), bytes[96..].try_into().unwrap()),
            Scope::Internal => {
                let dk = sapling_crypto::zip32::DiversifierKey::from_bytes(
                    bytes[96..].try_into().unwrap(),
                );
                let (fvk, dk) = sapling_derive_internal_fvk(key.fvk(), &dk)
                    .ok_or_else(|| "invalid Sapling internal key".to_string())?;
                (fvk, *dk.as_bytes())
            }
        };
        let mut ivk = Zeroizing::new([0u8; 64]);
        ivk[..32].copy_from_slice(&dk);
        ivk[32..].copy_from_slice(&fvk.vk.ivk().to_repr());
        let nk = fvk.vk.nk().0.to_bytes();
        write(out_ivk, &ivk[..])?;
        write(out_ovk, &fvk.ovk.0)?;
        write(out_nk, &nk)
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_ivk_find_address(
    ivk: *const u8,
    index: *const u8,
    out_index: *mut u8,
    out_addr: *mut u8,
) -> i32 {
    guard(|| {
        let key = sapling_ivk(unsafe { array::<64>(ivk)? })?;
        let j = DiversifierIndex::from(*unsafe { array::<11>(index)? });
        let (j, addr) = key
            .find_address(j)
            .ok_or_else(|| "no diversifier found".to_string())?;
        write(out_index, j.as_bytes())?;
        write(out_addr, &addr.to_bytes())
    })
}

// ---- Orchard ----------------------------------------------------------------

/// ZIP-32 hardened-only derivation in the Orchard context.
struct OrchardContext;

impl Context for OrchardContext {
    const MKG_DOMAIN: [u8; 16] = *b"ZcashIP32Orchard";
    const CKD_DOMAIN: PrfExpand<([u8; 32], [u8; 4], [u8; 1], VariableLengthSlice)> =
        PrfExpand::ORCHARD_ZIP32_CHILD;
}

fn check_orchard_seed(seed: &[u8]) -> Result<(), String> {
    if !(32..=252).contains(&seed.len()) {
        return Err(format!("seed of {} bytes (32 to 252 expected)", seed.len()));
    }
    Ok(())
}

fn orchard_fvk_tag(sk: &OrchardSk) -> [u8; 4] {
    let fvk = OrchardFvk::from(sk);
    let h = Blake2bParams::new()
        .hash_length(32)
        .personal(b"ZcashOrchardFVFP")
        .hash(&fvk.to_bytes());
    let mut tag = [0u8; 4];
    tag.copy_from_slice(&h.as_bytes()[..4]);
    tag
}

fn orchard_sk_of(key: &HardenedOnlyKey<OrchardContext>) -> Result<OrchardSk, String> {
    Option::from(OrchardSk::from_bytes(*key.parts().0))
        .ok_or_else(|| "invalid Orchard spending key".to_string())
}

#[no_mangle]
pub extern "C" fn shd_orchard_sk_from_seed(
    seed: *const u8,
    seed_len: usize,
    coin_type: u32,
    account: u32,
    out_sk: *mut u8,
) -> i32 {
    guard(|| {
        let seed = unsafe { slice(seed, seed_len)? };
        check_orchard_seed(seed)?;
        let account =
            AccountId::try_from(account).map_err(|_| format!("invalid account {account}"))?;
        let sk = OrchardSk::from_zip32_seed(seed, coin_type, account).map_err(|e| e.to_string())?;
        write(out_sk, sk.to_bytes())
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_extsk_from_path(
    seed: *const u8,
    seed_len: usize,
    path: *const u32,
    path_len: usize,
    out_extsk: *mut u8,
) -> i32 {
    guard(|| {
        let seed = unsafe { slice(seed, seed_len)? };
        check_orchard_seed(seed)?;
        let path = child_path(unsafe { path_slice(path, path_len)? })?;
        if path.len() > 255 {
            return Err("derivation path too long".into());
        }
        let mut key = HardenedOnlyKey::<OrchardContext>::master(&[seed]);
        let mut tag = [0u8; 4];
        let mut index = 0u32;
        orchard_sk_of(&key)?;
        for i in &path {
            let parent_sk = orchard_sk_of(&key)?;
            let child = key.derive_child(*i);
            orchard_sk_of(&child)?;
            tag = orchard_fvk_tag(&parent_sk);
            index = i.index();
            key = child;
        }
        let mut buf = Zeroizing::new([0u8; 73]);
        buf[0] = path.len() as u8;
        buf[1..5].copy_from_slice(&tag);
        buf[5..9].copy_from_slice(&index.to_le_bytes());
        buf[9..41].copy_from_slice(key.parts().1.as_bytes());
        buf[41..73].copy_from_slice(key.parts().0);
        write(out_extsk, &buf[..])
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_fvk_from_sk(sk: *const u8, sk_len: usize, out_fvk: *mut u8) -> i32 {
    guard(|| {
        let bytes = unsafe { slice(sk, sk_len)? };
        let arr: Zeroizing<[u8; 32]> = Zeroizing::new(
            bytes
                .try_into()
                .map_err(|_| format!("spending key of {} bytes (32 expected)", bytes.len()))?,
        );
        let sk: OrchardSk = Option::from(OrchardSk::from_bytes(*arr))
            .ok_or_else(|| "invalid Orchard spending key".to_string())?;
        write(out_fvk, &OrchardFvk::from(&sk).to_bytes())
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_fvk_scope_keys(
    fvk: *const u8,
    scope: u32,
    out_ivk: *mut u8,
    out_ovk: *mut u8,
) -> i32 {
    guard(|| {
        let key = orchard_fvk(unsafe { array::<96>(fvk)? })?;
        let scope = scope_of(scope)?;
        let ivk = Zeroizing::new(key.to_ivk(scope).to_bytes());
        let ovk = key.to_ovk(scope);
        write(out_ivk, &ivk[..])?;
        write(out_ovk, ovk.as_ref())
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_ivk_address(
    ivk: *const u8,
    index: *const u8,
    out_addr: *mut u8,
) -> i32 {
    guard(|| {
        let key = orchard_ivk(unsafe { array::<64>(ivk)? })?;
        let j = DiversifierIndex::from(*unsafe { array::<11>(index)? });
        write(out_addr, &key.address_at(j).to_raw_address_bytes())
    })
}

#[no_mangle]
pub extern "C" fn shd_sapling_dk_index_of(dk: *const u8, diversifier: *const u8, out_index: *mut u8) -> i32 {
    guard(|| {
        let key = sapling_crypto::zip32::DiversifierKey::from_bytes(*unsafe { array::<32>(dk)? });
        let d = sapling_crypto::Diversifier(*unsafe { array::<11>(diversifier)? });
        write(out_index, key.diversifier_index(&d).as_bytes())
    })
}

#[no_mangle]
pub extern "C" fn shd_orchard_ivk_index_of(
    ivk: *const u8,
    addr: *const u8,
    out_found: *mut u8,
    out_index: *mut u8,
) -> i32 {
    guard(|| {
        let key = orchard_ivk(unsafe { array::<64>(ivk)? })?;
        let raw = unsafe { array::<43>(addr)? };
        let found = Option::<orchard::Address>::from(orchard::Address::from_raw_address_bytes(raw))
            .and_then(|a| key.diversifier_index(&a));
        match found {
            Some(j) => {
                write(out_index, j.as_bytes())?;
                write(out_found, &[1])
            }
            None => write(out_found, &[0]),
        }
    })
}
