//! The one place that chooses the Orchard circuit and bundle flags.
//!
//! Every Orchard bundle this wallet builds or verifies uses the fixed circuit
//! the libraries name for the period after NU6.2, with the flags a version-5
//! transaction can carry: spends and outputs enabled, bit 2 clear.

use orchard::bundle::BundleVersion;

/// The bundle version (and with it the circuit) of every Orchard bundle.
pub fn bundle_version() -> BundleVersion {
    BundleVersion::orchard_v2()
}

/// The flags of a version-5 Orchard bundle: outputs enabled, spends enabled
/// unless the bundle belongs to a coinbase transaction, bit 2 clear.
pub fn v5_flags(spends: bool) -> orchard::bundle::Flags {
    if spends {
        orchard::bundle::Flags::ENABLED
    } else {
        orchard::bundle::Flags::SPENDS_DISABLED
    }
}
