// AckWorker: applies the server's shard acknowledgements on a thread of its own. The inbound
// callback runs on the MQTT client's only delivery thread; an acknowledgement touches the store
// (a delete, a key check, perhaps the task's removal), and while that thread waits on the store
// no other publication is delivered, the client's keep-alive answers stall and publications of
// result shards wait for their acknowledgements from the broker. Post only queues.
//
// Acknowledgements are applied one at a time in arrival order. Stop applies what is queued and
// ends the thread; acknowledgements posted after Stop are dropped (the shards stay stored and
// are sent again on a later pass, which the server tolerates).
//
// Ownership: the owner stops it before the store it writes to is closed; the destructor stops.
// Thread-safety: Post and Stop may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "types/message.h"

namespace oska::pool {

class AckWorker {
 public:
  using Apply = std::function<void(const types::MessageExtend&)>;

  // `apply` runs on the worker's thread for each posted record; an exception it throws is
  // reported through `on_panic` and the worker goes on with the next record.
  AckWorker(Apply apply, std::function<void(const std::string&, const std::string&)> on_panic);
  AckWorker(const AckWorker&) = delete;
  AckWorker& operator=(const AckWorker&) = delete;
  ~AckWorker();

  void Post(types::MessageExtend record);
  void Stop();

 private:
  void Run();

  const Apply apply_;
  const std::function<void(const std::string&, const std::string&)> on_panic_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<types::MessageExtend> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  base::Mutex join_mu_;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace oska::pool
