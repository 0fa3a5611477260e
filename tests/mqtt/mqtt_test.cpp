/*
 * Unit tests for the MQTT helpers that need no broker: reconnect back-off bounds and truncation,
 * ULID client IDs, broker URL parsing and scheme mapping, topic filter matching, the router's
 * keeping of publications no handler has claimed yet, and the parsing of the client library's
 * trace lines into log entries. Randomness comes from base::SeededRandom with fixed seeds, so each
 * run draws the same delays and IDs. The router tests follow one order: Route before
 * RegisterHandler keeps a publication, RegisterHandler replays the kept ones that match, and
 * bounds on count and bytes drop the oldest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/random.h"
#include "mqtt/backoff.h"
#include "mqtt/broker_url.h"
#include "mqtt/client_id.h"
#include "mqtt/client_log.h"
#include "mqtt/topic_router.h"
#include "support/log_capture.h"

namespace oska::mqtt {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, RetriesStayWithinTheirBounds) {
  struct Row {
    int retry;
    milliseconds max;
  };
  // With the default policy, retry 1 allows up to 10 s and each later retry multiplies by 1.5
  // (retry 2: 15 s) until the 120 s cap; every delay is at least 5 s.
  const std::vector<Row> rows = {
      {1, milliseconds(10000)},
      {2, milliseconds(15000)},
      {8, milliseconds(120000)},  // 10 s * 1.5^7 = 170.859 s, capped
      {20, milliseconds(120000)},
  };
  // A fixed seed makes the 2000 draws per row the same on every run, so the spread checks cannot
  // flake.
  base::SeededRandom random(7);
  for (const auto& row : rows) {
    SCOPED_TRACE("retry " + std::to_string(row.retry));
    EXPECT_EQ(MaxReconnectDelay(row.retry), row.max);
    milliseconds lowest = row.max, highest{0};
    for (int i = 0; i < 2000; ++i) {
      const milliseconds d = ReconnectDelay(row.retry, random);
      ASSERT_GE(d, milliseconds(5000));
      ASSERT_LE(d, row.max);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    // Spread over the whole range, not a fixed value.
    const auto span = (row.max - milliseconds(5000)).count();
    // For retry 1 the span is 10000 - 5000 = 5000 ms and span / 20 = 250, so some draw must fall
    // below 5250 ms and some above 9750 ms; a delay stuck at either end fails.
    EXPECT_LT((lowest - milliseconds(5000)).count(), span / 20);
    EXPECT_GT((highest - milliseconds(5000)).count(), span - span / 20);
  }
  // Retry 0 means no wait at all, below the 5 s floor the loop enforces.
  EXPECT_EQ(ReconnectDelay(0, random), milliseconds(0));
}

TEST(BackoffTest, GrowthTruncatesToWholeMilliseconds) {
  // 1001 -> 1501 -> 2251 -> 3376: each step truncated, not rounded.
  const BackoffPolicy policy{milliseconds(1), milliseconds(1001), milliseconds(100000)};
  EXPECT_EQ(MaxReconnectDelay(2, policy), milliseconds(1501));
  EXPECT_EQ(MaxReconnectDelay(4, policy), milliseconds(3376));
}

// The first 10 characters of a ULID encode the 48-bit millisecond time, the last 16 the random
// bits; the fixed seed makes the time part exact.
TEST(ClientIdTest, UlidEncodesTimeThenRandomBits) {
  // The reference example time stamp of the ULID format.
  const base::WallTime t{milliseconds(1469918176385)};
  base::SeededRandom random(1);
  const std::string id = NewULID(t, random);
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  // Same time stamp, second draw from the same generator: only the random part may differ, and it
  // must.
  EXPECT_NE(NewULID(t, random).substr(10), id.substr(10));

  const std::string generated = generateClientID();
  // The time prefix is 48 bits in 10 base-32 characters (50 bits), so its first character carries
  // only 3 bits and ranges over 0 to 7.
  EXPECT_TRUE(std::regex_match(generated, std::regex("client_[0-7][0-9A-HJKMNP-TV-Z]{25}")))
      << generated;
}

TEST(BrokerUrlTest, ParsesAndMapsSchemes) {
  struct Row {
    std::string url;
    // Parse failures are compared with ParseBrokerUrl's error; a URL that parses is compared with
    // ClientServerUri's URI or its error.
    std::string uri_or_error;  // the client URI, or the error text
  };
  // A URL without a scheme defaults to tcp, schemes match in any case, every TLS alias maps to
  // ssl, and ws and wss pass through; an IPv6 literal keeps its brackets.
  const std::vector<Row> rows = {
      {"tcp://broker:1883", "tcp://broker:1883"},
      {"mqtt://broker:1883", "tcp://broker:1883"},
      {"broker:1883", "tcp://broker:1883"},
      {"SSL://broker:8883", "ssl://broker:8883"},
      {"tls://broker:8883", "ssl://broker:8883"},
      {"mqtts://broker:8883", "ssl://broker:8883"},
      {"tcps://broker:8883", "ssl://broker:8883"},
      {"mqtt+ssl://broker:8883", "ssl://broker:8883"},
      {"ws://broker:80", "ws://broker:80"},
      {"wss://broker:443", "wss://broker:443"},
      {"tcp://[::1]:1883", "tcp://[::1]:1883"},
      {"quic://broker:1883", "unsupported scheme (quic) user in url quic://broker:1883"},
      {"://broker:1883", "parse \"://broker:1883\": missing protocol scheme"},
      {"tcp://broker:18x3", "parse \"tcp://broker:18x3\": invalid port \":18x3\" after host"},
      {"tcp://bro ker:1883", "parse \"tcp://bro ker:1883\": invalid character \" \" in host name"},
      {"tcp://broker\n:1883",
       "parse \"tcp://broker\n:1883\": net/url: invalid control character in URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto parsed = ParseBrokerUrl(row.url);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().text(), row.uri_or_error);
      continue;
    }
    auto uri = ClientServerUri(*parsed);
    // A parsable URL can still fail here, so the row's expectation holds either the mapped URI or
    // this second stage's error.
    EXPECT_EQ(uri.ok() ? *uri : uri.error().text(), row.uri_or_error);
  }
}

TEST(RouterTest, MatchesFiltersAndUnregisters) {
  struct Row {
    std::string filter, topic;
    bool match;
  };
  // '+' matches exactly one level, "agent/#" also matches its parent "agent", '#' never matches a
  // topic starting with '$', and a trailing '/' adds an empty level that "agent/a" does not match.
  const std::vector<Row> rows = {
      {"agent/a", "agent/a", true}, {"agent/a", "agent/b", false},
      {"agent/+", "agent/a", true}, {"agent/+", "agent/a/b", false},
      {"agent/#", "agent", true},   {"agent/#", "agent/a/b", true},
      {"#", "$SYS/x", false},       {"agent/a", "agent/a/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter + " ~ " + row.topic);
    EXPECT_EQ(TopicMatches(row.filter, row.topic), row.match);
  }

  TopicRouter router;
  std::vector<std::string> calls;
  // Two handlers on the same filter both run, in registration order.
  router.RegisterHandler("agent/a", [&](const Publication&) { calls.push_back("first"); });
  router.RegisterHandler("agent/a", [&](const Publication&) {
    calls.push_back("second");
    // A handler may change the table while being called.
    router.UnregisterHandler("agent/a");
  });
  Publication p;
  p.topic = "agent/a";
  EXPECT_TRUE(router.Route(p));
  EXPECT_FALSE(router.Route(p));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(RouterTest, KeepsPublicationsUntilAHandlerForThemIsRegistered) {
  // The session subscribes before the dispatcher registers; nothing received meanwhile is lost.
  TopicRouter router;
  Publication task, other;
  task.topic = "agent/u1";
  other.topic = "elsewhere";
  // Route returns false when no handler matches and keeps the publication instead of discarding
  // it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(router.Route(task));
  EXPECT_FALSE(router.Route(other));
  std::vector<std::string> seen;
  // Registering replays the three kept "agent/u1" publications to the new handler at once, before
  // RegisterHandler returns.
  router.RegisterHandler("agent/u1", [&](const Publication& p) { seen.push_back(p.topic); });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(router.Unrouted(), 1u);  // the other topic waits for its own handler

  TopicRouter bounded;
  // Five publications past the count bound: the count stays at kMaxUnrouted, the oldest giving
  // way.
  for (std::size_t i = 0; i < TopicRouter::kMaxUnrouted + 5; ++i) EXPECT_FALSE(bounded.Route(task));
  EXPECT_EQ(bounded.Unrouted(), TopicRouter::kMaxUnrouted);
}

// Kept publications are bounded by bytes as well as by count: 256 kept publications of up to the
// largest packet were 16 GiB. The oldest go first and the newest always stays.
TEST(RouterTest, KeepsAtMostItsByteBoundOldestDroppedFirst) {
  TopicRouter router;
  const std::size_t piece = TopicRouter::kMaxUnroutedBytes / 4;
  for (int i = 0; i < 6; ++i) {
    Publication p;
    p.topic = "agent/u1";
    // Each payload is a quarter of the byte bound, filled with the digit of its position, so the
    // replay order can be read back from the first bytes.
    p.payload = std::make_shared<const std::string>(piece, static_cast<char>('0' + i));
    EXPECT_FALSE(router.Route(p));
    EXPECT_LE(router.UnroutedBytes(), TopicRouter::kMaxUnroutedBytes);
  }
  // Four pieces and their overhead pass the bound: three are kept.
  EXPECT_EQ(router.Unrouted(), 3u);
  // Pieces 0, 1 and 2 were dropped to make room, oldest first, leaving 3, 4 and 5.
  EXPECT_EQ(router.UnroutedDropped(), 3u);
  std::string order;
  router.RegisterHandler("agent/u1", [&](const Publication& p) { order += p.payload->at(0); });
  // The kept ones are replayed in arrival order, and replaying frees their bytes.
  EXPECT_EQ(order, "345");
  EXPECT_EQ(router.UnroutedBytes(), 0u);

  // The largest publication the session passes on fits alone.
  Publication largest;
  largest.topic = "agent/u2";
  // 512 bytes are left for the topic and the per-publication overhead, so the whole publication
  // stays within the largest inbound packet.
  largest.payload = std::make_shared<const std::string>(kMaxInboundPacketBytes - 512, 'x');
  ASSERT_LE(PublicationBytes(largest), kMaxInboundPacketBytes);
  // Kept even though it is as large as a packet may be: the newest publication always stays, so
  // one maximal publication must fit under the byte bound.
  EXPECT_FALSE(router.Route(largest));
  EXPECT_EQ(router.Unrouted(), 1u);
}

TEST(ClientLogTest, LinesCarryTheAdapterFieldsAndLibraryPosition) {
  struct Row {
    int level;
    std::string line;
    log::Level want_level;
    std::string want_source;
    std::string want_text;
  };
  // The date and time prefix is stripped from the text; trace lines of the form "(thread) (depth)>
  // function:line" or "<" also yield "function:line" as the source, while other lines have none;
  // levels 1 and 4 become debug and 5 becomes error.
  const std::vector<Row> rows = {
      {1, "20240305 140709.042 (139872) (1)> MQTTAsync_connect:563", log::Level::kDebug,
       "MQTTAsync_connect:563", "(139872) (1)> MQTTAsync_connect:563"},
      {1, "20240305 140709.042 (139872) (2)< Socket_new:1100 (0)", log::Level::kDebug,
       "Socket_new:1100", "(139872) (2)< Socket_new:1100 (0)"},
      {4, "20240305 140709.042 3 client_x -> CONNECT version 5 clean: 1 (0)", log::Level::kDebug,
       "", "3 client_x -> CONNECT version 5 clean: 1 (0)"},
      {5, "20240305 140709.042 Socket error Connection refused(111) in connect", log::Level::kError,
       "", "Socket error Connection refused(111) in connect"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const ClientLine got = ParseClientLine(row.level, row.line);
    EXPECT_EQ(got.level, row.want_level);
    EXPECT_EQ(got.source, row.want_source);
    EXPECT_EQ(got.text, row.want_text);
  }

  // The capture records only error and above, so the debug line is filtered out and exactly one
  // entry remains.
  testing::LogCapture capture(log::Level::kError);
  WriteClientLine(capture.logger(), ParseClientLine(1, rows[0].line));  // debug: not written
  // Without a time prefix the source is still found after "> ", and it is written as the
  // "mqttSource" field beside "adapter" = "mqtt".
  WriteClientLine(capture.logger(), ParseClientLine(5, "x> MQTTAsync_cycle:12"));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(entries[0].Find("adapter"), nullptr);
  EXPECT_EQ(*entries[0].Find("adapter"), "mqtt");
  ASSERT_NE(entries[0].Find("mqttSource"), nullptr);
  EXPECT_EQ(*entries[0].Find("mqttSource"), "MQTTAsync_cycle:12");
}

}  // namespace
}  // namespace oska::mqtt
