/*
 * Parses a broker address into scheme, host and port, rejecting control characters, user info,
 * paths, queries and fragments, with errors reading `parse "URL": reason`. The lower-cased scheme
 * maps to one of four transports. ClientServerUri rebuilds a URI from the parsed parts with the
 * client library's scheme prefix and puts brackets back around IPv6 hosts.
 */
#include "mqtt/broker_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace oska::mqtt {
namespace {

base::Error ParseError(const std::string& url, const std::string& reason) {
  return base::Error(fmt::format("parse \"{}\": {}", url, reason));
}

// A scheme must start with a letter and may contain only letters, digits, '+', '-' and '.'.
bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '%';
}

}  // namespace

base::Result<BrokerUrl> ParseBrokerUrl(const std::string& url) {
  for (char c : url) {
    // Only bytes below 0x20 and DEL are rejected; the unsigned cast makes bytes from 0x80 upward
    // compare as large values, so they pass this check.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(url, "net/url: invalid control character in URL");
    }
  }
  BrokerUrl out;
  out.text = url;
  std::string rest = url;
  // Without "://" the whole text is taken as host[:port], so "broker:1883" leaves the scheme
  // empty.
  if (const auto sep = url.find("://"); sep != std::string::npos) {
    if (sep == 0) return ParseError(url, "missing protocol scheme");
    out.scheme = url.substr(0, sep);
    if (!ValidScheme(out.scheme))
      return ParseError(url, "first path segment in URL cannot contain colon");
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    rest = url.substr(sep + 3);
  }
  if (rest.find_first_of("/?#@") != std::string::npos) {
    return ParseError(url, "a broker address takes no user, path or query");
  }

  std::string port_part;
  // Bracketed IPv6: "[::1]:1883" gives host "::1" and port_part ":1883"; anything after ']' must
  // start with a colon.
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return ParseError(url, "missing ']' in host");
    out.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      return ParseError(url, fmt::format("invalid port \"{}\" after host", after));
    }
    port_part = after;
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.host = rest.substr(0, colon);
    port_part = rest.substr(colon);
    if (out.host.find(':') != std::string::npos) {
      return ParseError(url, fmt::format("invalid port \"{}\" after host", port_part));
    }
  } else {
    out.host = rest;
  }
  if (!port_part.empty()) {
    // The leading colon is dropped; "host:" yields an empty port, which passes because all_of is
    // true on an empty range.
    out.port = port_part.substr(1);
    if (!std::all_of(out.port.begin(), out.port.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
      return ParseError(url, fmt::format("invalid port \"{}\" after host", port_part));
    }
  }
  // Colons are accepted in the host only when it was given in brackets.
  const bool ipv6 = rest.size() > 0 && rest[0] == '[';
  for (char c : out.host) {
    if (!ValidHostChar(c) && !(ipv6 && c == ':')) {
      return ParseError(url, fmt::format("invalid character \"{}\" in host name", c));
    }
  }
  return out;
}

base::Result<Transport> TransportOf(const BrokerUrl& url) {
  const std::string& s = url.scheme;
  // A missing scheme means plain TCP.
  if (s.empty() || s == "mqtt" || s == "tcp") return Transport::kTcp;
  if (s == "ssl" || s == "tls" || s == "mqtts" || s == "tcps" || s == "mqtt+ssl") {
    return Transport::kTls;
  }
  if (s == "ws") return Transport::kWebSocket;
  if (s == "wss") return Transport::kSecureWebSocket;
  return base::Error(fmt::format("unsupported scheme ({}) user in url {}", s, url.text));
}

base::Result<std::string> ClientServerUri(const BrokerUrl& url) {
  auto transport = TransportOf(url);
  if (!transport.ok()) return transport.error();
  const char* prefix = "tcp";
  switch (*transport) {
    case Transport::kTcp:
      prefix = "tcp";
      break;
    case Transport::kTls:
      prefix = "ssl";
      break;
    case Transport::kWebSocket:
      prefix = "ws";
      break;
    case Transport::kSecureWebSocket:
      prefix = "wss";
      break;
  }
  // A colon in the host can only come from a bracketed IPv6 literal, so the brackets are restored
  // here.
  const bool ipv6 = url.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + url.host + "]" : url.host;
  if (url.port.empty()) return fmt::format("{}://{}", prefix, host);
  return fmt::format("{}://{}:{}", prefix, host, url.port);
}

}  // namespace oska::mqtt
