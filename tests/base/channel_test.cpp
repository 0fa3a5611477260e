/*
 * Tests a channel with blocking and non-blocking send and receive, close, context cancellation,
 * and a select over several send and receive cases. Each test builds its own channels. Where
 * blocking matters, it starts helper threads and joins them before checking results. Capacity 0 is
 * a hand-over that completes only when a sender meets a receiver; a larger capacity buffers values
 * in order. A Received value is ok, closed once a closed channel is drained, or done when its
 * context ended. Select returns the index of the case it ran or the context's error; TrySelect
 * returns nullopt when no case is ready.
 */
#include "base/channel.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace oska::base {
namespace {

using oska::testing::Eventually;

using namespace std::chrono_literals;

// The background context never ends, so a blocking call given it waits until a peer or Close
// releases it.
ContextPtr Bg() { return Context::Background(); }

TEST(ChannelTest, HandOverCompletesOnlyWithAReceiver) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 0u);

  // Nobody receives: a non-blocking send is refused and a blocking one runs into its deadline,
  // leaving nothing behind.
  Status refused = ch.TrySend(1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kChannelFullText);
  // The 30 ms deadline bounds the blocking Send, so this check ends with deadline exceeded instead
  // of hanging.
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 30ms);
  Status timed_out = ch.Send(ctx, 2);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), kDeadlineExceededText);
  // A capacity-0 channel stores nothing: neither failed send left a value for a later receive.
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_TRUE(ch.TryReceive().empty());

  // A blocked sender is released by the receiver, with the value.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Bg(), 3).ok()); });
  Received<int> got = ch.Receive(Bg());
  sender.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3);

  // A parked receiver makes TrySend succeed.
  std::thread receiver([&] {
    Received<int> r = ch.Receive(Bg());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4);
  });
  // TrySend succeeds only after the receiver thread has parked, so the check goes through
  // Eventually rather than being made once.
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(4).ok(); }));
  receiver.join();
}

TEST(ChannelTest, BufferedKeepsOrderAndReleasesBlockedSender) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1).ok());
  ASSERT_TRUE(ch.TrySend(2).ok());
  EXPECT_EQ(ch.Size(), 2u);
  Status full = ch.TrySend(9);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), kChannelFullText);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Bg(), 3).ok());
    sent = true;
  });
  // Taking 1 frees a slot, which lets the blocked Send of 3 finish; the buffer then holds 2 and 3
  // in that order.
  EXPECT_EQ(*ch.Receive(Bg()), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(*ch.TryReceive(), 2);
  EXPECT_EQ(*ch.TryReceive(), 3);
  EXPECT_TRUE(ch.TryReceive().empty());
}

TEST(ChannelTest, CloseDrainsThenReportsClosedAndRefusesSends) {
  Channel<std::string> ch(3);
  ASSERT_TRUE(ch.TrySend("a").ok());
  ASSERT_TRUE(ch.TrySend("b").ok());
  // Close reports true only for the call that closed the channel; the second call returns false.
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());

  // After Close, both the non-blocking and the blocking send fail with the closed text; the
  // blocking Send does not wait even with a context that never ends.
  for (const Status& s : {ch.TrySend("c"), ch.Send(Bg(), "d")}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), kChannelClosedText);
  }
  // Values buffered before Close still drain in order; receives report closed only once the buffer
  // is empty.
  EXPECT_EQ(*ch.Receive(Bg()), "a");
  EXPECT_EQ(*ch.TryReceive(), "b");
  EXPECT_TRUE(ch.Receive(Bg()).closed());
  EXPECT_TRUE(ch.TryReceive().closed());
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> recv_ch(0);
  Channel<int> send_ch(0);
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  // Three receivers and three senders park on unbuffered channels with no counterpart, so only
  // Close can release them; woken reaching 6 shows every one got the closed result.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (recv_ch.Receive(Bg()).closed()) ++woken;
    });
    threads.emplace_back([&] {
      Status s = send_ch.Send(Bg(), 1);
      if (!s.ok() && s.error().text() == kChannelClosedText) ++woken;
    });
  }
  recv_ch.Close();
  send_ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 6);
}

TEST(ChannelTest, ContextEndsBlockedReceiveAndSend) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Bg());
  std::thread canceller([&, c = cancel] {
    // Cancelling before or after the receiver parks must both end it.
    c();
  });
  Received<int> r = ch.Receive(ctx);
  canceller.join();
  // done() marks the ended context, which is distinct from closed(), and the error carries the
  // canceled text.
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.error().text(), kCanceledText);

  // An ended context wins over a ready channel: nothing is taken after cancellation.
  ASSERT_TRUE(ch.TrySend(5).ok());
  // ctx is already cancelled, so Receive reports done even though a value is waiting; Size 1
  // confirms the value stayed in place.
  EXPECT_TRUE(ch.Receive(ctx).done());
  EXPECT_EQ(ch.Size(), 1u);
  Status s = ch.Send(ctx, 6);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kCanceledText);
}

TEST(ChannelTest, MoveOnlyValues) {
  // unique_ptr cannot be copied, so Send and Receive must move the value through the channel.
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(Bg(), std::make_unique<int>(7)).ok());
  Received<std::unique_ptr<int>> r = ch.Receive(Bg());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value(), 7);
}

