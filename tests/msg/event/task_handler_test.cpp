/*
 * Tests the generic task handler through a Greeting request and a Greeter subclass whose behaviour
 * each test sets through public fields. Those fields decide whether the work throws, whether its
 * answer claims to have outlived the stop, what hook runs mid-work, and what answer replaces the
 * work when the body does not decode. A HandlerKit builds the handler and captures its log.
 * RunTask, or the handler's Executor called directly, takes a record through decoding, Run and the
 * encoded result. The tests check the fields copied into the result, the start line and message ID
 * in the log, bad-body handling, thrown exceptions, a stop arriving mid-run, and the Failure
 * helper's choice of code.
 */
#include "msg/event/task_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "msg/event/event.h"
#include "support/handler_kit.h"

namespace oska::event {
namespace {

struct Greeting {
  std::string name;
  std::int64_t times = 0;
  // Reads the two fields by name into out. The default bad-body cases expect Run to still receive
  // whatever decoded when this fails partway.
  static void Decode(FieldReader& body, Greeting& out) {
    body.Text("name", out.name);
    body.Int("times", out.times);
  }
};

// A handler whose steps are set by the test: what it answers, whether it throws, and what a bad
// body means to it.
class Greeter : public TaskHandler<Greeting> {
 public:
  // The row's SCRIPT type is what each result's Type is checked against, and it also prefixes the
  // text of a thrown exception.
  explicit Greeter(const HandlerDeps& deps)
      : TaskHandler(HandlerRow{SCRIPT, nullptr, ConflictRule::UnlessAlone()}, deps) {}

  bool throws = false;
  bool outlives_stop = false;
  std::function<void()> during;  // runs inside the work
  // When set, BadBody returns it, so the work is skipped and this becomes the answer.
  std::optional<Answer> bad_body_answer;
  // Stays empty when Run was never called, which is how the bad-body tests tell whether the work
  // ran.
  std::optional<Greeting> seen;

