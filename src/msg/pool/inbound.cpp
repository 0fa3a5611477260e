// The inbound callback on the agent's topic (a shard acknowledgement by the server goes to the
// acknowledgement stage, acknowledgement.h), and the publications the agent sends back (task
// acknowledgements and result shards).
//
// The router's handler runs on the MQTT client's delivery thread and only queues the publication
// for an inbound worker (inbound_worker.h; one for tasks, one for shard acknowledgements), which
// runs the callback: decryption and the envelope, or the acknowledgement of a shard. The callback
// never blocks on the dispatcher: every hand-over from it is a non-blocking offer.

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>

#include "base/guard.h"
#include "msg/event/event.h"
#include "msg/pool/distribute.h"
#include "msg/pool/limits.h"
#include "utils/envelope.h"

namespace oska::pool {
namespace {

// Reason codes from 0x80 up are the broker's refusal of a publication.
constexpr int kFirstFailureReasonCode = 0x80;

std::string AgentTopic(const config::AgentOptions& options) {
  const std::string uuid = options.AgentConfig && options.AgentConfig->Base
                               ? options.AgentConfig->Base->UUID
                               : std::string();
  return fmt::format("agent/{}", uuid);
}

bool CipherEnabled(const config::AgentOptions& options) {
  return options.AgentConfig && options.AgentConfig->Base &&
         options.AgentConfig->Base->CipherEnable;
}

// The broker's answer as a status: a refusal is a failure like a lost connection.
base::Status PublishOutcome(const base::Result<mqtt::PublishResponse>& response) {
  if (!response.ok()) return response.error();
  if (response->reason_code >= kFirstFailureReasonCode) {
    std::string text =
        fmt::format("publication refused by the broker: reason code {}", response->reason_code);
    if (!response->reason_string.empty()) text += " (" + response->reason_string + ")";
    return base::Error(std::move(text));
  }
  return base::Ok();
}

// A received publication as the record the dispatcher stores, all but its payload.
std::shared_ptr<types::Publish> RecordOf(const mqtt::Publication& publication) {
  auto record = std::make_shared<types::Publish>();
  record->PacketID = publication.packet_id;
  record->QoS = publication.qos;
  record->Retain = publication.retain;
  record->Topic = publication.topic;
  const mqtt::PublicationProperties& in = publication.properties;
  auto properties = std::make_shared<types::PublishProperties>();
  properties->ContentType = in.content_type;
  properties->CorrelationData = in.correlation_data;
  properties->ResponseTopic = in.response_topic;
  properties->MessageExpiry = in.message_expiry;
  properties->PayloadFormat = in.payload_format;
  if (in.subscription_identifier) {
    properties->SubscriptionIdentifier = static_cast<std::int64_t>(*in.subscription_identifier);
  }
  properties->TopicAlias = in.topic_alias;
  properties->User.reserve(in.user_properties.size());
  for (const auto& [key, value] : in.user_properties) properties->User.push_back({key, value});
  record->Properties = std::move(properties);
  return record;
}

}  // namespace

types::PublishPtr ToPublish(const mqtt::Publication* publication) {
  if (publication == nullptr) return nullptr;
  auto record = RecordOf(*publication);
  if (publication->payload) record->Payload = *publication->payload;
  return record;
}

mqtt::Publication ToPublication(const types::Publish& record) {
  types::Publish copy = record;
  return ToPublication(std::move(copy));
}

mqtt::Publication ToPublication(types::Publish&& record) {
  mqtt::Publication out;
  out.packet_id = record.PacketID;
  out.qos = record.QoS;
  out.retain = record.Retain;
  out.topic = record.Topic;
  out.payload = std::make_shared<const std::string>(std::move(record.Payload));
  if (const auto& in = record.Properties) {
    out.properties.content_type = in->ContentType;
    out.properties.correlation_data = in->CorrelationData;
    out.properties.response_topic = in->ResponseTopic;
    out.properties.message_expiry = in->MessageExpiry;
    out.properties.payload_format = in->PayloadFormat;
    // A subscription identifier and a topic alias belong to the connection they arrived on;
    // they are never sent back.
    for (const auto& p : in->User) out.properties.user_properties.emplace_back(p.Key, p.Value);
  }
  return out;
}

void Distribute::RegisterRouterMust(const base::ContextPtr& /*ctx*/) {
  if (!router_) {
    agentLog_.Error("mqtt router not initialized");
    return;
  }
  router_->RegisterHandler(AgentTopic(options_), [this](const mqtt::Publication& p) {
    InboundWorker* worker = p.properties.UserProperty("ACK") == "1" ? acks_.get() : inbound_.get();
    if (worker != nullptr) worker->Post(p);
  });
}

void Distribute::UnregisterHandler(const base::ContextPtr& /*ctx*/) {
  if (router_) router_->UnregisterHandler(AgentTopic(options_));
}

void Distribute::OnPublication(const mqtt::Publication& publication) {
  // An exception must not reach the client library's thread: it would end the delivery of
  // every later publication.
  Guarded("processMsg", [&] {
    const std::string ack = publication.properties.UserProperty("ACK");
    const std::string msg_id = publication.properties.UserProperty("messageId");
    if (ack == "1") {
      processAckMsg(msg_id, publication);
    } else {
      processNoAckMsg(publication);
    }
  });
}

void Distribute::processNoAckMsg(const mqtt::Publication& publication) {
  const auto log =
      agentLog_.WithField("messageId", publication.properties.UserProperty("messageId"));
  static const std::string kNoPayload;
  const std::string& payload = publication.payload ? *publication.payload : kNoPayload;

  // Without the cipher the payload is read where it lies; it is not copied.
  std::string decrypted_text;
  std::string_view plaintext = payload;
  if (CipherEnabled(options_)) {
    base::Result<std::string> decrypted =
        cipher_ != nullptr ? cipher_->Decrypt(payload)
                           : base::Result<std::string>(base::Error("no payload cipher"));
    if (!decrypted.ok()) {
      log.Errorf("[REVIVE MQ] 解密消息失败,错误原因是:{}", decrypted.error());
      return;
    }
    decrypted_text = std::move(*decrypted);
    plaintext = decrypted_text;
  }
  // Task bodies can carry credentials; the line shows them masked.
  if (log.Enabled(log::Level::kDebug)) {
    log.Debugf("[REVIVE MQ] payload消息内容:{}", utils::MaskEnvelope(plaintext));
  }

  // The record gets its copy of the payload only once the envelope holds a task: junk of up to
  // the largest packet costs no copy of its own.
  std::shared_ptr<types::Publish> request = RecordOf(publication);
  if (log.Enabled(log::Level::kDebug)) {
    log.WithField("msg", utils::PublicationForLog(*request, payload.size()))
        .Debug("[REVIVE MQ] 完整消息内容");
  }
  auto records = utils::GetMsgType(plaintext, request, log);
  if (records.empty()) {
    log.Error("[REVIVE MQ] 消息类型不支持!");
    return;
  }
  // Each record shares `request`; none has left this thread yet.
  request->Payload = payload;
  for (auto& record : records) {
    const std::string id = record.MsgKey;
    const std::string type = event::EventNameOrCode(record.MsgType);
    audit(log::audit::Received(id, type, publication.topic));
    events_.Emit(Stage::kReceived, id);
    if (storeService_->Get(record.MsgType, record.MsgKey)) {
      audit(log::audit::Dropped(id, type, log::kDropDuplicate));
      events_.Emit(Stage::kDropped, id);
      log.Debug(kInCacheText);
      continue;
    }
    if (IsClosedMsgChan() || GetWaitingTask() >= kMaxBlockingSubmitters) {
      audit(log::audit::Dropped(id, type, log::kDropBusy));
      events_.Emit(Stage::kDropped, id);
      continue;
    }
    auto sent = msgChan_->TrySend(std::move(record));
    if (sent.ok()) {
      log.Debug("[REVIVE MQ] 消息已分发成功!");
    } else {
      if (sent.error().Is(base::kChannelFullText))
        log.Debug("[REVIVE MQ] 分发通道已满,消息被遗弃!");
      audit(log::audit::Dropped(id, type, log::kDropBusy));
      events_.Emit(Stage::kDropped, id);
    }
  }
}

void Distribute::processAckMsg(const std::string& msg_id, const mqtt::Publication& publication) {
  auto properties = std::make_shared<types::PublishProperties>();
  properties->User = {{"seq", publication.properties.UserProperty("seq")}};
  auto request = std::make_shared<types::Publish>();
  request->Properties = std::move(properties);

  types::MessageExtend record;
  record.Ack = "1";
  record.MsgKey = msg_id;
  record.Request = std::move(request);
  // Already on the inbound worker, off the client's thread.
  acknowledgement_->Apply(record);
}

base::Status Distribute::publishMessage(const base::ContextPtr& ctx,
                                        const mqtt::Publication& publication) {
  const auto log =
      agentLog_.WithField("messageId", publication.properties.UserProperty("messageId"));
  base::Status status = client_ ? PublishOutcome(client_->Publish(ctx, publication))
                                : base::Status(base::Error("mqtt client not initialized"));
  if (!status.ok()) {
    log.Errorf("[SEND ACK] 未能向服务端确认ack收到该信息,失败的原因: {}", status.error());
    return status;
  }
  log.Debug("[SEND ACK] 向服务端确认ack收到该信息,成功");
  return base::Ok();
}

base::Status Distribute::Publish(const base::ContextPtr& ctx, const std::string& msg_id,
                                 const types::Publish& publication) {
  const mqtt::Publication out = ToPublication(utils::Response(msg_id, publication));
  base::Status status = client_ ? PublishOutcome(client_->Publish(ctx, out))
                                : base::Status(base::Error("mqtt client not initialized"));
  if (!status.ok()) {
    const std::string own_id =
        publication.Properties ? publication.Properties->User.Get("messageId") : std::string();
    agentLog_.WithField("messageId", own_id)
        .Errorf("[SEND] publish server error: {}", status.error());
    return status;
  }
  return base::Ok();
}

}  // namespace oska::pool
