/*
 * Bridges Orchard note handling to the shd_ C library. Notes, keys and actions are packed into
 * flat byte buffers in list order, sent in one call, and the fixed-size raw results are copied
 * back into C++ notes. Decryption and recovery return one optional slot per action, filled only
 * where the library reports a non-negative key index. The rest converts notes, trees and witnesses
 * to and from the hex kept in records, and reports bad stored text as a corrupt-wallet error that
 * names the part.
 */
#include "orchard_pool/orchard.hpp"

#include <algorithm>

#include "util/bridge.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"

namespace orchard_pool {

namespace {

// Appends the bytes of b to the end of v; every packing step below relies on this to keep items
// back to back in call order.
void put(std::vector<uint8_t>& v, std::span<const uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }

// Copies a raw library result into a C++ note; callers only pass entries whose key_index is
// non-negative, so the cast to uint32_t keeps the index.
DecryptedNote from_raw(const ShdOrchardNote& n) {
  DecryptedNote d;
  d.key = static_cast<uint32_t>(n.key_index);
  std::copy(std::begin(n.recipient), std::end(n.recipient), d.note.recipient.begin());
  d.note.value = n.value;
  std::copy(std::begin(n.rho), std::end(n.rho), d.note.rho.begin());
  std::copy(std::begin(n.rseed), std::end(n.rseed), d.note.rseed.begin());
  std::copy(std::begin(n.memo), std::end(n.memo), d.memo.begin());
  return d;
}

util::WalletError corrupt(std::string_view field) {
  return util::WalletError::corrupt("orchard note " + std::string(field));
}

}  // namespace

// Returns none both when the call fails and when it succeeds but flags a part as bad, so callers
// cannot tell the two apart.
std::optional<Node> note_cmx(const OrchardNote& note) {
  Node cm{};
  uint8_t bad = 0;
  if (shd_orchard_note_cmx(note.recipient.data(), note.value, note.rho.data(), note.rseed.data(), &bad, cm.data()) !=
          SHD_OK ||
      bad != SHD_NOTE_OK)
    return std::nullopt;
  return cm;
}

std::optional<Node> note_nullifier(const OrchardNote& note, const keys::OrchardFvk& fvk) {
  Node nf{};
  if (shd_orchard_nullifier(fvk.data(), note.recipient.data(), note.value, note.rho.data(), note.rseed.data(),
                            nf.data()) != SHD_OK)
    return std::nullopt;
  return nf;
}

// Packs every key's bytes into one buffer and pushes the scopes in the same order, so scope(i)
// describes the library's key i, then hands the buffer to the library in a single call.
util::Result<OrchardKeyList> OrchardKeyList::make(std::span<const keys::OrchardIvk> ivks) {
  std::vector<uint8_t> bytes;
  bytes.reserve(64 * ivks.size());
  OrchardKeyList list;
  for (const auto& k : ivks) {
    put(bytes, k.ivk);
    list.scopes_.push_back(k.scope);
  }
  // Guards the packed key bytes so they are wiped on every return, including the failure below.
  util::WipeOnExit<std::vector<uint8_t>> wipe{bytes};
  ShdOrchardIvks* h = nullptr;
  if (shd_orchard_ivks_new(bytes.data(), ivks.size(), &h) != SHD_OK)
    return util::fail(util::WalletError::invalid_key("orchard incoming viewing key"));
  // The handle is owned from here on and is freed by shd_orchard_ivks_free when the list is
  // destroyed.
  list.h_.reset(h);
  return list;
}

// Sized for n actions at 32 bytes for each fixed field and 580 for each ciphertext.
void ActionBatch::reserve(size_t n) {
  nf_.reserve(32 * n);
  cmx_.reserve(32 * n);
  epk_.reserve(32 * n);
  enc_.reserve(580 * n);
}

// Appends all four fields together so the buffers stay aligned. Action i sits at offset 32*i in
// the first three, and size() counts actions from the cmx buffer, so 3 adds give 96 bytes and size
// 3.
void ActionBatch::add(const tx::OrchardAction& a) {
  put(nf_, a.nullifier);
  put(cmx_, a.cmx);
  put(epk_, a.ephemeral_key);
  put(enc_, a.enc_ciphertext);
}

// Empties all four buffers together and keeps their capacity for the next batch.
void ActionBatch::clear() {
  nf_.clear();
  cmx_.clear();
  epk_.clear();
  enc_.clear();
}

util::Result<std::vector<std::optional<DecryptedNote>>> trial_decrypt(const OrchardKeyList& keys,
                                                                      const ActionBatch& actions) {
  const size_t n = actions.size();
  std::vector<std::optional<DecryptedNote>> found(n);
  // With no actions or no keys the library is not called and every slot stays empty; a
  // default-constructed key list has no handle, so this also keeps a null handle out of the call.
  if (n == 0 || keys.empty()) return found;
  std::vector<ShdOrchardNote> raw(n);
  // A library failure becomes an error for the whole batch rather than empty slots.
  VE_TRY(util::bridge_status(shd_orchard_trial_decrypt(keys.raw(), n, actions.nullifiers(), actions.cmxs(),
                                                       actions.epks(), actions.encs(), raw.data()),
                             "orchard trial decryption"));
  // A negative key_index marks an action that no key decrypted, and its slot stays empty.
  for (size_t i = 0; i < n; ++i)
    if (raw[i].key_index >= 0) found[i] = from_raw(raw[i]);
  return found;
}

std::vector<std::optional<DecryptedNote>> recover_sent_actions(const tx::Transaction& tx,
                                                               std::span<const keys::Key32> ovks) {
  // No Orchard part gives an empty vector, while an Orchard part with no actions or no keys gives
  // n empty slots.
  if (!tx.orchard) return {};
  const auto& acts = tx.orchard->actions;
  const size_t n = acts.size();
  std::vector<std::optional<DecryptedNote>> found(n);
  if (n == 0 || ovks.empty()) return found;
  std::vector<uint8_t> keys, nf, cv, cmx, epk, enc, oc;
  keys.reserve(32 * ovks.size());
  // The guard is set before the keys are copied in, so the outgoing viewing key bytes are cleared
  // on every return.
  util::WipeOnExit<std::vector<uint8_t>> wipe{keys};
  for (const auto& k : ovks) put(keys, k);
  // Each action's six fields go into their own buffer in action order, so entry i of every buffer
  // belongs to action i.
  for (const auto& a : acts) {
    put(nf, a.nullifier);
    put(cv, a.cv_net);
    put(cmx, a.cmx);
    put(epk, a.ephemeral_key);
    put(enc, a.enc_ciphertext);
    put(oc, a.out_ciphertext);
  }
  std::vector<ShdOrchardNote> raw(n);
  // Unlike trial_decrypt, a library failure here is not an error: the caller gets n empty slots.
  if (shd_orchard_recover(keys.data(), ovks.size(), n, nf.data(), cv.data(), cmx.data(), epk.data(), enc.data(),
                          oc.data(), raw.data()) != SHD_OK)
    return found;
  for (size_t i = 0; i < n; ++i)
    if (raw[i].key_index >= 0) found[i] = from_raw(raw[i]);
  return found;
}

std::string tree_to_hex(const OrchardTree& tree) { return util::to_hex(tree.to_bytes()); }

std::string tree_to_hex(const OrchardWitnessedTree& tree) { return util::to_hex(tree.to_bytes()); }

util::Result<OrchardTree> tree_from_hex(std::string_view text) {
  auto bytes = util::from_hex(text);
  // Bad hex and bytes that the tree parser refuses give the same error, so the message does not
  // say which check failed.
  if (!bytes) return util::fail(corrupt("tree"));
  auto tree = OrchardTree::from_bytes(*bytes);
  if (!tree) return util::fail(corrupt("tree"));
  return std::move(*tree);
}

std::string witness_to_hex(const OrchardWitness& witness) { return util::to_hex(witness.to_bytes()); }

util::Result<OrchardWitness> witness_from_hex(const records::OrchardNoteRec& rec) {
  auto bytes = util::from_hex(rec.witness);
  if (!bytes) return util::fail(corrupt("witness"));
  auto w = OrchardWitness::from_bytes(*bytes);
  if (!w) return util::fail(corrupt("witness"));
  return std::move(*w);
}

util::Result<std::vector<std::optional<OrchardWitness>>> unspent_witnesses(
    std::span<const records::OrchardNoteRec> recs, uint32_t height) {
  std::vector<std::optional<OrchardWitness>> slots;
  slots.reserve(recs.size());
  for (const auto& r : recs) {
    // A spent record gets an empty slot and its witness is never parsed, so a broken witness on a
    // spent record does not fail the call.
    if (records::spent_by(r, height)) {
      slots.emplace_back(std::nullopt);
      continue;
    }
    // VE_TRYV returns the first witness error, and the slots built so far are discarded.
    slots.emplace_back(VE_TRYV(witness_from_hex(r)));
  }
  return slots;
}

records::OrchardNoteRec record_from_note(const std::string& txid, uint32_t action_index, uint32_t height,
                                         const OrchardNote& note, bool internal, const Node& nullifier,
                                         const MemoBytes& memo) {
  // Fields not set here, such as the witness, keep the record's defaults.
  records::OrchardNoteRec r;
  r.txid = txid;
  r.action_index = action_index;
  r.height = height;
  r.value = note.value;
  r.internal = internal;
  r.recipient = util::to_hex(note.recipient);
  r.rho = util::to_hex(note.rho);
  r.rseed = util::to_hex(note.rseed);
  r.nullifier = util::to_hex(nullifier);
  r.memo = util::to_hex(memo);
  return r;
}

util::Result<Node> hex_field(std::string_view text, std::string_view field) {
  auto b = util::from_hex_array<32>(text);
  if (!b) return util::fail(corrupt(field));
  return *b;
}

util::Result<OrchardNote> note_from_record(const records::OrchardNoteRec& rec) {
  // The parts are judged in the order recipient, rho, rseed, whole note; a
  // part whose hex is bad stands in as zeros so the earlier parts are still
  // judged first.
  OrchardNote note;
  // A recipient whose hex is not 43 bytes ends the routine at once, before rho and rseed are read.
  auto to = util::from_hex_array<43>(rec.recipient);
  if (!to) return util::fail(corrupt("recipient"));
  note.recipient = *to;
  auto rho = hex_field(rec.rho, "rho");
  auto rseed = hex_field(rec.rseed, "rseed");
  // A failed rho or rseed leaves the zero-filled default in place, so the commitment call below
  // still runs and can report the recipient first.
  if (rho) note.rho = *rho;
  if (rseed) note.rseed = *rseed;
  note.value = rec.value;
  Node cm{};
  uint8_t bad = 0;
  // The commitment call only classifies the parts and cm is discarded; a failure of the call
  // itself is reported under the name orchard note.
  VE_TRY(util::bridge_status(
      shd_orchard_note_cmx(note.recipient.data(), note.value, note.rho.data(), note.rseed.data(), &bad, cm.data()),
      "orchard note"));
  // Example: bad rho hex with a recipient that the library flags gives corrupt recipient, because
  // that check comes first; with a good recipient it gives corrupt rho.
  if (bad == SHD_NOTE_BAD_RECIPIENT) return util::fail(corrupt("recipient"));
  if (!rho || bad == SHD_NOTE_BAD_RHO) return util::fail(corrupt("rho"));
  if (!rseed || bad == SHD_NOTE_BAD_RSEED) return util::fail(corrupt("rseed"));
  // Any other flag that is not OK is reported as parts.
  if (bad != SHD_NOTE_OK) return util::fail(corrupt("parts"));
  return note;
}

}  // namespace orchard_pool
