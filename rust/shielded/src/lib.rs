//! The wallet's bridge to the Zcash protocol's Sapling and Orchard crates.
//!
//! Only curve cryptography lives here: keys, note encryption, trees and
//! witnesses, proofs and signatures. The transaction format, digests and fee
//! rules belong to the C++ side, which hands this crate the signature hash.
//!
//! Every exported function runs inside `common::guard`, so no panic unwinds
//! into C++; failures come back as a status code with a message that
//! `shd_last_error` copies out.

mod common;
pub mod circuit;

mod keys;
mod notes;
mod tree;
mod verify;
mod build;
mod params;
mod chaintree;

pub use common::*;
