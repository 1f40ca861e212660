#include "storage/wallet_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/json.hpp"
#include "records/wallet_data.hpp"
#include "storage/atomic_write.hpp"
#include "storage/base64.hpp"
#include "storage/crypto.hpp"

namespace storage {
namespace {

// ---- Reading ----------------------------------------------------------------

const records::RecordDesc<KdfParams, 5> kKdfParams{
    "KdfParams",
    {{
        VE_RECORD_FIELD(KdfParams, alg, Required),
        VE_RECORD_FIELD(KdfParams, m_cost_kib, Required),
        VE_RECORD_FIELD(KdfParams, t_cost, Required),
        VE_RECORD_FIELD(KdfParams, p_cost, Required),
        VE_RECORD_FIELD(KdfParams, salt, Required),
    }}};

records::JStatus read_network_into(records::JsonReader& r, FileHeader& h) {
  auto net = records::read_network(r);
  if (!net) return std::unexpected(std::move(net).error());
  h.network = *net;
  return {};
}

records::JStatus read_kdf_into(records::JsonReader& r, FileHeader& h) {
  return records::read_record(r, kKdfParams, h.kdf);
}

// The header members, which the envelope reader sets aside and takes only
// after the whole object has been read.
const records::RecordDesc<FileHeader, 5> kFileHeader{
    "FileHeader",
    {{
        VE_RECORD_FIELD(FileHeader, format, Required),
        VE_RECORD_FIELD(FileHeader, version, Required),
        {"network", records::Presence::Required, read_network_into},
        {"kdf", records::Presence::Required, read_kdf_into},
        VE_RECORD_FIELD(FileHeader, nonce, Required),
    }}};

constexpr std::string_view kFileReprKind = "struct FileRepr";

util::WalletError corrupt(const records::JsonError& e) { return util::WalletError::corrupt(e.text()); }

util::Result<std::string> read_whole_file(int fd) {
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

}  // namespace

// ---- Envelope ---------------------------------------------------------------

util::Result<FileRepr> FileRepr::parse(std::string_view text) {
  records::JsonReader r(text);
  // Only the object form: an array is refused as soon as it opens.
  if (r.parse_whitespace() == '[') {
    return util::fail(corrupt(r.peek_error(records::invalid_type_error("sequence", kFileReprKind).message)));
  }

  // A header member set aside: which one, and a copy of the reader standing
  // before its value (at its nesting depth), to read it with its type later.
  struct SetAside {
    size_t field;
    records::JsonReader at;
  };
  std::vector<SetAside> aside;
  std::optional<std::string> ciphertext;
  auto st = r.read_map(
      [&](records::JsonReader& m) -> records::JStatus {
        std::string key;
        VE_JTRY(m.read_key(key));
        if (key == "ciphertext") {
          if (ciphertext) return std::unexpected(records::duplicate_field_error(key));
          VE_JTRY(m.parse_object_colon());
          return m.read_string(ciphertext.emplace());
        }
        VE_JTRY(m.parse_object_colon());
        const auto& fields = kFileHeader.fields;
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& fd) { return fd.name == key; });
        if (it != fields.end()) aside.push_back({static_cast<size_t>(it - fields.begin()), m});
        // Every set-aside value is read whole now, so that it is well formed
        // and within the nesting limit.
        auto v = m.read_value();
        if (!v) return std::unexpected(std::move(v).error());
        return {};
      },
      kFileReprKind);
  if (!st) return util::fail(corrupt(st.error()));

  // Errors found in the set-aside members are reported at the object's end.
  auto at_end = [&r](const records::JsonError& e) { return util::fail(corrupt(r.error(e.message))); };
  if (!ciphertext) return at_end(records::missing_field_error("ciphertext"));

  FileRepr f;
  std::array<bool, std::tuple_size_v<decltype(kFileHeader.fields)>> seen{};
  for (auto& [idx, at] : aside) {
    const auto& fd = kFileHeader.fields[idx];
    if (seen[idx]) return at_end(records::duplicate_field_error(fd.name));
    seen[idx] = true;
    if (auto got = fd.read(at, f.header); !got) return at_end(got.error());
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return at_end(records::missing_field_error(kFileHeader.fields[i].name));
  }

  if (auto end = r.end(); !end) return util::fail(corrupt(end.error()));
  f.ciphertext = std::move(*ciphertext);
  return f;
}

