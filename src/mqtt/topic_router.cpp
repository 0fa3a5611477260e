/*
 * Implements MQTT topic-filter matching and the router that hands each publication to the handlers
 * of matching filters. Unmatched publications wait in a bounded queue until a matching handler
 * registers. Route and RegisterHandler both collect work under the lock and call handlers only
 * after releasing it. PublicationBytes sizes every queued entry the same way on entry and removal,
 * so the byte total stays exact.
 */
#include "mqtt/topic_router.h"

#include <utility>

namespace oska::mqtt {
namespace {

// Splits on every '/', keeping empty levels: "a//b" gives {"a","","b"}, and "" gives one empty
// level.
std::vector<std::string> Levels(const std::string& s) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::size_t PublicationBytes(const Publication& publication) {
  // The record, its strings and the shared payload's control block, roughly.
  constexpr std::size_t kOverhead = 256;
  const PublicationProperties& p = publication.properties;
  std::size_t bytes = kOverhead + publication.topic.size() + p.content_type.size() +
                      p.correlation_data.size() + p.response_topic.size();
  if (publication.payload) bytes += publication.payload->size();
  // Each user property costs its key, its value and 64 bytes of estimated overhead.
  for (const auto& [key, value] : p.user_properties) bytes += key.size() + value.size() + 64;
  return bytes;
}

std::string PublicationProperties::UserProperty(const std::string& key) const {
  for (const auto& [k, v] : user_properties) {
    if (k == key) return v;
  }
  return "";
}

bool TopicMatches(const std::string& filter, const std::string& topic) {
  const auto f = Levels(filter);
  const auto t = Levels(topic);
  // Topics beginning with "$" are not matched by wildcards in the first level.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  for (std::size_t i = 0; i < f.size(); ++i) {
    // "#" matches the remaining levels, including none ("a/#" matches "a"), but only as the last
    // level.
    if (f[i] == "#") return i + 1 == f.size();
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  // Without "#", the level counts must be equal, so "a/+" does not match "a/b/c".
  return f.size() == t.size();
}

void TopicRouter::RegisterHandler(const std::string& topic, Handler handler) {
  std::vector<Publication> kept;
  {
    base::MutexLock lock(mu_);
    // The handler is added under the same lock that Route holds while queuing, so no publication
    // is both missed here and left queued.
    handlers_[topic].push_back(handler);
    for (auto it = unrouted_.begin(); it != unrouted_.end();) {
      if (TopicMatches(topic, it->topic)) {
        unrouted_bytes_ -= PublicationBytes(*it);
        kept.push_back(std::move(*it));
        it = unrouted_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& publication : kept) handler(publication);
}

void TopicRouter::UnregisterHandler(const std::string& topic) {
  base::MutexLock lock(mu_);
  handlers_.erase(topic);
}

bool TopicRouter::Route(const Publication& publication) {
  std::vector<Handler> matched;
  {
    base::MutexLock lock(mu_);
    for (const auto& [filter, handlers] : handlers_) {
      if (!TopicMatches(filter, publication.topic)) continue;
      matched.insert(matched.end(), handlers.begin(), handlers.end());
    }
    if (matched.empty()) {
      const std::size_t bytes = PublicationBytes(publication);
      // Evicts oldest first until the new entry fits; an empty queue ends the loop, so an
      // oversized publication is still kept alone.
      while (!unrouted_.empty() &&
             (unrouted_.size() >= kMaxUnrouted || unrouted_bytes_ + bytes > kMaxUnroutedBytes)) {
        unrouted_bytes_ -= PublicationBytes(unrouted_.front());
        unrouted_.pop_front();
        ++unrouted_dropped_;
      }
      unrouted_bytes_ += bytes;
      unrouted_.push_back(publication);
      return false;
    }
  }
  // Runs on copies of the handlers, outside the lock, so a handler may unregister itself.
  for (const auto& handler : matched) handler(publication);
  return !matched.empty();
}

std::size_t TopicRouter::Unrouted() {
  base::MutexLock lock(mu_);
  return unrouted_.size();
}

std::size_t TopicRouter::UnroutedBytes() {
  base::MutexLock lock(mu_);
  return unrouted_bytes_;
}

std::size_t TopicRouter::UnroutedDropped() {
  base::MutexLock lock(mu_);
  return unrouted_dropped_;
}

}  // namespace oska::mqtt