 protected:
  // Records the request first, so even a throwing run is seen. It then throws before the hook or
  // the log line when asked. An empty name gives code 20501 instead of kCodeOK, which the stop
  // test uses as a failing run, and the data echoes times.
  Answer Run(const Task& task, Greeting& request) override {
    seen = request;
    if (throws) throw std::runtime_error("out of memory");
    if (during) during();
    task.log.Info("greeting");
    Answer answer{request.name.empty() ? 20501 : kCodeOK, "hello " + request.name,
                  types::Json{{"times", request.times}}};
    // Copied from outlives_stop; when true, a failure under an already-cancelled context is still
    // answered.
    answer.outlived_stop = outlives_stop;
    return answer;
  }
  // Without a stored answer it defers to the base class, which in the default cases lets Run go
  // ahead with what decoded and logs an error.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override {
    if (bad_body_answer) return bad_body_answer;
    return TaskHandler::BadBody(task, error);
  }
};

const std::string* FieldOf(const log::Entry& e, std::string_view name) { return e.Find(name); }

// The body and message ID m-7 go through RunTask. The result's UUID comes from the kit's agent
// identity and Data from Run's times field.
TEST(TaskHandler, DecodesTheBodyAndAnswersWithTheRowsCodeTheAgentAndTheMessage) {
  testing::HandlerKit kit;
  auto handler = kit.Make<Greeter>();
  testing::TaskAnswer a = testing::RunTask(*handler, R"({"name":"ops","times":3})", "m-7");
  ASSERT_TRUE(handler->seen);
  EXPECT_EQ(handler->seen->name, "ops");
  EXPECT_EQ(a.result.Code, kCodeOK);
  EXPECT_EQ(a.result.Content, "hello ops");
  EXPECT_EQ(a.result.Type, SCRIPT);
  EXPECT_EQ(a.result.MsgId, "m-7");
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  EXPECT_EQ(a.result.Data, (types::Json{{"times", 3}}));

  // The start line comes first, at debug; the work's own lines carry the message ID.
  auto entries = kit.logs.Entries();
  // Needs the start line plus at least one line from the work; the second entry must carry the
  // messageId field with the record's ID.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "start handler event!");
  EXPECT_EQ(entries[0].level, log::Level::kDebug);
  ASSERT_NE(FieldOf(entries[1], "messageId"), nullptr);
  EXPECT_EQ(*FieldOf(entries[1], "messageId"), "m-7");
}

TEST(TaskHandler, ABadBodyRunsWithWhatDecodedOrIsAnsweredAsTheTypeSays) {
  struct Case {
    const char* name;
    const char* body;
    bool type_answers;
  };
  // Each case gets a fresh kit and handler, so seen and the captured log never carry over. A
  // string times, a lone brace and an array all fail decoding.
  for (const Case& c : {Case{"wrong kind, default", R"({"name":"ops","times":"3"})", false},
                        Case{"not JSON, default", "{", false},
                        Case{"wrong kind, answered", R"({"name":"ops","times":"3"})", true},
                        Case{"not an object, answered", "[1]", true}}) {
    SCOPED_TRACE(c.name);
    testing::HandlerKit kit;
    auto handler = kit.Make<Greeter>();
    if (c.type_answers) handler->bad_body_answer = Answer{20402, "bad body", nullptr};
    testing::TaskAnswer a = testing::RunTask(*handler, c.body);
    if (c.type_answers) {
      EXPECT_FALSE(handler->seen) << "the work ran on a body its type refuses";
      EXPECT_EQ(a.result.Code, 20402);
      EXPECT_EQ(a.result.Content, "bad body");
      EXPECT_EQ(a.result.Type, SCRIPT);
    } else {
      ASSERT_TRUE(handler->seen) << "the work did not run with what decoded";
      EXPECT_EQ(a.result.Type, SCRIPT);
      bool logged = false;
      // Any error-level entry counts; the message text is not pinned.
      for (const auto& e : kit.logs.Entries()) logged |= e.level == log::Level::kError;
      EXPECT_TRUE(logged) << "the decoding problem was not logged";
    }
  }
}

// Calls HandlerEventFunc directly to see the raw result instead of a decoded answer. A throw from
// Run must come back as a failed result whose text is the row type, " handler: ", then the
// exception message.
TEST(TaskHandler, AnExceptionFromTheWorkIsAnErrorNotAnAnswer) {
  testing::HandlerKit kit;
  auto handler = kit.Make<Greeter>();
  handler->throws = true;
  types::MessageExtend record;
  record.MsgKey = "m-1";
  record.Body = "{}";
  // Executor gets an empty first argument and the record; the returned task must carry a
  // HandlerEventFunc.
  types::ExecutorTask task = handler->Executor({}, record);
  ASSERT_TRUE(task.HandlerEventFunc);
  auto bytes = task.HandlerEventFunc(base::Context::Background(), record);
  ASSERT_FALSE(bytes.ok()) << "an exception was answered: " << *bytes;
  EXPECT_EQ(bytes.error().text(), "SCRIPT handler: out of memory");
}

// The hook cancels the context from inside Run, so every case ends with the stop already
// signalled. The empty body gives an empty name and a failing code, which turns into the
// kCutByStopText error unless the answer says it outlived the stop. A successful run is answered
// either way.
TEST(TaskHandler, AFailureDuringTheAgentsStopIsNotAnsweredUnlessTheWorkRanToItsEnd) {
  struct Case {
    const char* name;
    const char* body;  // an empty name fails the work
    bool outlives;
    bool answered;
  };
  for (const Case& c : {Case{"failed, maybe cut by the stop", R"({})", false, false},
                        Case{"failed, ran to its end", R"({})", true, true},
                        Case{"succeeded", R"({"name":"ops"})", false, true}}) {
    SCOPED_TRACE(c.name);
    testing::HandlerKit kit;
    auto handler = kit.Make<Greeter>();
    // stop is copied into the hook, while ctx is the context handed to HandlerEventFunc, so Run
    // cancels the very context it runs under.
    auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
    handler->during = [stop = stop] { stop(); };
    handler->outlives_stop = c.outlives;
    types::MessageExtend record;
    record.MsgKey = "m-1";
    record.Body = c.body;
    auto bytes = handler->Executor({}, record).HandlerEventFunc(ctx, record);
    if (c.answered) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      // Answered bytes must decode back into a result.
      ASSERT_TRUE(types::UnmarshalResult(*bytes).ok());
    } else {
      ASSERT_FALSE(bytes.ok()) << "a run cut by the stop was answered: " << *bytes;
      EXPECT_EQ(bytes.error().text(), kCutByStopText);
    }
  }
}

// Failure logs each error once and answers with the code attached to the error, or kCodeFailed
// when none is attached; the content is the error text.
TEST(Failure, LogsOnceAndTakesTheErrorsCodeOrTheGeneralOne) {
  testing::LogCapture logs;
  Answer coded = Failure(logs.logger(), base::Error("no such user").WithCode(20003));
  Answer plain = Failure(logs.logger(), base::Error("broken"));
  EXPECT_EQ(coded.code, 20003);
  EXPECT_EQ(coded.content, "no such user");
  EXPECT_EQ(plain.code, kCodeFailed);
  // Two calls give two entries; index 1 is the uncoded error, logged at error level.
  ASSERT_EQ(logs.Entries().size(), 2u);
  EXPECT_EQ(logs.Entries()[1].message, "broken");
  EXPECT_EQ(logs.Entries()[1].level, log::Level::kError);
}

}  // namespace
}  // namespace oska::event
