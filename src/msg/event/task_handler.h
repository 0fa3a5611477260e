// The shape of every handler: TaskHandler<Request> does what each type's work has in common,
// once, so that a handler holds only its own steps.
//
// For each message it
//   1. logs "start handler event!" (debug) with the request publication, and gives the work a
//      logger with the messageId field;
//   2. decodes the body into the handler's Request (Request::Decode reads it field by field
//      through one FieldReader, whose limits hold for every type); a body that does not decode
//      goes to BadBody, which either answers it (the type's bad-body answer) or lets the work run
//      with what did decode;
//   3. runs the handler's Run, and turns an exception escaping from it into an error: the message
//      is then recorded failed without an answer and runs again on a later pass, within its
//      three runs, like any failed run;
//   4. encodes the Answer with the handler's own type code, the agent's UUID and the message ID;
//      but when the agent began to stop while the work ran (the dispatcher's context ended) and
//      the work failed, the stop may have cut it short: its answer would report a failure the
//      host did not have. The message is then left unanswered, stays stored, and runs again
//      after the restart, within its three runs; unless the answer says it outlived the stop. A
//      success is always sent: a stop cannot make work succeed.
//
// A Request is a plain struct with `static void Decode(FieldReader& body, Request& out)`.
// Handlers keep no per-message state and are used from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/answer.h"
#include "msg/event/body.h"
#include "msg/event/handler.h"
#include "types/message.h"

namespace oska::event {

// One message's run, as the handler's steps see it.
struct Task {
  // The dispatcher's cancellation: it ends when the agent stops. Time limits of the work are
  // derived from it.
  const base::ContextPtr& ctx;
  const types::MessageExtend& record;
  // The handler's logger with the message's messageId.
  const log::Logger& log;
};

template <class R>
concept TaskRequest = requires(FieldReader& body, R& out) {
  {R::Decode(body, out)};
};

// The request of a type that reads nothing from its body.
struct NoRequest {
  static void Decode(FieldReader&, NoRequest&) {}
};

// The error a run cut short by the agent's stop ends in.
inline constexpr std::string_view kCutByStopText = "task cut short by the agent's stop";

// The non-template half of TaskHandler.
class TaskHandlerBase : public EventHandler {
 protected:
  using EventHandler::EventHandler;

  using Work = std::function<Answer(const Task&)>;
  // Steps 1, 3 and 4 above around `work`.
  base::Result<std::string> RunTask(const base::ContextPtr& ctx, const types::MessageExtend& record,
                                    const Work& work);
  // The JSON of the Result that `answer` gives for `record`.
  std::string Encode(const types::MessageExtend& record, Answer answer) const;
  // The configured server address ("" when there is no configuration).
  std::string ServerIP() const;
};

template <TaskRequest Request>
class TaskHandler : public TaskHandlerBase {
 protected:
  using TaskHandlerBase::TaskHandlerBase;

  // The type's own steps, with the decoded body.
  virtual Answer Run(const Task& task, Request& request) = 0;

  // What a body that did not decode (`error`) means for this type: an answer, or nothing to run
  // the work with what decoded. By default the problem is logged and the work runs.
  virtual std::optional<Answer> BadBody(const Task& task, const base::Error& error) {
    task.log.Error(error.text());
    return std::nullopt;
  }

 private:
  base::Result<std::string> handlerEvent(const base::ContextPtr& ctx,
                                         const types::MessageExtend& record) final {
    return RunTask(ctx, record, [this](const Task& task) -> Answer {
      Request request{};
      FieldReader body(task.record.Body);
      Request::Decode(body, request);
      if (body.error()) {
        if (std::optional<Answer> answer = BadBody(task, *body.error())) {
          return std::move(*answer);
        }
      }
      return Run(task, request);
    });
  }
};

}  // namespace oska::event
