// TLSService: the process-wide trust store and HTTPS transport. It holds the system's trusted
// roots (read from the TLS library's default locations, which SSL_CERT_FILE and SSL_CERT_DIR
// move), an optional self-signed server certificate that is trusted as well, an optional client
// certificate with its key, and the transport built on them. Nothing is ever written to the
// machine's own trust store.
//
// Thread-safety: all members may be called from any thread; a read-write lock guards the state.
// Transports and configurations handed out are immutable and stay valid after a rebuild;
// callers pick up the new ones at their next GetTLSTransport.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "net/https_client.h"

namespace oska::net {

// A set of trusted certificates, kept as PEM (the form the transport hands to the TLS library).
struct CertPool {
  std::string pem;
  std::vector<std::string> der;  // one entry per certificate, for de-duplication
  std::size_t size() const { return der.size(); }
};

// The system roots, plus the certificates of `self_signed` (when not empty) and of each entry
// of `additional`. A system store that cannot be loaded is logged as a warning and replaced by
// an empty one.
base::Result<CertPool> NewCertPool(std::string_view self_signed,
                                   const std::vector<std::string>& additional,
                                   const log::Logger& logger = log::Default());

class TLSService {
 public:
  // Builds the trust store and transport at once; a failure there leaves an empty store and is
  // not reported (the first UpdateCertificate reports it).
  explicit TLSService(log::Logger logger = log::Default());
  TLSService(const TLSService&) = delete;
  TLSService& operator=(const TLSService&) = delete;

  std::shared_ptr<HttpTransport> GetTLSTransport() const;
  std::shared_ptr<const TLSConfig> GetTLSConfig() const;

  // Installs `cert_pem` and `key_pem` as the client certificate (and trusts the certificate as a
  // root), or with two empty inputs just reloads the trust store; then builds a new transport.
  // A failure leaves the previous certificate and transport in place.
  base::Status UpdateCertificate(std::string_view cert_pem, std::string_view key_pem);

  // Probes `address` ("host:port") over TLS with the current configuration.
  base::Status ValidateCertificate(std::string_view address) const;

 private:
  base::Status updateTLSConfig() REQUIRES(mu_);

  const log::Logger logger_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<const TLSConfig> config_ GUARDED_BY(mu_);
  std::string cert_pem_ GUARDED_BY(mu_);
  std::string key_pem_ GUARDED_BY(mu_);
  std::shared_ptr<HttpTransport> transport_ GUARDED_BY(mu_);
};

// The process-wide service, created on first use.
TLSService& GetTLSServiceInstance();

}  // namespace oska::net
