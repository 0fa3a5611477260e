// The router: hands each received publication to the handlers registered for a topic filter
// that matches its topic ("+" and "#" wildcards as in MQTT).
//
// Thread-safety: all members may be called from any thread. Handlers run on the caller's thread
// (the MQTT client's delivery thread), outside the router's lock, so a handler may register or
// unregister handlers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "mqtt/publication.h"

namespace oska::mqtt {

using Handler = std::function<void(const Publication&)>;

class Router {
 public:
  // Adds `handler` for `topic`; several handlers may share a topic and run in registration order.
  void RegisterHandler(const std::string& topic, Handler handler);
  // Removes every handler of `topic`.
  void UnregisterHandler(const std::string& topic);
  // Calls the handlers whose filter matches the publication's topic; false when none did.
  bool Route(const Publication& publication);

 private:
  base::Mutex mu_;
  std::map<std::string, std::vector<Handler>> handlers_ GUARDED_BY(mu_);
};

// True when `topic` matches the subscription filter `filter`.
bool TopicMatches(const std::string& filter, const std::string& topic);

}  // namespace oska::mqtt
