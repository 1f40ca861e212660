// The wallet-file envelope before decryption: any text gives an envelope or a
// CorruptWalletFile error; an envelope that reads writes back to a text that
// reads to the same envelope and writes the same again. Opening runs the key
// derivation only when the file's parameters are refused before it (a cheap
// path); accepted parameters cost a real Argon2id run and are left to the
// unit tests.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "storage/wallet_file.hpp"
#include "util/error.hpp"

using fuzzsupport::require;

namespace {

bool refused_before_derivation(const storage::KdfParams& k) {
  return k.alg != "argon2id" || k.m_cost_kib < 8192 || k.t_cost == 0 || k.p_cost == 0 ||
         k.m_cost_kib < k.p_cost * 8ull || k.t_cost > storage::kMaxKdfPasses ||
         k.m_cost_kib > storage::max_kdf_memory_kib();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);
  auto env = storage::FileRepr::parse(text);
  if (!env) {
    require(env.error().kind == util::ErrorKind::CorruptWalletFile, "an envelope error of another kind");
    return 0;
  }
  const std::string written = env->write();
  auto again = storage::FileRepr::parse(written);
  require(again.has_value(), "the written envelope does not read");
  require(again->header == env->header && again->ciphertext == env->ciphertext,
          "read, write, read gives another envelope");
  require(again->write() == written, "writing the envelope read back gives other text");
  (void)storage::header_json(env->header);

  if (refused_before_derivation(env->header.kdf)) {
    static const uint8_t kPass[] = {'f', 'u', 'z', 'z'};
    auto opened = storage::open_wallet_text(text, kPass);
    require(!opened.has_value(), "a file with refused key parameters opened");
  }
  return 0;
}
