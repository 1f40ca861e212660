// The pieces of a transparent input and output both transaction builders
// share: the P2PKH signature script and the script of a transparent address.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "address/address.hpp"
#include "transparent/keys.hpp"
#include "util/error.hpp"
#include "util/hash.hpp"

namespace tx {

// "<DER signature, SIGHASH_ALL> <compressed public key>": ECDSA over the
// input's signature hash with the RFC 6979 nonce, low S. Internal
// "signing: {}" when the key or the encoding is refused.
util::Result<std::vector<uint8_t>> p2pkh_script_sig(std::span<const uint8_t, 32> secret,
                                                    const transparent::PublicKey& pub, const util::Hash256& sighash);

// The output script paying a transparent address (P2PKH or P2SH).
std::vector<uint8_t> output_script(const address::TransparentAddr& to);

}  // namespace tx
