//! The shielded bridge as tests and benchmarks link it: every export of the
//! product library, plus the libraries' verifiers (which the loopback test
//! chain runs on every transaction it accepts) and the test chain's own
//! commitment tree helpers. The wallet executable never links this crate.

pub use shielded;

mod chaintree;
mod verify;
