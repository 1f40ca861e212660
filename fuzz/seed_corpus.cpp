// Writes the seed inputs that only this program's own encoders can make
// (this network's prefixes, the wallet file, the stored trees) into one
// folder per target: seed_corpus <corpus root>. scripts/fuzz.sh adds the
// public test vectors and the hand-written seeds beside them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "address/base58.hpp"
#include "chainspec/network.hpp"
#include "keys/phrase.hpp"
#include "keys/wallet_keys.hpp"
#include "records/wallet_data.hpp"
#include "sapling/merkle.hpp"
#include "orchard_pool/orchard.hpp"
#include "storage/wallet_file.hpp"
#include "util/secret.hpp"
#include "viewkey/viewkey.hpp"

namespace fs = std::filesystem;

namespace {

// Set once in main before any put. The counter names every file across all target folders, so
// names never clash: own-0, own-1 and so on.
fs::path g_root;
int g_count = 0;

// Creates the target's folder on first use and writes the bytes as they are into the next numbered
// file.
void put(const std::string& target, std::string_view bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / ("own-" + std::to_string(g_count++)), std::ios::binary) << bytes;
}
// Writes one tag byte before the bytes. The tree seeds use it to say which kind of encoding
// follows.
void put(const std::string& target, const std::vector<uint8_t>& bytes, uint8_t prefix) {
  std::string s(1, static_cast<char>(prefix));
  s.append(bytes.begin(), bytes.end());
  put(target, s);
}

constexpr std::string_view kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// Writes the empty tree, then the tree after each of five appends. Leaf i is i followed by zero
// bytes.
template <sapling::Pool P>
void trees(uint8_t tree_tag, uint8_t witness_tag) {
  sapling::CommitmentTree<P> t;
  put("tree", t.to_bytes(), tree_tag);
  for (uint8_t i = 1; i <= 5; ++i) {
    sapling::Node cm{};
    cm[0] = i;
    // A witness taken before the append is passed to it, so it follows the new leaf. When one
    // exists, it is written after the append under witness_tag.
    std::optional<sapling::IncrementalWitness<P>> w = sapling::IncrementalWitness<P>::of_last_leaf(t);
    if (w) {
      sapling::IncrementalWitness<P>* ws[] = {&*w};
      (void)t.append(cm, ws);
      put("tree", w->to_bytes(), witness_tag);
    } else {
      (void)t.append(cm);
    }
    put("tree", t.to_bytes(), tree_tag);
  }
}

}  // namespace

// Exactly one argument, the corpus root, is required; otherwise the program exits with status 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus <corpus root>\n");
    return 2;
  }
  g_root = argv[1];
  const util::SecretText phrase = util::secret_text(kPhrase);
  const keys::Seed seed = keys::seed_from_phrase(kPhrase);

  for (auto net : {chainspec::Network::Testnet, chainspec::Network::Regtest, chainspec::Network::Mainnet}) {
    const auto& p = chainspec::params(net);
    // The wallet record, fresh and with its phrase.
    records::WalletData d;
    d.network = net;
    d.seed_phrase = phrase;
    util::SecretText plain;
    // Only a record that writes without error becomes a seed.
    if (d.write_json(plain)) put("wallet_data", util::view(plain));
    // The envelope around it (the cheapest key derivation the reader takes).
    const uint8_t pass[] = {'f', 'u', 'z', 'z'};
    if (auto env = storage::seal_wallet_text(net, pass, storage::bytes_of(plain), 8192, 1, 1)) put("wallet_file", *env);

    auto sk = keys::WalletKeys::from_seed(seed, net);
    // A network whose keys cannot be derived still keeps its wallet seeds but gets no addresses or
    // key texts.
    if (!sk) continue;
    const auto& k = sk->keys;
    // Addresses of every kind.
    if (auto s = k.sapling_address_at(0)) put("address", address::encode_sapling(net, s->second));
    if (auto u = keys::unified_receivers_at(k, net, 0, true)) {
      if (auto text = address::encode_unified(net, u->orchard, u->sapling)) put("address", *text);
      if (auto text = address::encode_unified(net, u->orchard, std::nullopt)) put("address", *text);
    }
    // A pay-to-public-key-hash script: OP_DUP OP_HASH160, a push of 20 bytes (here twenty 0x11),
    // then OP_EQUALVERIFY OP_CHECKSIG, 25 bytes in all.
    std::vector<uint8_t> script = {0x76, 0xa9, 0x14};
    script.resize(23, 0x11);
    script.insert(script.end(), {0x88, 0xac});
    if (auto t = address::transparent_from_script(net, script)) put("address", *t);
    // A pay-to-script-hash script: OP_HASH160, a push of twenty 0x22 bytes, then OP_EQUAL, 23
    // bytes.
    std::vector<uint8_t> p2sh = {0xa9, 0x14};
    p2sh.resize(22, 0x22);
    p2sh.push_back(0x87);
    if (auto t = address::transparent_from_script(net, p2sh)) put("address", *t);
    // Key texts: a WIF key and the viewing keys.
    std::vector<uint8_t> wif = {p.wif_version};
    wif.resize(33, 0x01);
    wif.push_back(0x01);
    put("key_text", address::base58check_encode(wif));
    if (auto t = k.encode_ufvk(net)) put("key_text", *t);
    if (auto t = k.encode_uivk(net)) put("key_text", *t);
    if (auto t = k.encode_sapling_uivk(net)) put("key_text", *t);
    if (auto t = k.encode_sapling_ivk(net)) put("key_text", *t);
    if (auto fvk = keys::sapling_extfvk_of(sk->sapling_extsk)) put("key_text", viewkey::encode_sapling_extfvk(net, *fvk));
  }

  // Binary trees carry tag 0 or 1 and their witnesses tag 2 or 3, for Sapling and Orchard
  // respectively.
  trees<sapling::Pool::Sapling>(0, 2);
  trees<sapling::Pool::Orchard>(1, 3);
  {
    // Hex forms carry tag 4 for Sapling and 5 for Orchard, each written empty and with one zero
    // leaf.
    sapling::SaplingTree t;
    put("tree", std::string(1, '\x04') + sapling::tree_to_hex(t));
    (void)t.append(sapling::Node{});
    put("tree", std::string(1, '\x04') + sapling::tree_to_hex(t));
    orchard_pool::OrchardTree o;
    put("tree", std::string(1, '\x05') + orchard_pool::tree_to_hex(o));
    (void)o.append(sapling::Node{});
    put("tree", std::string(1, '\x05') + orchard_pool::tree_to_hex(o));
  }
  put("phrase", kPhrase);
  std::printf("%d seed inputs written\n", g_count);
  return 0;
}
