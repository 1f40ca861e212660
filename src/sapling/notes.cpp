/*
 * Performs Sapling note work through the shielded bridge. That work covers commitments and
 * nullifiers of single notes, trial decryption with incoming viewing keys, recovery of sent
 * outputs with an outgoing viewing key, address ownership, and rebuilding notes and witnesses from
 * stored records. Keys and outputs are flattened into contiguous byte arrays before each bridge
 * call. OutputBatch holds one such set of arrays, and SaplingKeyList holds one bridge handle of
 * keys; both go into trial_decrypt. The bridge fills ShdSaplingNote records, and from_raw turns
 * each one whose key index is not negative into a DecryptedNote.
 */
#include "sapling/notes.hpp"

#include <algorithm>

#include "util/bridge.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"

namespace sapling {

namespace {

void put(std::vector<uint8_t>& v, std::span<const uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }

DecryptedNote from_raw(const ShdSaplingNote& n) {
  DecryptedNote d;
  // The cast is reached only for a non-negative key index, since both callers check it first.
  d.key = static_cast<uint32_t>(n.key_index);
  std::copy(std::begin(n.recipient), std::end(n.recipient), d.note.recipient.begin());
  d.note.value = n.value;
  d.note.rseed_kind = n.rseed_kind;
  std::copy(std::begin(n.rseed), std::end(n.rseed), d.note.rseed.begin());
  std::copy(std::begin(n.memo), std::end(n.memo), d.memo.begin());
  return d;
}

util::WalletError corrupt(const char* field) { return util::WalletError::corrupt(std::string("sapling note ") + field); }

}  // namespace

std::optional<Node> note_cmu(const SaplingNote& note) {
  Node cm{};
  uint8_t bad = 0;
  // A bridge failure and a note the bridge marks bad both give none.
  if (shd_sapling_note_cmu(note.recipient.data(), note.value, note.rseed_kind, note.rseed.data(), &bad, cm.data()) !=
          SHD_OK ||
      bad != SHD_NOTE_OK)
    return std::nullopt;
  return cm;
}

std::optional<Node> note_nullifier(const SaplingNote& note, const keys::Key32& nk, uint64_t position) {
  Node nf{};
  if (shd_sapling_nullifier(nk.data(), note.recipient.data(), note.value, note.rseed_kind, note.rseed.data(), position,
                            nf.data()) != SHD_OK)
    return std::nullopt;
  return nf;
}

util::Result<SaplingKeyList> SaplingKeyList::make(std::span<const keys::SaplingIvk> ivks) {
  std::vector<uint8_t> bytes;
  bytes.reserve(32 * ivks.size());
  SaplingKeyList list;
  for (const auto& k : ivks) {
    // Each ivk adds its bytes in list order, and scopes_ keeps its scope at the same index.
    put(bytes, k.ivk);
    list.scopes_.push_back(k.scope);
  }
  // The flattened keys are wiped when make returns, on success or failure.
  util::WipeOnExit<std::vector<uint8_t>> wipe{bytes};
  ShdSaplingIvks* h = nullptr;
  // On failure nothing is stored in h_, and the whole list is discarded with the invalid-key
  // error.
  if (shd_sapling_ivks_new(bytes.data(), ivks.size(), &h) != SHD_OK)
    return util::fail(util::WalletError::invalid_key("sapling incoming viewing key"));
  list.h_.reset(h);
  return list;
}

void OutputBatch::reserve(size_t n) {
  cmu_.reserve(32 * n);
  epk_.reserve(32 * n);
  enc_.reserve(580 * n);
}

// Outputs keep the order in which they are added, across all three arrays, and that is the order
// of trial_decrypt's results.
void OutputBatch::add(const tx::SaplingOutput& out) {
  put(cmu_, out.cmu);
  put(epk_, out.ephemeral_key);
  put(enc_, out.enc_ciphertext);
}

void OutputBatch::clear() {
  cmu_.clear();
  epk_.clear();
  enc_.clear();
}

util::Result<std::vector<std::optional<DecryptedNote>>> trial_decrypt(const SaplingKeyList& keys,
                                                                      const OutputBatch& outputs, Zip212 mode) {
  const size_t n = outputs.size();
  std::vector<std::optional<DecryptedNote>> found(n);
  // With no outputs or no keys the bridge is never called, and every entry stays empty.
  if (n == 0 || keys.empty()) return found;
  std::vector<ShdSaplingNote> raw(n);
  VE_TRY(util::bridge_status(shd_sapling_trial_decrypt(keys.raw(), static_cast<uint8_t>(mode), n, outputs.cmus(),
                                                       outputs.epks(), outputs.encs(), raw.data()),
                             "sapling trial decryption"));
  for (size_t i = 0; i < n; ++i)
    if (raw[i].key_index >= 0) found[i] = from_raw(raw[i]);
  return found;
}

std::vector<std::optional<DecryptedNote>> recover_sent_outputs(const tx::Transaction& tx, const keys::Key32& ovk,
                                                               Zip212 mode) {
  // Without a Sapling part the result is empty, not one entry per output.
  if (!tx.sapling) return {};
  const auto& outs = tx.sapling->outputs;
  const size_t n = outs.size();
  std::vector<std::optional<DecryptedNote>> found(n);
  if (n == 0) return found;
  std::vector<uint8_t> cv, cmu, epk, enc, oc;
  for (const auto& o : outs) {
    put(cv, o.cv);
    put(cmu, o.cmu);
    put(epk, o.ephemeral_key);
    put(enc, o.enc_ciphertext);
    put(oc, o.out_ciphertext);
  }
  std::vector<ShdSaplingNote> raw(n);
  // Unlike trial_decrypt, a bridge failure here is not an error: every entry stays empty.
  if (shd_sapling_recover(ovk.data(), static_cast<uint8_t>(mode), n, cv.data(), cmu.data(), epk.data(), enc.data(),
                          oc.data(), raw.data()) != SHD_OK)
    return found;
  for (size_t i = 0; i < n; ++i)
    if (raw[i].key_index >= 0) found[i] = from_raw(raw[i]);
  return found;
}

bool owns_address(std::span<const keys::SaplingIvk> ivks, const RawAddress& addr) {
  if (ivks.empty()) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(32 * ivks.size());
  util::WipeOnExit<std::vector<uint8_t>> wipe{bytes};
  for (const auto& k : ivks) put(bytes, k.ivk);
  int32_t idx = -1;
  // A bridge failure counts as not owned; otherwise a non-negative idx names the matching key.
  if (shd_sapling_address_owner(bytes.data(), ivks.size(), addr.data(), &idx) != SHD_OK) return false;
  return idx >= 0;
}

util::Result<SaplingWitness> witness_from_hex(const records::NoteRec& rec) {
  auto bytes = util::from_hex(rec.witness);
  // Bad hex and bytes that the witness reader refuses both become "sapling note witness".
  if (!bytes) return util::fail(corrupt("witness"));
  auto w = SaplingWitness::from_bytes(*bytes);
  if (!w) return util::fail(corrupt("witness"));
  return std::move(*w);
}

util::Result<SaplingNote> note_from_record(const records::NoteRec& rec) {
  SaplingNote note;
  auto to = util::from_hex_array<43>(rec.recipient);
  if (!to) return util::fail(corrupt("recipient"));
  note.recipient = *to;
  // The recipient is judged before the rseed: an rseed whose hex, length or
  // tag is bad stands in as a ZIP-212 seed of zeros until then.
  auto rs = util::from_hex_array<33>(rec.rseed);
  // The first of the 33 rseed bytes is the kind tag, and only the two known tags are taken; the
  // remaining 32 bytes are the seed.
  const bool rseed_form_ok = rs && ((*rs)[0] == kRseedRcm || (*rs)[0] == kRseedZip212);
  if (rseed_form_ok) {
    note.rseed_kind = (*rs)[0];
    std::copy(rs->begin() + 1, rs->end(), note.rseed.begin());
  }
  note.value = rec.value;
  Node cm{};
  uint8_t bad = 0;
  // This runs even when the rseed form was bad, so that a bad recipient is still found and
  // reported first.
  VE_TRY(util::bridge_status(shd_sapling_note_cmu(note.recipient.data(), note.value, note.rseed_kind,
                                                  note.rseed.data(), &bad, cm.data()),
                             "sapling note"));
  if (bad == SHD_NOTE_BAD_RECIPIENT) return util::fail(corrupt("recipient"));
  // For example, a record with both a bad recipient and a wrong rseed tag yields "sapling note
  // recipient".
  if (!rseed_form_ok || bad != SHD_NOTE_OK) return util::fail(corrupt("rseed"));
  return note;
}

util::WalletError err_witness() { return util::WalletError::internal("witness"); }
util::WalletError err_orchard_witness() { return util::WalletError::internal("orchard witness"); }

}  // namespace sapling
