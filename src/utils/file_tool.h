// FileTool: the management server's CVE endpoints as the local CVE commands and the periodic
// refresh ask them: the host's open CVE list, and a repair request for chosen CVEs. Requests go
// over HTTPS with the transport of the TLS service (peer and name always verified) and a 5 s
// limit per exchange.
//
// Ownership: holds a copy of the configuration's base section and shares the transport.
// Thread-safety: const operations, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/options.h"
#include "net/https_client.h"
#include "types/message.h"

namespace oska::utils {

inline constexpr std::chrono::seconds kCveRequestTimeout{5};

// The body of a repair request.
struct RepairRequest {
  std::vector<std::int64_t> cveIds;
  std::string hostIp;
  bool upgradedLatest = false;
};
std::string Marshal(const RepairRequest& request);

class FileTool {
 public:
  FileTool(config::Base base, std::shared_ptr<net::HttpTransport> transport);

  // The first blank-separated field of server_ip: "host.txt is empty" when server_ip is empty,
  // "ip is empty" when it holds only blanks.
  base::Result<std::string> GetHostIp() const;
  // client_ip without surrounding white space; "host.txt is empty" when nothing is left.
  base::Result<std::string> GetClientIp() const;
  // The host's open CVEs, in the server's order.
  base::Result<std::vector<types::CVE>> GetCVEList() const;
  // POSTs `request` to the repair endpoint of `host_ip` with basic authentication. Only a
  // transport failure is an error ("failed to send request to %s: %v"); any status is an answer.
  base::Result<net::HttpResponse> PostRepair(const std::string& host_ip,
                                             const RepairRequest& request, const std::string& user,
                                             const std::string& password) const;

 private:
  config::Base base_;
  std::shared_ptr<net::HttpTransport> transport_;
};

}  // namespace oska::utils