namespace {

// The five header members in their order, compact (the associated data) or
// indented (the file); `put_last` may append further members before the
// object closes.
template <class F>
std::string header_object(const FileHeader& h, bool indented, size_t reserve, F&& put_last) {
  const std::string_view nl = indented ? "\n" : "";
  const std::string_view in1 = indented ? "\n  " : "";
  const std::string_view in2 = indented ? "\n    " : "";
  const std::string_view colon = indented ? ": " : ":";
  std::string out;
  out.reserve(reserve + 256);
  auto key = [&](std::string_view indent, std::string_view name) {
    out += indent;
    out += '"';
    out += name;
    out += '"';
    out += colon;
  };
  out += '{';
  key(in1, "format");
  records::append_json_string(out, h.format);
  out += ',';
  key(in1, "version");
  out += std::to_string(h.version);
  out += ',';
  key(in1, "network");
  records::append_json_string(out, chainspec::network_name(h.network));
  out += ',';
  key(in1, "kdf");
  out += '{';
  key(in2, "alg");
  records::append_json_string(out, h.kdf.alg);
  out += ',';
  key(in2, "m_cost_kib");
  out += std::to_string(h.kdf.m_cost_kib);
  out += ',';
  key(in2, "t_cost");
  out += std::to_string(h.kdf.t_cost);
  out += ',';
  key(in2, "p_cost");
  out += std::to_string(h.kdf.p_cost);
  out += ',';
  key(in2, "salt");
  records::append_json_string(out, h.kdf.salt);
  out += in1;
  out += '}';
  out += ',';
  key(in1, "nonce");
  records::append_json_string(out, h.nonce);
  put_last(out, [&](std::string_view name) {
    out += ',';
    key(in1, name);
  });
  out += nl;
  out += '}';
  return out;
}

// The indented envelope; `put_ciphertext` appends the ciphertext member's
// JSON string.
template <class F>
std::string envelope_text(const FileHeader& h, size_t ciphertext_chars, F&& put_ciphertext) {
  return header_object(h, true, ciphertext_chars, [&](std::string& out, auto&& member) {
    member("ciphertext");
    put_ciphertext(out);
  });
}

}  // namespace

std::string FileRepr::write() const {
  return envelope_text(header, ciphertext.size() + 2,
                       [this](std::string& out) { records::append_json_string(out, ciphertext); });
}

std::string header_json(const FileHeader& h) {
  return header_object(h, false, 0, [](std::string&, auto&&) {});
}

util::WalletError err_bad_nonce() { return util::WalletError::corrupt("bad nonce"); }
util::WalletError err_bad_ciphertext() { return util::WalletError::corrupt("bad ciphertext"); }

// ---- Key derivation ---------------------------------------------------------

uint32_t max_kdf_memory_kib() {
  // 4 GiB, or the machine's memory when that is smaller. The files this
  // program writes ask for 64 MiB.
  uint64_t cap = uint64_t{4} << 20;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    uint64_t phys_kib = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 1024;
    cap = std::min(cap, phys_kib);
  }
  return static_cast<uint32_t>(std::max<uint64_t>(cap, KdfParams::kMemoryKib));
}

util::Result<util::SecretBytes> derive_key(std::span<const uint8_t> passphrase, const KdfParams& kdf) {
  if (kdf.alg != "argon2id") return util::fail(util::WalletError::corrupt("unknown kdf " + kdf.alg));
  if (kdf.m_cost_kib < 8192 || kdf.t_cost == 0) return util::fail(util::WalletError::corrupt("kdf parameters too weak"));
  auto salt = base64_decode(kdf.salt);
  if (!salt) return util::fail(util::WalletError::corrupt("bad salt"));
  // The product wraps like the 32-bit arithmetic of the format's definition.
  if (kdf.m_cost_kib < static_cast<uint32_t>(kdf.p_cost * 8u)) {
    return util::fail(util::WalletError::corrupt("memory cost is too small"));
  }
  if (kdf.p_cost == 0) return util::fail(util::WalletError::corrupt("not enough threads"));
  if (kdf.p_cost > 16777215) return util::fail(util::WalletError::corrupt("too many threads"));
  // The parameters are not yet authenticated: refuse a demand the machine
  // cannot serve rather than attempt it.
  if (kdf.m_cost_kib > max_kdf_memory_kib()) {
    return util::fail(util::WalletError::corrupt("kdf memory cost too large"));
  }
  if (salt->size() < 8) return util::fail(util::WalletError::internal("salt is too short"));

  util::SecretBytes key(kAeadKeyBytes);
  Argon2Input in;
  in.password = passphrase;
  in.salt = *salt;
  in.m_cost_kib = kdf.m_cost_kib;
  in.t_cost = kdf.t_cost;
  in.lanes = kdf.p_cost;
  VE_TRY(argon2id(in, key));
  return key;
}

