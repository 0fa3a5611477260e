// The router: hands each received publication to the handlers registered for a topic filter
// that matches its topic ("+" and "#" wildcards as in MQTT).
//
// The session subscribes as soon as it connects, before the dispatcher has registered its
// handler; the broker counts a QoS 1 publication as delivered once the client has it. So a
// publication that no handler matches is kept and handed to the first handler registered for a
// matching filter. What is kept is bounded by count (kMaxUnrouted) and by bytes
// (kMaxUnroutedBytes, as PublicationBytes counts them): beyond either, the oldest kept
// publications are dropped to make room, so the newest always stays. A dropped task was never
// acknowledged and the server sends it again; a dropped acknowledgement leaves its shard to be
// sent again. UnroutedDropped counts them.
//
// Thread-safety: all members may be called from any thread. Handlers run on the caller's thread
// (the MQTT client's delivery thread), outside the router's lock, so a handler may register or
// unregister handlers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "mqtt/publication.h"

namespace oska::mqtt {

using Handler = std::function<void(const Publication&)>;

class TopicRouter {
 public:
  static constexpr std::size_t kMaxUnrouted = 256;
  static constexpr std::size_t kMaxUnroutedBytes = kMaxInboundPacketBytes;

  // Adds `handler` for `topic`; several handlers may share a topic and run in registration order.
  // Kept publications that match `topic` are handed to it at once, on the calling thread.
  void RegisterHandler(const std::string& topic, Handler handler);
  // Removes every handler of `topic`.
  void UnregisterHandler(const std::string& topic);
  // Calls the handlers whose filter matches the publication's topic; false when none did (the
  // publication is then kept for a later handler).
  bool Route(const Publication& publication);
  // Number of publications kept for a handler that is not registered yet.
  std::size_t Unrouted();
  // Bytes of the publications kept.
  std::size_t UnroutedBytes();
  // Kept publications dropped to make room since the start.
  std::size_t UnroutedDropped();

 private:
  base::Mutex mu_;
  std::map<std::string, std::vector<Handler>> handlers_ GUARDED_BY(mu_);
  std::deque<Publication> unrouted_ GUARDED_BY(mu_);
  std::size_t unrouted_bytes_ GUARDED_BY(mu_) = 0;
  std::size_t unrouted_dropped_ GUARDED_BY(mu_) = 0;
};

// True when `topic` matches the subscription filter `filter`.
bool TopicMatches(const std::string& filter, const std::string& topic);

}  // namespace oska::mqtt
