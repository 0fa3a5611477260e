// The broker address: "scheme://host:port" parsed, and mapped onto the transports the MQTT
// client knows.
//
// Thread-safety: value types and pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace oska::mqtt {

struct BrokerUrl {
  std::string text;    // the URL as given
  std::string scheme;  // lower-cased; empty when the URL has none
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // digits, possibly empty
};

enum class Transport { kTcp, kTls, kWebSocket, kSecureWebSocket };

// Parses "scheme://host:port" (the scheme and port may be left out). Errors read
// `parse "URL": reason`.
base::Result<BrokerUrl> ParseBrokerUrl(const std::string& url);

// The transport for the URL's scheme, or "unsupported scheme (SCHEME) user in url URL".
base::Result<Transport> TransportOf(const BrokerUrl& url);

// The server URI in the form the MQTT client accepts ("tcp://", "ssl://", "ws://", "wss://").
base::Result<std::string> ClientServerUri(const BrokerUrl& url);

}  // namespace oska::mqtt