TEST(SelectTest, ChoosesAtRandomAmongReadyCases) {
  Channel<int> a(1);
  Channel<int> b(1);
  int counts[2] = {0, 0};
  // Both channels are refilled each round so that both cases are ready. a holds 1 and b holds 2,
  // so got equals the returned index plus one.
  for (int i = 0; i < 200; ++i) {
    if (a.Size() == 0) {
      ASSERT_TRUE(a.TrySend(1).ok());
    }
    if (b.Size() == 0) {
      ASSERT_TRUE(b.TrySend(2).ok());
    }
    int got = 0;
    auto index = TrySelect(RecvCase(a, [&](std::optional<int> v) { got = *v; }),
                           RecvCase(b, [&](std::optional<int> v) { got = *v; }));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(got, static_cast<int>(*index) + 1);
    ++counts[*index];
  }
  // Each side has probability 2^-200 of never being picked by a fair choice.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST(SelectTest, DefaultWhenNothingReady) {
  Channel<int> a(0);
  Channel<int> b(1);
  ASSERT_TRUE(b.TrySend(1).ok());
  bool ran = false;
  // a has no waiting sender and b is full at capacity 1, so neither case can proceed; no callback
  // runs and b keeps its value.
  EXPECT_EQ(TrySelect(RecvCase(a, [&](std::optional<int>) { ran = true; }),
                      SendCase(b, 2, [&](Status) { ran = true; })),
            std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_EQ(b.Size(), 1u);
}

TEST(SelectTest, BlockingSelectWakesOnSendCloseAndContext) {
  Channel<int> a(0);
  Channel<std::string> b(0);

  {  // a value on the second channel
    std::thread sender([&] { EXPECT_TRUE(b.Send(Bg(), "x").ok()); });
    std::string got;
    auto index =
        Select(Bg(), RecvCase(a, [](std::optional<int>) {}),
               RecvCase(b, [&](std::optional<std::string> v) { got = v.value_or("closed"); }));
    sender.join();
    ASSERT_TRUE(index.ok());
    // Index 1 is the position of the b case in the argument list.
    EXPECT_EQ(*index, 1u);
    EXPECT_EQ(got, "x");
  }
  {  // a send case taken by a receiver on another thread
    std::thread receiver([&] { EXPECT_EQ(*a.Receive(Bg()), 42); });
    // sent starts as an error, so an ok result afterwards proves the send callback ran with a
    // success status.
    Status sent = Error("not run");
    auto index = Select(Bg(), SendCase(a, 42, [&](Status s) { sent = s; }),
                        RecvCase(b, [](std::optional<std::string>) {}));
    receiver.join();
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, 0u);
    EXPECT_TRUE(sent.ok());
  }
  {  // the context
    auto [ctx, cancel] = Context::WithTimeout(Bg(), 20ms);
    auto index = Select(ctx, RecvCase(a, [](std::optional<int>) { ADD_FAILURE(); }),
                        RecvCase(b, [](std::optional<std::string>) { ADD_FAILURE(); }));
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().text(), kDeadlineExceededText);
    // The parked entries were taken off: a later hand-over is not swallowed by a dead select.
    EXPECT_FALSE(a.TrySend(1).ok());
  }
  {  // closing a channel
    std::thread closer([&] { b.Close(); });
    bool closed = false;
    auto index = Select(Bg(), RecvCase(a, [](std::optional<int>) {}),
                        RecvCase(b, [&](std::optional<std::string> v) { closed = !v; }));
    closer.join();
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, 1u);
    EXPECT_TRUE(closed);
  }
}

// Many producers and selecting consumers over a hand-over and a buffered channel: every value
// arrives exactly once.
TEST(SelectTest, NoValueLostOrDuplicatedUnderContention) {
  // Each producer sends values p*2000+i, giving 0 to 7999 with no repeats. Even i use a blocking
  // Send to a for odd p and b for even p; odd i use Select over sends to both channels.
  constexpr int kPerProducer = 2000;
  Channel<int> a(0);
  Channel<int> b(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        if (i % 2 == 0) {
          EXPECT_TRUE((p % 2 ? a : b).Send(Bg(), v).ok());
        } else {
          Status s = Error("unset");
          ASSERT_TRUE(Select(Bg(), SendCase(a, v, [&](Status r) { s = r; }),
                             SendCase(b, v, [&](Status r) { s = r; }))
                          .ok());
          EXPECT_TRUE(s.ok());
        }
      }
    });
  }
  Mutex mu;
  std::multiset<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      bool a_closed = false;
      bool b_closed = false;
      while (!a_closed || !b_closed) {
        // on(flag) builds a callback bound to one channel's closed flag; received values go into
        // the shared multiset under mu.
        auto on = [&](bool& closed) {
          return [&](std::optional<int> v) {
            if (!v) {
              closed = true;
              return;
            }
            MutexLock lock(mu);
            seen.insert(*v);
          };
        };
        ASSERT_TRUE(Select(Bg(), RecvCase(a, on(a_closed)), RecvCase(b, on(b_closed))).ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  // Both channels are closed only after every producer has joined, so no send is refused;
  // consumers still drain b's buffer before they see it closed.
  a.Close();
  b.Close();
  for (auto& t : consumers) t.join();
  MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 4u * kPerProducer);
  int expected = 0;
  // The multiset keeps duplicates, so a size of 8000 plus the in-order walk from 0 shows each
  // value arrived exactly once.
  for (int v : seen) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace oska::base
