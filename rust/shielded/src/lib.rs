//! The wallet's bridge to the Zcash protocol's Sapling and Orchard crates.
//!
//! Only curve cryptography lives here: keys, note encryption, trees and
//! witnesses, proofs and signatures. The transaction format, digests and fee
//! rules belong to the C++ side, which hands this crate the signature hash
//! and receives the bundles' parts field by field.
//!
//! Every exported function runs inside `common::guard`, so no panic unwinds
//! into C++; failures come back as a status code with a message that
//! `shd_last_error` copies out.

pub mod common;
pub mod circuit;

mod keys;
mod notes;
mod sanitizer;
mod tree;
mod tracker;
pub mod build;
pub mod params;

/// Pool selector of the C interface.
pub const POOL_SAPLING: u32 = 0;
pub const POOL_ORCHARD: u32 = 1;
