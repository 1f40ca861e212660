#include "storage/wallet_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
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
#include "util/text.hpp"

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

util::WalletError too_large_error(const std::filesystem::path& path, uint64_t limit) {
  return util::WalletError::io(util::utf8_lossy(path.native()) + ": larger than " + std::to_string(limit >> 20) +
                               " MiB, no wallet file");
}

// At most `limit` bytes of an open file; more is a failure (the file grew
// after it was measured).
util::Result<std::string> read_bounded(int fd, size_t expected, size_t limit, const std::filesystem::path& path) {
  std::string text;
  text.reserve(expected);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::WalletError::from_io(errno));
    }
    if (r == 0) break;
    if (text.size() + static_cast<size_t>(r) > limit) return util::fail(too_large_error(path, limit));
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

namespace {

namespace fs = std::filesystem;

// A small text file whole (limits, /proc files); none when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& p, size_t max_bytes) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || out.size() + static_cast<size_t>(std::max<ssize_t>(r, 0)) > max_bytes) ok = false;
    if (r <= 0 || !ok) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A limit file's value in bytes: decimal digits, or "max" (no limit).
std::optional<uint64_t> read_limit(const fs::path& file) {
  auto text = read_small_file(file, 64);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  if (v.size() > 20) return std::nullopt;
  return util::parse_decimal(v, UINT64_MAX);
}

// Mount points in mountinfo write space, tab, line feed and backslash as
// three octal digits after a backslash.
std::string unescape_mount_path(std::string_view s) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The tightest limit in `file_name` of the group at `group_path` and of every
// group above it, for a hierarchy mounted at `mount_point` whose root is the
// group `mount_root`.
std::optional<uint64_t> limit_along(const fs::path& mount_point, std::string_view mount_root,
                                    std::string_view group_path, std::string_view file_name) {
  fs::path dir = mount_point;
  if (mount_root == "/" || group_path == mount_root ||
      (group_path.starts_with(mount_root) && group_path.size() > mount_root.size() &&
       group_path[mount_root.size()] == '/')) {
    std::string_view rel = mount_root == "/" ? group_path : group_path.substr(mount_root.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!rel.empty()) dir = (mount_point / fs::path(std::string(rel))).lexically_normal();
  }
  // A path that leaves the mount (".." in a hostile text) is not followed.
  const auto inside = [&](const fs::path& d) {
    auto r = d.lexically_relative(mount_point);
    return !r.empty() && *r.begin() != "..";
  };
  if (!inside(dir)) dir = mount_point;

  std::optional<uint64_t> best;
  for (fs::path d = dir;; d = d.parent_path()) {
    if (auto v = read_limit(d / file_name); v && (!best || *v < *best)) best = v;
    if (d == mount_point || !inside(d.parent_path()) || d.parent_path() == d) break;
  }
  return best;
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                            const fs::path& root) {
  // The process's group in the v2 hierarchy and in the v1 memory hierarchy.
  std::optional<std::string_view> v2_path, v1_path;
  for (auto line : split(proc_cgroup, '\n')) {
    auto parts = split(line, ':');
    if (parts.size() < 3) continue;
    // The path may itself hold colons: it is everything after the second.
    const std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) {
      v2_path = path;
    } else {
      for (auto c : split(parts[1], ','))
        if (c == "memory") v1_path = path;
    }
  }

  std::optional<uint64_t> best;
  const auto take = [&best](std::optional<uint64_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view fstype = dash[1];
    const std::string mount_root = unescape_mount_path(fields[3]);
    fs::path mount_point = root.empty() ? fs::path(unescape_mount_path(fields[4]))
                                        : root / fs::path(unescape_mount_path(fields[4])).relative_path();
    mount_point = mount_point.lexically_normal();
    if (fstype == "cgroup2" && v2_path) {
      take(limit_along(mount_point, mount_root, *v2_path, "memory.max"));
    } else if (fstype == "cgroup" && v1_path) {
      bool memory = false;
      for (auto o : split(dash[3], ','))
        if (o == "memory") memory = true;
      if (memory) take(limit_along(mount_point, mount_root, *v1_path, "memory.limit_in_bytes"));
    }
  }
  return best;
}

MemoryLimits current_memory_limits() {
  MemoryLimits l;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) l.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  auto cg = read_small_file("/proc/self/cgroup", 1 << 16);
  auto mi = read_small_file("/proc/self/mountinfo", 1 << 22);
  if (cg && mi) l.cgroup = cgroup_memory_limit(*cg, *mi);
  struct rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) l.address_space = r.rlim_cur;
  if (::getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY) l.data = r.rlim_cur;
  return l;
}

uint64_t max_wallet_file_bytes(const MemoryLimits& limits) {
  std::optional<uint64_t> tightest;
  for (const auto& l : {limits.physical, limits.cgroup, limits.address_space, limits.data})
    if (l) tightest = std::min(tightest.value_or(*l), *l);
  if (!tightest) return kFallbackMaxWalletFileBytes;
  // Whole MiB, so that the refusal's figure is the bound itself.
  const uint64_t mib = uint64_t{1} << 20;
  return std::max<uint64_t>(*tightest / kWalletFileMemoryShare / mib, 1) * mib;
}

