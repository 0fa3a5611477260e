/*
 * Builds the process-wide trust store and TLS configuration with OpenSSL. PEM text is parsed into
 * certificates, which are de-duplicated by their DER encoding into a CertPool and merged with the
 * system roots from the default file and hashed directories. The result is packed into an
 * immutable TLSConfig, and a fresh HttpTransport is made from it. TLSService keeps the client
 * certificate and key under a read-write lock: UpdateCertificate checks its inputs before taking
 * the writer lock, then updateTLSConfig rebuilds config and transport, and the old material is
 * restored on failure.
 */
#include "net/tls_service.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/input_file.h"

namespace oska::net {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every return path, including early errors.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The memory BIO reads `data` in place, so the viewed text must outlive the returned BIO.
Bio MemBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a pass phrase (an encrypted key simply does not load).
int NoPassphrase(char*, int, int, void*) { return -1; }

// Every certificate of the PEM blocks in `pem`; other blocks and broken ones are skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  Bio bio = MemBio(pem);
  // A failed BIO allocation yields a null BIO and thus an empty result; otherwise the loop only
  // ends through the break.
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio returns something other than 1 at the end of input, which stops the loop.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      // d2i_X509 advances `p`; a CERTIFICATE block whose DER does not decode is dropped, and a
      // decoded one is owned by the vector.
      if (X509* x = d2i_X509(nullptr, &p, len)) certs.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // This drops the end-of-input error that PEM_read_bio queues, so it cannot surface in a later
  // OpenSSL error report.
  ERR_clear_error();
  return certs;
}

// Adds `cert` unless the pool already has it; true when added.
bool AddCert(CertPool& pool, X509* cert) {
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer, and these bytes become the de-duplication key.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return false;
  std::string key(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // A duplicate counts as success, so re-adding an already trusted certificate still counts
  // towards AddPem's total while the pool stays unchanged.
  if (std::find(pool.der.begin(), pool.der.end(), key) != pool.der.end()) return true;
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return false;
  char* data = nullptr;
  // The memory data is not NUL-terminated, so its returned length bounds the append.
  long n = BIO_get_mem_data(out.get(), &data);
  pool.pem.append(data, static_cast<size_t>(n));
  pool.der.push_back(std::move(key));
  return true;
}

// Counts certificates either added or already present; zero means `pem` held no usable
// certificate.
std::size_t AddPem(CertPool& pool, std::string_view pem) {
  std::size_t added = 0;
  for (auto& cert : ParseCertificates(pem)) {
    if (AddCert(pool, cert.get())) ++added;
  }
  return added;
}

// Gives nullopt when the file cannot be opened or reading throws; callers then skip that file.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  base::InputFile in(path);
  if (!in) return std::nullopt;
  std::string data;
  try {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return data;
}

// For example, "0a1b2c3d.0" passes (ten characters, '.' at index 8), while "ca.pem" fails the size
// check.
bool IsHashedName(const std::string& name) {
  // The OpenSSL directory layout: eight hex digits, a dot, a sequence number.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    char c = name[i];
    bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// A set variable wins even when it is empty; an empty file name is then skipped below.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// The system roots from the TLS library's default file and directory (or the files the usual
// environment variables name instead).
base::Result<CertPool> SystemCertPool() {
  CertPool pool;
  const std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (!file.empty()) {
    if (auto data = ReadFile(file)) AddPem(pool, *data);
  }
  // `dirs` is a colon-separated list. With "/a::/b" the loop yields "/a", "" and "/b", and stops
  // once start reaches 7; the empty entry is skipped.
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    // The error-code form ends the scan of a missing or unreadable directory without throwing.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (!IsHashedName(it->path().filename().string())) continue;
      if (auto data = ReadFile(it->path())) AddPem(pool, *data);
    }
  }
  // This is an error only when every source together gave nothing; NewCertPool turns it into a
  // warning.
  if (pool.size() == 0) {
    return base::Error(
        fmt::format("no root certificates found in file {} or directories {}", file, dirs));
  }
  return pool;
}

// Checks that `cert_pem` and `key_pem` belong together.
base::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // Only the first certificate in `cert_pem` is matched against the key.
  auto certs = ParseCertificates(cert_pem);
  if (certs.empty()) return base::Error("tls: failed to find any PEM data in certificate input");
  Bio bio = MemBio(key_pem);
  // NoPassphrase makes an encrypted key fail to load here instead of prompting.
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return base::Error("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return base::Ok();
}

// Splits "host:port" (or "[v6]:port"); the texts follow the usual address errors.
base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("address {}: {}", address, why));
  };
  std::string_view host, port;
  // In the bracketed form the host is the text inside the brackets, and the port must follow as
  // "]:port".
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected character after ']'");
    port = rest.substr(1);
  } else {
    // Because rfind is used, any other colon left in the host is rejected: "::1:443" splits at
    // index 3, and the host "::1" fails with "too many colons".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // Only characters of names and addresses, so the host cannot reshape the URL built from it.
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
        c != ':' && c != '%') {
      return fail("invalid host");
    }
  }
  if (host.empty()) return fail("missing host in address");
  unsigned value = 0;
  // At most five digits keeps `value` below overflow; "99999" passes this check but fails the
  // range check at the end.
  if (port.empty() || port.size() > 5) return fail("invalid port");
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return fail("invalid port");
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(value));
}

}  // namespace

