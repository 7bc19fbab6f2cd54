/*
 * Checks how the action channel passes hotkey actions from sending threads to a receiver: the
 * order within each sender, the limit on waiting actions, and the end after a close. In the
 * threaded tests one receiver thread fills a vector that the test thread reads only after the
 * join, so the vector needs no lock. The capacity test sends and receives on one thread, which
 * makes the number of waiting actions exact.
 */
#include "hotkey/action_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using A = HotkeyAction;

TEST(ActionChannel, TwoSendersKeepTheirOrderAndAWaitingReceiverTakesAll) {
  ActionChannel ch;
  // The hook sends 0..3 over and over, the poller 4..7; each one's actions stay in order.
  constexpr int kEach = 400;
  std::vector<A> got;
  std::thread receiver([&] {
    while (got.size() < 2 * kEach) {
      // The wait is bounded so that a lost action ends the loop and fails the size check instead
      // of hanging the join.
      auto a = ch.recv_for(20s);
      if (!a) break;
      got.push_back(*a);
    }
  });
  auto sender = [&](int first, bool deferring) {
    return std::thread([&ch, first, deferring] {
      if (deferring) util::defer_wakes_on_this_thread();
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(ch.send(static_cast<A>(first + i % 4)));
        if (deferring) util::run_deferred_wakes();
      }
      // The channel may end once the test has its actions: nothing handed over is left.
      if (deferring) util::finish_deferred_wakes();
    });
  };
  std::thread hook = sender(0, true), poller = sender(4, false);
  hook.join();
  poller.join();
  receiver.join();
  ASSERT_EQ(got.size(), 2u * kEach);
  int hook_next = 0, poller_next = 4;
  for (A a : got) {
    const int v = static_cast<int>(a);
    int& next = v < 4 ? hook_next : poller_next;
    ASSERT_EQ(v, next);
    // Each range wraps on its own: 3 goes to (3 + 1) % 4 = 0, 4 goes to 4 + 1 % 4 = 5, and 7 goes
    // to 4 + 4 % 4 = 4.
    next = v < 4 ? (v + 1) % 4 : 4 + (v - 3) % 4;
  }
}

TEST(ActionChannel, AFullChannelDropsAndLogsInsteadOfWaiting) {
  quilnex::testing::LogCapture logs;
  ActionChannel ch;
  for (std::size_t i = 0; i < ActionChannel::kCapacity; ++i) {
    ASSERT_TRUE(ch.send(i % 2 == 0 ? A::StartRecording : A::StopRecording)) << i;
  }
  EXPECT_FALSE(ch.send(A::EscapeCancel));
  EXPECT_NE(logs.text().find("WARN quilnex_lib::hotkey] Hotkey action EscapeCancel dropped: 1024 actions are "
                             "waiting for the dispatcher"),
            std::string::npos)
      << logs.text();
  for (std::size_t i = 0; i < ActionChannel::kCapacity; ++i) {
    auto a = ch.try_recv();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(*a, i % 2 == 0 ? A::StartRecording : A::StopRecording);
  }
  EXPECT_EQ(ch.try_recv().error(), util::RecvError::Timeout);
  // Room again once the receiver has taken them.
  EXPECT_TRUE(ch.send(A::CancelRecording));
  EXPECT_EQ(*ch.try_recv(), A::CancelRecording);
}

TEST(ActionChannel, CloseEndsAWaitingReceiverAfterWhatWasSent) {
  ActionChannel ch;
  ASSERT_TRUE(ch.send(A::StartRecording));
  std::vector<A> got;
  bool ended = false;
  std::thread receiver([&] {
    while (auto a = ch.recv()) got.push_back(*a);
    ended = true;
  });
  ch.close();
  receiver.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, std::vector{A::StartRecording});
  EXPECT_FALSE(ch.send(A::StopRecording));
  // A closed and emptied channel must answer at once; waiting out the hour would stall the run.
  EXPECT_EQ(ch.recv_for(1h).error(), util::RecvError::Closed);
}

}  // namespace
}  // namespace quilnex::hotkey
