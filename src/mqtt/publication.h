// The publications that travel over the broker session, independent of the MQTT client library.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oska::mqtt {

// The largest packet the agent accepts from the broker (MQTT v5 Maximum Packet Size): 64 MiB.
// The agent asks the broker for it and drops anything larger itself, since not every broker
// keeps to what the client asks.
inline constexpr std::uint32_t kMaxInboundPacketBytes = 64u << 20;

// In the order they appear in the packet; keys may repeat.
using UserProperties = std::vector<std::pair<std::string, std::string>>;

struct PublicationProperties {
  std::string content_type;
  std::string correlation_data;
  std::string response_topic;
  std::optional<std::uint32_t> message_expiry;
  std::optional<std::uint8_t> payload_format;
  std::optional<std::uint32_t> subscription_identifier;
  std::optional<std::uint16_t> topic_alias;
  UserProperties user_properties;

  // The value of the first user property named `key`; empty when there is none.
  std::string UserProperty(const std::string& key) const;
};

struct Publication {
  std::uint16_t packet_id = 0;
  std::uint8_t qos = 0;
  bool retain = false;
  bool duplicate = false;
  std::string topic;
  // Shared so that handing a received payload on does not copy it.
  std::shared_ptr<const std::string> payload = std::make_shared<const std::string>();
  PublicationProperties properties;
};

// What a received publication costs to hold: its payload, topic and properties, and a fixed
// amount for the record itself, so that empty publications count too. Close to, and never much
// below, its size on the wire.
std::size_t PublicationBytes(const Publication& publication);

// What the broker answered to a publication (PUBACK or PUBREC; QoS 0 gets reason code 0).
struct PublishResponse {
  int reason_code = 0;
  std::string reason_string;
  UserProperties user_properties;
};

}  // namespace oska::mqtt
