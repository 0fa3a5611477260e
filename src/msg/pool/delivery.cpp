// The delivery stage: the shards of a stored result published, their outcome recorded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/guard.h"
#include "msg/event/event.h"
#include "msg/pool/delivery.h"
#include "msg/pool/limits.h"

namespace oska::pool {
namespace {

constexpr int kPublishers = 4;
// One deadline for all shards of one delivery. It is the delivery's own: a result that is ready
// while the agent shuts down still gets its chance to reach the server.
constexpr auto kDeliveryDeadline = std::chrono::seconds(5);
constexpr std::string_view kDeliveryDeadlineText = "delivery deadline passed";
constexpr std::string_view kShardsUnreadText =
    "result shards not read, the result waits for the next pass";

}  // namespace

base::Status Delivery::Submit(types::ResponseFunc fn, const types::MessageExtend& record) {
  if (!fn) {
    fn = [this](const base::ContextPtr& c, const types::MessageExtend& shard) {
      return PublishShard(c, shard);
    };
  }
  auto status = w_.submit([this, fn, record] { Deliver(fn, record); });
  if (status.ok()) return base::Ok();
  if (status.error().Is(kPoolMissingText)) {
    w_.log.WithField("messageId", record.MsgKey).Error(kPoolMissingText);
  }
  park(record);
  return status.error();
}

void Delivery::park(types::MessageExtend record) {
  record.State = types::MSG_SENDING_RESULT_FAILED;
  // Its last acknowledgement may have removed it; parking it then would leave a result without
  // shards behind.
  (void)w_.store->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
  w_.store->DeleteRunCache(record);
}

base::Status Delivery::PublishShard(const base::ContextPtr& ctx,
                                    const types::MessageExtend& shard) {
  const auto log = w_.log.WithField("messageId", shard.MsgKey);
  if (!shard.Response) {
    base::Error err("shard has no publication");
    log.Errorf("[SEND RESULT] 结果发送失败，错误原因是:{}", err);
    return err;
  }
  auto status = w_.publish(ctx, shard.MsgKey, *shard.Response);
  if (!status.ok()) {
    log.Errorf("[SEND RESULT] 结果发送失败，错误原因是:{}", status.error());
    return status.error();
  }
  log.Debug("[SEND RESULT] 结果已成功发送");
  return base::Ok();
}

void Delivery::Deliver(const types::ResponseFunc& fn, types::MessageExtend record) {
  const auto log = w_.log.WithField("messageId", record.MsgKey);
  const std::string id = record.MsgKey;
  const std::string type = event::EventNameOrCode(record.MsgType);
  w_.acknowledgement->DeliveryStarted(id);
  std::size_t delivered = 0;
  bool finished = base::RunGuarded(
      [&] {
        auto keys = w_.store->MemberKeys(record);
        if (!keys.ok()) {
          // The record stays stored as it is and leaves the running cache, so that the next
          // pass tries again.
          log.Errorf("{}: {}", kShardsUnreadText, keys.error());
          w_.store->DeleteRunCache(record);
          return;
        }

        auto [deadline, release] =
            base::Context::WithTimeout(base::Context::Background(), kDeliveryDeadline);

        // Map: publishers take shards in turn; reduce: the errors they pass on, in one list.
        // Each publisher reads its shard when it takes it, so that no more shards are decoded
        // at a time than there are publishers, however large the result.
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> published{0};
        // What became of each shard that was read: sent (2) or failed (3); 0 for the others.
        std::vector<std::int64_t> outcome(keys->size(), 0);
        base::Mutex errors_mu;
        std::vector<std::string> errors;
        auto publisher = [&] {
          while (true) {
            // Past the deadline nothing more is handed to the client: it cannot take back what
            // it holds, and the next pass would queue the whole result into it once more.
            if (deadline->Done()) {
              if (next.load() < keys->size()) {
                base::MutexLock lock(errors_mu);
                if (errors.empty() || errors.back() != kDeliveryDeadlineText) {
                  errors.emplace_back(kDeliveryDeadlineText);
                }
              }
              return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= keys->size()) return;
            const std::string& key = (*keys)[i];
            base::Status sent = base::Error("publish failed");
            // A publisher runs on a thread of its own: nothing may escape it.
            try {
              auto shard = w_.store->LoadMember(key);
              if (shard.ok() && !shard->has_value()) continue;  // acknowledged meanwhile
              if (!shard.ok()) {
                sent = base::Error(fmt::format("shard {}: {}", key, shard.error().text()));
              } else {
                sent = fn(deadline, **shard);
                if (sent.ok()) published.fetch_add(1);
                outcome[i] =
                    sent.ok() ? types::MSG_SENDING_RESULT_OK : types::MSG_SENDING_RESULT_FAILED;
              }
            } catch (const std::exception& e) {
              sent = base::Error(e.what());
            } catch (...) {
              sent = base::Error("unknown exception");
            }
            if (!sent.ok()) {
              base::MutexLock lock(errors_mu);
              errors.push_back(sent.error().text());
            }
          }
        };

        std::vector<std::jthread> workers;  // joined on every way out
        const int n = static_cast<int>(
            std::min<std::size_t>(kPublishers, std::max<std::size_t>(keys->size(), 1)));
        try {
          for (int i = 1; i < n; ++i) workers.emplace_back(publisher);
        } catch (const std::exception& e) {
          // Fewer publishers than planned: the ones that started, and this thread, still take
          // every shard.
          log.Errorf("start publisher err:{}", e.what());
        }
        publisher();
        for (auto& t : workers) t.join();
        workers.clear();

        // Each shard still stored gets its state once all are out, not after its own
        // publication: a shard is a megabyte to write again, and by now the server has
        // acknowledged (and so removed) most of them. An acknowledgement may still remove one
        // between its reading and its writing; writing it back then would keep the task in the
        // store for ever, hence PutIfPresent.
        for (std::size_t i = 0; i < keys->size(); ++i) {
          if (outcome[i] == 0) continue;
          auto shard = w_.store->LoadMember((*keys)[i]);
          if (!shard.ok() || !shard->has_value()) continue;
          (*shard)->State = outcome[i];
          if (auto s = w_.store->PutIfPresent((*keys)[i], **shard); !s.ok()) {
            log.Errorf("shard write back err:{}", s.error());
          }
        }

        if (!errors.empty()) {
          log.Errorf("failed to retry response,err: {}", fmt::join(errors, "; "));
          record.State = types::MSG_SENDING_RESULT_FAILED;
        } else {
          record.State = types::MSG_SENDING_RESULT_OK;
          delivered = published.load();
        }
        // Likewise the task: once its last shard was acknowledged it is gone and stays gone.
        (void)w_.store->SetNoExpirationIfPresent(record.MsgType, record.MsgKey, record);
        w_.store->DeleteRunCache(record);
        release();
      },
      [&](const std::string& what, const std::string& stack) {
        log.Errorf("panic during submitResponse recover:{},stackTrace:{}", what, stack);
      });
  // Left in the running cache it would never be sent again while the process lives.
  if (!finished) park(std::move(record));

  // The server may confirm the last shard before this line is written; its line is held back
  // until then (Acknowledgement::Apply), so that the trail reads in the order things happened.
  if (delivered > 0) {
    w_.audit->Record(log::audit::Delivered(id, type, static_cast<std::int64_t>(delivered)));
  }
  if (w_.acknowledgement->DeliveryEnded(id)) w_.audit->Record(log::audit::Acknowledged(id));
  w_.events->Emit(Stage::kPublished, id);
}

}  // namespace oska::pool
