/*
 * Talks to the server's HTTP API for CVE work. FileTool holds the configuration and a shared
 * transport, and builds a fresh HttpClient with the CVE time limit for each request. GetCVEList
 * reads the client address from configuration and queries /scanCve on the server address. It
 * accepts an answer only with status 200, message code "0" and a non-null "data" member.
 * PostRepair sends a RepairRequest, serialized by Marshal, with basic authentication to
 * /cve/agent/repair, and returns the response whatever its status.
 */
#include "utils/file_tool.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace oska::utils {

namespace {

constexpr std::string_view kApi = "https://{}/api";

// A fixed set of ASCII whitespace that does not depend on the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Percent-encoding of a query value: everything but unreserved characters.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Iterating as unsigned char makes bytes from 0x80 up print as two hex digits: a space gives
  // "%20" and byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const RepairRequest& request) {
  // ordered_json keeps the keys in insertion order: cveIds, hostIp, upgradedLatest.
  nlohmann::ordered_json j;
  j["cveIds"] = request.cveIds;
  j["hostIp"] = request.hostIp;
  j["upgradedLatest"] = request.upgradedLatest;
  // Compact output; invalid UTF-8 in a field is replaced with U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FileTool::FileTool(config::Base base, std::shared_ptr<net::HttpTransport> transport)
    : base_(std::move(base)), transport_(std::move(transport)) {}

base::Result<std::string> FileTool::GetHostIp() const {
  if (base_.ServerIP.empty()) return base::Error("host.txt is empty");
  std::string_view s = base_.ServerIP;
  std::size_t begin = 0;
  while (begin < s.size() && IsSpace(s[begin])) ++begin;
  if (begin == s.size()) return base::Error("ip is empty");
  std::size_t end = begin;
  while (end < s.size() && !IsSpace(s[end])) ++end;
  return std::string(s.substr(begin, end - begin));
}

base::Result<std::string> FileTool::GetClientIp() const {
  // Unlike the server address, the whole trimmed value is kept, inner spaces included.
  std::string ip = Trim(base_.ClientIP);
  if (ip.empty()) return base::Error("host.txt is empty");
  return ip;
}

base::Result<std::vector<types::CVE>> FileTool::GetCVEList() const {
  auto client_ip = GetClientIp();
  if (!client_ip.ok()) return client_ip.error();
  net::HttpClient client(transport_, kCveRequestTimeout);
  auto host = GetHostIp();
  if (!host.ok()) {
    return base::Error(fmt::format("failed to get host IP: {}", host.error().text()), host.error());
  }
  const std::string url = fmt::format(kApi, *host) + "/scanCve";
  // Only the client address is escaped; the host goes into the URL as configured.
  auto response = client.Get(url + "?hostIp=" + QueryEscape(*client_ip));
  if (!response.ok()) {
    return base::Error(
        fmt::format("failed to send request to {}: {}", url, response.error().text()),
        response.error());
  }
  if (response->status != 200) {
    return base::Error(fmt::format("scanCve failed with status code {}", response->status));
  }
  auto msg = types::UnmarshalMsg(response->body);
  if (!msg.ok()) {
    return base::Error(fmt::format("failed to decode response: {}", msg.error().text()));
  }
  if (msg->Code != "0")
    return base::Error(fmt::format("API returned non-zero code: {}", msg->Message));
  // An empty list is an answer; a missing one is not.
  auto tree = nlohmann::json::parse(response->body, nullptr, false);
  // Parsed again without exceptions, so that "data": [] is accepted while a missing or null "data"
  // is an error.
  if (!tree.is_object() || !tree.contains("data") || tree["data"].is_null()) {
    return base::Error("empty data received from API");
  }
  return std::move(msg->Data);
}

base::Result<net::HttpResponse> FileTool::PostRepair(const std::string& host_ip,
                                                     const RepairRequest& request,
                                                     const std::string& user,
                                                     const std::string& password) const {
  // A new client per call, so the credentials apply to this request only.
  net::HttpClient client(transport_, kCveRequestTimeout);
  client.SetBasicAuth(user, password);
  const std::string url = fmt::format(kApi, host_ip) + "/cve/agent/repair";
  auto response =
      client.Post(url, "application/json", Marshal(request), {{"Accept", "application/json"}});
  if (!response.ok()) {
    return base::Error(
        fmt::format("failed to send request to {}: {}", url, response.error().text()),
        response.error());
  }
  // Any HTTP status counts as success here; the caller must check the status.
  return response;
}

}  // namespace oska::utils
