//! (filled in as the wallet grows)
