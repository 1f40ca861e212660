// The wallet record reader on wallet plaintext: any text gives a record or
// the reader's error; a record that reads writes back, and what it writes
// reads to an equal record and writes to the same text again.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "records/json.hpp"
#include "records/wallet_data.hpp"
#include "util/secret.hpp"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzsupport::text_of(data, size);

  // The generic value reader, once to hold the value and once to skip it.
  // Skipping checks less (number ranges, the UTF-8 of skipped strings), so
  // it only has to take whatever holding takes.
  {
    records::JsonReader h(text);
    const bool held = h.read_value().has_value() && h.end().has_value();
    records::JsonReader r(text);
    const bool skipped = r.ignore_value().has_value() && r.end().has_value();
    require(!held || skipped, "a value that reads cannot be skipped");
  }

  auto rec = records::WalletData::from_json_text(text);
  if (!rec) {
    require(!rec.error().empty(), "an empty reader error");
    return 0;
  }
  util::SecretText first;
  require(rec->write_json(first).has_value(), "a record that reads does not write");
  auto again = records::WalletData::from_json_text(util::view(first));
  require(again.has_value(), "the written record does not read");
  require(*again == *rec, "read, write, read gives another record");
  util::SecretText second;
  require(again->write_json(second).has_value(), "the record read back does not write");
  require(first == second, "writing the record read back gives other text");
  return 0;
}