uint64_t max_wallet_file_bytes() { return max_wallet_file_bytes(current_memory_limits()); }

uint32_t kdf_memory_cap_kib(const MemoryLimits& limits) {
  uint64_t cap = uint64_t{4} << 30;
  for (const auto& l : {limits.physical, limits.cgroup, limits.address_space, limits.data})
    if (l) cap = std::min(cap, *l / 2);
  return static_cast<uint32_t>(std::max<uint64_t>(cap / 1024, KdfParams::kMemoryKib));
}

uint32_t max_kdf_memory_kib() { return kdf_memory_cap_kib(current_memory_limits()); }

util::Result<util::SecretBytes> derive_key(std::span<const uint8_t> passphrase, const KdfParams& kdf) {
  if (kdf.alg != "argon2id")
    return util::fail(util::WalletError::corrupt("unknown kdf " + util::quote_outside(kdf.alg)));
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
  if (kdf.t_cost > kMaxKdfPasses) return util::fail(util::WalletError::corrupt("kdf time cost too large"));
  if (uint64_t{kdf.m_cost_kib} * kdf.t_cost > kMaxKdfWorkKibPasses) {
    return util::fail(util::WalletError::corrupt("kdf memory and time cost too large"));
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

namespace {

// The checks and the decryption after the envelope was read. The ciphertext
// text is released as soon as it is decoded: an open holds as little beside
// the plaintext as it can.
util::Result<OpenedFile> open_repr(FileRepr f, std::span<const uint8_t> passphrase) {
  const FileHeader& h = f.header;
  if (h.format != kWalletFormat) return util::fail(util::WalletError::corrupt("not a vozador-ezoraz file"));
  if (h.version != 1 && h.version != 2) return util::fail(util::WalletError::unsupported_version(h.version));
  auto nonce = base64_decode(h.nonce);
  if (!nonce || nonce->size() != kAeadNonceBytes) return util::fail(err_bad_nonce());
  auto sealed = base64_decode(f.ciphertext);
  if (!sealed) return util::fail(err_bad_ciphertext());
  std::string().swap(f.ciphertext);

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

}  // namespace

util::Result<OpenedFile> open_wallet_text(std::string_view text, std::span<const uint8_t> passphrase) {
  return open_repr(VE_TRYV(FileRepr::parse(text)), passphrase);
}

util::Status write_wallet_file(const std::filesystem::path& path, chainspec::Network net,
                               std::span<const uint8_t> passphrase, std::span<const uint8_t> plaintext) {
  const uint64_t limit = max_wallet_file_bytes();
  // Base64 of the plaintext and its tag, beside a header of a few hundred
  // bytes: a text that cannot fit is refused before the key is derived.
  const uint64_t at_least = (uint64_t{plaintext.size()} + kAeadTagBytes + 2) / 3 * 4;
  const auto too_large = [&](uint64_t bytes) {
    return util::fail(util::WalletError::io(
        util::utf8_lossy(path.native()) + ": the wallet would take " + std::to_string((bytes + (1 << 20) - 1) >> 20) +
        " MiB, larger than the " + std::to_string(limit >> 20) +
        " MiB a wallet file may have on this computer; the file was left as it was"));
  };
  if (at_least > limit) return too_large(at_least);
  std::string text = VE_TRYV(seal_wallet_text(net, passphrase, plaintext, KdfParams::kMemoryKib, KdfParams::kPasses,
                                              KdfParams::kLanes));
  if (text.size() > limit) return too_large(text.size());
  // Saving through a symbolic link replaces the file it names, not the link.
  return write_atomic(VE_TRYV(resolve_links(path)), text);
}

util::Result<std::string> read_wallet_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // file's kind and size are checked on the open handle before reading.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return util::fail(util::WalletError::file_not_found(path.native()));
    return util::fail(util::WalletError::from_io(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return util::fail(util::WalletError::from_io(errno));
  if (!S_ISREG(st.st_mode))
    return util::fail(util::WalletError::io(util::utf8_lossy(path.native()) + ": not a regular file"));
  const uint64_t limit = max_wallet_file_bytes();
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return util::fail(too_large_error(path, limit));
  return read_bounded(fd, static_cast<size_t>(st.st_size), static_cast<size_t>(limit), path);
}

util::Result<OpenedFile> open_wallet_file(const std::filesystem::path& path, std::span<const uint8_t> passphrase) {
  std::string text = VE_TRYV(read_wallet_file(path));
  FileRepr f = VE_TRYV(FileRepr::parse(text));
  // The envelope's text is no longer needed once its members are read.
  std::string().swap(text);
  return open_repr(std::move(f), passphrase);
}

}  // namespace storage
