// Seed phrases: any text gives the canonical phrase or InvalidSeedPhrase;
// the canonical phrase is its own canonical form.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "keys/phrase.hpp"
#include "util/error.hpp"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);
  auto p = keys::normalize_phrase(text);
  require(p.has_value() == keys::check_phrase(text).has_value(), "the check and the reader disagree");
  if (!p) {
    require(p.error().kind == util::ErrorKind::InvalidSeedPhrase, "a phrase refusal of another kind");
    return 0;
  }
  auto again = keys::normalize_phrase(util::view(*p));
  require(again.has_value() && *again == *p, "the canonical phrase is not its own canonical form");
  return 0;
}
