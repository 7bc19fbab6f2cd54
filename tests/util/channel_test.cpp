/*
 * Checks a queue that hands values from sending to receiving threads. Values arrive in the order
 * sent, close() refuses new ones but lets queued ones drain, and after that every way of receiving
 * reports the end. The single-threaded tests fix these rules first; the threaded ones then check
 * that blocked receivers wake up and that no value is lost or doubled.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quilnex::util {
namespace {

using namespace std::chrono_literals;

// Long enough that a test relying on it to expire would visibly hang.
constexpr auto kForever = 1h;

// unique_ptr can't be copied, so this compiles only if values are moved all the way through the
// three ways of receiving.
TEST(Channel, DeliversInSendOrderAndMovesValues) {
  Channel<std::unique_ptr<int>> ch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.send(std::make_unique<int>(i)));
  auto first = ch.recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 0);
  auto second = ch.recv_for(kForever);  // a value is already there: no waiting
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second.value(), 1);
  auto third = ch.try_recv();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third.value(), 2);
}

TEST(Channel, EmptyChannelTimesOutAtOnceWithoutWaiting) {
  Channel<int> ch;
  // A zero or negative wait on an open, empty channel is a timeout, the same answer try_recv
  // gives, and not Closed.
  for (auto timeout : {std::chrono::steady_clock::duration::zero(),
                       std::chrono::steady_clock::duration(-1s)}) {
    auto r = ch.recv_for(timeout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RecvError::Timeout);
  }
  auto r = ch.try_recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RecvError::Timeout);
}

TEST(Channel, CloseKeepsQueuedValuesAndRefusesNewOnes) {
  Channel<int> ch;
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send(3));

  EXPECT_EQ(ch.recv(), 1);
  auto two = ch.recv_for(kForever);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value(), 2);
  // Drained: every way of receiving reports the end, none waits.
  EXPECT_EQ(ch.recv(), std::nullopt);
  auto r = ch.recv_for(kForever);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RecvError::Closed);
  auto t = ch.try_recv();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), RecvError::Closed);
}

// Unlike close(), clear() leaves the channel open: the next send is accepted and its value is the
// first to arrive.
TEST(Channel, ClearDropsQueuedValues) {
  Channel<int> ch;
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.clear();
  EXPECT_EQ(ch.try_recv().ok(), false);
  ASSERT_TRUE(ch.send(3));
  EXPECT_EQ(ch.recv(), 3);
}

TEST(Channel, CloseWakesEveryBlockedReceiver) {
  Channel<int> ch;
  // Both results start with values the test must not end with, so a receiver that returned without
  // seeing the close would be noticed.
  std::optional<int> from_recv = 0;
  RecvError from_recv_for = RecvError::Timeout;
  std::thread a([&] { from_recv = ch.recv(); });
  std::thread b([&] {
    auto r = ch.recv_for(kForever);
    if (!r.ok()) from_recv_for = r.error();
  });
  ch.close();  // whether or not they are already waiting, both must return
  // The results are plain variables written by the threads; joining first is what makes reading
  // them below well defined.
  a.join();
  b.join();
  EXPECT_EQ(from_recv, std::nullopt);
  EXPECT_EQ(from_recv_for, RecvError::Closed);
}

// The send may come before or after the receiver starts to wait; either way the value must arrive.
TEST(Channel, BlockedReceiverGetsALaterValue) {
  Channel<int> ch;
  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  ASSERT_TRUE(ch.send(42));
  receiver.join();
  EXPECT_EQ(got, 42);
}

TEST(Channel, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  Channel<int> ch;

  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer appends to its own vector, and the outer one never grows, so no lock is
    // needed. c is captured by value because the loop goes on changing it. The thread ends when
    // recv() returns nothing, which takes a closed and drained channel.
    consumers.emplace_back([&, c] {
      while (auto v = ch.recv()) received[c].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The value encodes its sender: producer 2 sends 10007 as its item 7, and 10007 / 5000 gives
      // 2 again below.
      for (int i = 0; i < kPerProducer; ++i) ch.send(p * kPerProducer + i);
    });
  }
  // Producers must be finished before the close, since a send after it is refused and its value
  // would be missing from the count.
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : consumers) t.join();

  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const auto& values : received) {
    // Each producer's values reach any one consumer in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : values) {
      // The range is checked before the value is used as an index into count and last.
      ASSERT_GE(v, 0);
      ASSERT_LT(v, kProducers * kPerProducer);
      ++count[v];
      const int p = v / kPerProducer;
      EXPECT_GT(v, last[p]);
      last[p] = v;
    }
  }
  // A count of 0 means a lost value, 2 or more a value delivered twice; the total is 4 * 5000 =
  // 20000.
  for (int v = 0; v < kProducers * kPerProducer; ++v) ASSERT_EQ(count[v], 1) << "value " << v;
}

}  // namespace
}  // namespace quilnex::util