// ---- Sealing and opening ----------------------------------------------------

util::Result<std::string> seal_wallet_text(chainspec::Network net, std::span<const uint8_t> passphrase,
                                           std::span<const uint8_t> plaintext, uint32_t m_cost_kib,
                                           uint32_t t_cost, uint32_t p_cost) {
  if (plaintext.size() >= kAeadMaxPlaintext) return util::fail(util::WalletError::internal("encryption failed"));
  std::array<uint8_t, KdfParams::kSaltBytes> salt{};
  std::array<uint8_t, kAeadNonceBytes> nonce{};
  VE_TRY(random_bytes(salt));
  VE_TRY(random_bytes(nonce));

  FileHeader h;
  h.format = std::string(kWalletFormat);
  h.version = kWalletFileVersion;
  h.network = net;
  h.kdf = KdfParams{"argon2id", m_cost_kib, t_cost, p_cost, base64_encode(salt)};
  h.nonce = base64_encode(nonce);

  util::SecretBytes key = VE_TRYV(derive_key(passphrase, h.kdf));
  return seal_with_key(h, std::span<const uint8_t, kAeadKeyBytes>(key.data(), kAeadKeyBytes), plaintext);
}

util::Result<std::string> seal_with_key(const FileHeader& h, std::span<const uint8_t, kAeadKeyBytes> key,
                                        std::span<const uint8_t> plaintext) {
  if (plaintext.size() >= kAeadMaxPlaintext) return util::fail(util::WalletError::internal("encryption failed"));
  const auto nonce = base64_decode(h.nonce);
  if (!nonce || nonce->size() != kAeadNonceBytes) return util::fail(util::WalletError::internal("bad nonce"));
  const std::string ad = header_json(h);
  util::SecretBytes buf;
  buf.reserve(plaintext.size() + kAeadTagBytes);
  buf.assign(plaintext.begin(), plaintext.end());
  buf.resize(plaintext.size() + kAeadTagBytes);
  VE_TRY(aead_seal_in_place(buf, bytes_of(ad), std::span<const uint8_t, kAeadNonceBytes>(nonce->data(), kAeadNonceBytes),
                            key));
  // Base64 never needs an escape: encode straight into the file's text.
  return envelope_text(h, (buf.size() + 2) / 3 * 4 + 2, [&buf](std::string& out) {
    out.push_back('"');
    base64_append(out, buf);
    out.push_back('"');
  });
}

util::Result<OpenedFile> open_wallet_text(std::string_view text, std::span<const uint8_t> passphrase) {
  FileRepr f = VE_TRYV(FileRepr::parse(text));
  const FileHeader& h = f.header;
  if (h.format != kWalletFormat) return util::fail(util::WalletError::corrupt("not a vozador-ezoraz file"));
  if (h.version != 1 && h.version != 2) return util::fail(util::WalletError::unsupported_version(h.version));
  auto nonce = base64_decode(h.nonce);
  if (!nonce || nonce->size() != kAeadNonceBytes) return util::fail(err_bad_nonce());
  auto sealed = base64_decode(f.ciphertext);
  if (!sealed) return util::fail(err_bad_ciphertext());

  util::SecretBytes key = VE_TRYV(derive_key(passphrase, h.kdf));
  const std::string ad = header_json(h);
  OpenedFile out;
  out.version = h.version;
  out.network = h.network;
  out.plaintext = VE_TRYV(aead_open(*sealed, bytes_of(ad),
                                    std::span<const uint8_t, kAeadNonceBytes>(nonce->data(), kAeadNonceBytes),
                                    std::span<const uint8_t, kAeadKeyBytes>(key.data(), kAeadKeyBytes)));
  return out;
}

util::Status write_wallet_file(const std::filesystem::path& path, chainspec::Network net,
                               std::span<const uint8_t> passphrase, std::span<const uint8_t> plaintext) {
  std::string text = VE_TRYV(seal_wallet_text(net, passphrase, plaintext, KdfParams::kMemoryKib, KdfParams::kPasses,
                                              KdfParams::kLanes));
  return write_atomic(path, text);
}

util::Result<OpenedFile> open_wallet_file(const std::filesystem::path& path, std::span<const uint8_t> passphrase) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return util::fail(util::WalletError::file_not_found(path.native()));
    return util::fail(util::WalletError::from_io(errno));
  }
  auto text = read_whole_file(fd);
  ::close(fd);
  if (!text) return util::fail(std::move(text).error());
  return open_wallet_text(*text, passphrase);
}

}  // namespace storage