base::Result<CertPool> NewCertPool(std::string_view self_signed,
                                   const std::vector<std::string>& additional,
                                   const log::Logger& logger) {
  CertPool pool;
  // A system store that fails to load is not fatal; the pool simply starts empty.
  auto system = SystemCertPool();
  if (system.ok()) {
    pool = std::move(*system);
  } else {
    logger.Warnf("failed to load system cert pool, creating new one: {}", system.error().text());
  }
  // Non-empty input that yields no certificate is an error, but a certificate already among the
  // system roots still counts as parsed.
  if (!self_signed.empty() && AddPem(pool, self_signed) == 0) {
    return base::Error("failed to parse self-signed certificate");
  }
  for (const std::string& pem : additional) {
    if (AddPem(pool, pem) == 0) return base::Error("failed to parse additional certificate");
  }
  return pool;
}

// The writer lock is needed because updateTLSConfig requires mu_. The empty config and transport
// are set first, so the getters never return null even when the rebuild fails, whose status is
// discarded.
TLSService::TLSService(log::Logger logger) : logger_(std::move(logger)) {
  base::WriterLock lock(mu_);
  config_ = std::make_shared<const TLSConfig>();
  transport_ = std::make_shared<HttpTransport>(config_);
  (void)updateTLSConfig();
}

std::shared_ptr<HttpTransport> TLSService::GetTLSTransport() const {
  base::ReaderLock lock(mu_);
  return transport_;
}

std::shared_ptr<const TLSConfig> TLSService::GetTLSConfig() const {
  base::ReaderLock lock(mu_);
  return config_;
}

base::Status TLSService::updateTLSConfig() {
  // cert_pem_ is trusted as a root as well as being offered as the client certificate.
  auto pool = NewCertPool(cert_pem_, {}, logger_);
  if (!pool.ok()) {
    return base::Error("failed to create certificate pool: " + pool.error().text(), pool.error());
  }
  auto config = std::make_shared<TLSConfig>();
  if (!cert_pem_.empty() && !key_pem_.empty()) {
    if (auto st = CheckKeyPair(cert_pem_, key_pem_); !st.ok()) {
      return base::Error("failed to create certificate X509KeyPair: " + st.error().text(),
                         st.error());
    }
    config->cert_pem = cert_pem_;
    config->key_pem = key_pem_;
  }
  config->root_count = pool->size();
  config->root_pem = std::move(pool->pem);
  // config_ and transport_ are replaced together only here, so any earlier return leaves both
  // untouched; holders of the old transport keep it alive through their shared_ptr.
  config_ = config;
  transport_ = std::make_shared<HttpTransport>(config_);
  return base::Ok();
}

base::Status TLSService::UpdateCertificate(std::string_view cert_pem, std::string_view key_pem) {
  try {
    // Only two non-empty inputs install new material; any other combination, including one empty
    // input, just reloads the trust store with the current certificate.
    const bool install = !cert_pem.empty() && !key_pem.empty();
    // Validating before the lock keeps OpenSSL parsing out of the critical section, and the probe
    // pool reproduces the error text updateTLSConfig would give.
    if (install) {
      if (auto st = CheckKeyPair(cert_pem, key_pem); !st.ok()) {
        return base::Error("invalid certificate or key: " + st.error().text(), st.error());
      }
      CertPool probe;
      if (AddPem(probe, cert_pem) == 0) {
        base::Error cause("failed to parse self-signed certificate");
        return base::Error("failed to create certificate pool: " + cause.text(), cause);
      }
    }
    base::WriterLock lock(mu_);
    // The copies let a failed rebuild restore the previous certificate and key, matching the
    // unchanged config_ and transport_.
    std::string old_cert = cert_pem_;
    std::string old_key = key_pem_;
    if (install) {
      cert_pem_ = std::string(cert_pem);
      key_pem_ = std::string(key_pem);
    }
    auto st = updateTLSConfig();
    if (!st.ok()) {
      cert_pem_ = std::move(old_cert);
      key_pem_ = std::move(old_key);
    }
    return st;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("failed to update certificate: {}", e.what()));
  }
}

base::Status TLSService::ValidateCertificate(std::string_view address) const {
  // The transport is fetched once, so the probe uses one consistent configuration even while
  // UpdateCertificate runs.
  std::shared_ptr<HttpTransport> transport = GetTLSTransport();
  auto target = SplitHostPort(address);
  if (!target.ok()) {
    return base::Error("failed to connect to server: " + target.error().text(), target.error());
  }
  auto st = transport->Probe(target->first, target->second);
  if (!st.ok()) {
    // This cause is passed through as is; every other probe failure gets the connect prefix.
    if (st.error().text() == "no peer certificates found") return st;
    return base::Error("failed to connect to server: " + st.error().text(), st.error());
  }
  return base::Ok();
}

TLSService& GetTLSServiceInstance() {
  // Function-local static initialization is thread-safe, and because the object is never deleted,
  // no destructor runs at process exit.
  static TLSService* service = new TLSService();  // lives until the process ends
  return *service;
}

}  // namespace oska::net
