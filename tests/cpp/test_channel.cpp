#include "net/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using plovan::net::EitherReady;
using plovan::net::make_channel;
using plovan::net::Sender;
using plovan::net::wait_any;

TEST(Channel, DeliversInOrderThenReportsSendersGone) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_TRUE(tx.send(3));
  tx.reset();
  EXPECT_FALSE(rx.disconnected());
  tx2.reset();
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_TRUE(rx.disconnected());
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, AbsentItemIsAnItemNotTheEnd) {
  auto [tx, rx] = make_channel<std::optional<int>>();
  EXPECT_TRUE(tx.send(std::nullopt));
  auto item = rx.recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->has_value());
  EXPECT_FALSE(rx.disconnected());
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndWaitingItemsAreDropped) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto kept = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(kept));
  EXPECT_EQ(kept.use_count(), 2);
  rx.reset();
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_FALSE(tx.send(kept));
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(Channel, GoneCallbackRunsOnceTheReceiverGoesOrAtOnceWhenItHasGone) {
  auto [tx, rx] = make_channel<int>();
  int calls = 0;
  tx.on_gone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  rx.reset();
  EXPECT_EQ(calls, 1);
  rx.reset();  // an inert end: nothing more
  tx.on_gone([&] { calls += 10; });
  EXPECT_EQ(calls, 11);
}

TEST(Channel, MovedFromEndsAreInert) {
  auto [tx, rx] = make_channel<int>();
  auto tx_moved = std::move(tx);
  auto rx_moved = std::move(rx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(tx_moved.send(2));
  EXPECT_EQ(rx_moved.recv(), 2);
}

TEST(Channel, RecvForGivesUpWithoutEndingTheChannel) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_FALSE(rx.disconnected());
  tx.send(5);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), 5);
}

TEST(Channel, BoundedChannelPassesEverythingInOrder) {
  auto [tx, rx] = make_channel<int>(1);
  constexpr int kCount = 2000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BoundedSenderIsReleasedWhenReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  bool second = true;
  std::thread producer([&, tx = std::move(tx)]() mutable {
    tx.send(1);
    second = tx.send(2);  // waits for room, or fails once the receiver is gone
  });
  while (!rx.ready()) std::this_thread::yield();
  rx.reset();
  producer.join();
  EXPECT_FALSE(second);
}

TEST(Channel, ManySendersOneReceiverKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) tx.send({s, i});
    });
  }
  tx.reset();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

// How one of the two channels becomes ready before wait_any is asked.
enum class Readiness { Idle, Item, SendersGone };

struct WaitCase {
  Readiness first;
  Readiness second;
  std::size_t expected;
};

class WaitAnyReady : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitAnyReady, PicksTheReadyChannel) {
  auto [tx_a, rx_a] = make_channel<int>();
  auto [tx_b, rx_b] = make_channel<std::string>(1);
  auto prepare = [](Readiness r, auto& tx, auto item) {
    if (r == Readiness::Item) tx.send(item);
    if (r == Readiness::SendersGone) tx.reset();
  };
  prepare(GetParam().first, tx_a, 1);
  prepare(GetParam().second, tx_b, std::string("done"));
  EXPECT_EQ(wait_any(rx_a, rx_b), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Channel, WaitAnyReady,
                         testing::Values(WaitCase{Readiness::Item, Readiness::Idle, 0},
                                         WaitCase{Readiness::SendersGone, Readiness::Idle, 0},
                                         WaitCase{Readiness::Idle, Readiness::Item, 1},
                                         WaitCase{Readiness::Idle, Readiness::SendersGone, 1},
                                         WaitCase{Readiness::Item, Readiness::Item, 0},
                                         WaitCase{Readiness::SendersGone, Readiness::Item, 0}));

TEST(Channel, WaitAnyWakesForAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    auto [tx_a, rx_a] = make_channel<int>();
    auto [tx_b, rx_b] = make_channel<int>(1);
    const bool on_second = round % 2 == 1;
    // The other thread owns only the end it acts on; the untouched channel keeps its sender.
    std::thread other = on_second ? std::thread([tx = std::move(tx_b)]() mutable { tx.reset(); })
                                  : std::thread([round, tx = std::move(tx_a)]() mutable { tx.send(round); });
    EXPECT_EQ(wait_any(rx_a, rx_b), on_second ? 1u : 0u);
    other.join();
  }
}

TEST(Channel, BoundInBytesReportsFullAndCallsBackOnceAtHalf) {
  auto [tx, rx] = make_channel<int>(0, 100);
  int rooms = 0;
  tx.on_room([&] { ++rooms; });
  EXPECT_FALSE(tx.send_weighed(1, 40).full);
  EXPECT_FALSE(tx.send_weighed(2, 40).full);
  auto sent = tx.send_weighed(3, 40);  // never waits: the sender is told, and holds back itself
  EXPECT_TRUE(sent.sent);
  EXPECT_TRUE(sent.full);
  EXPECT_EQ(rx.recv(), 1);  // 80 left: above half the bound
  EXPECT_EQ(rooms, 0);
  EXPECT_EQ(rx.recv(), 2);  // 40 left
  EXPECT_EQ(rooms, 1);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rooms, 1);  // once per time the channel was full
  EXPECT_TRUE(tx.send(4));  // unweighed items never count
  EXPECT_FALSE(tx.send_weighed(5, 99).full);
}

TEST(Channel, BatchTakesWhatIsWaitingWithinItsLimits) {
  auto [tx, rx] = make_channel<int>(0, 1000);
  for (int i = 0; i < 10; ++i) tx.send_weighed(i, 10);
  std::vector<int> batch;
  EXPECT_TRUE(rx.recv_batch(batch, 4, 1000));
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3}));
  batch.clear();
  EXPECT_TRUE(rx.recv_batch(batch, 100, 25));  // bytes: 20 fit, a third would not
  EXPECT_EQ(batch, (std::vector<int>{4, 5}));
  batch.clear();
  EXPECT_TRUE(rx.recv_batch(batch, 100, 1));  // the first item is always taken
  EXPECT_EQ(batch, (std::vector<int>{6}));
  batch.clear();
  tx.reset();
  EXPECT_TRUE(rx.recv_batch(batch, 100, 1000));
  EXPECT_EQ(batch, (std::vector<int>{7, 8, 9}));
  EXPECT_FALSE(rx.recv_batch(batch, 100, 1000));  // every sender gone, nothing left
}

TEST(Channel, ReceiverGoneReleasesAHeldBackSender) {
  auto [tx, rx] = make_channel<int>(0, 10);
  std::atomic<int> rooms = 0;
  tx.on_room([&] { ++rooms; });
  EXPECT_TRUE(tx.send_weighed(1, 10).full);
  std::thread receiver([rx = std::move(rx)]() mutable { rx.reset(); });
  receiver.join();
  EXPECT_EQ(rooms, 1);
  EXPECT_FALSE(tx.send_weighed(2, 10).sent);
}

// Items sent with their wake deferred are there for a receiver that looks, and one wake() (or
// the sender leaving) wakes a waiting receiver for them all; waiting many times on one
// EitherReady sees every wake.
TEST(Channel, DeferredWakeWakesOnceForSeveralItems) {
  for (const bool by_reset : {false, true}) {
    auto [tx_a, rx_a] = make_channel<int>();
    auto [tx_b, rx_b] = make_channel<int>();
    auto tx_a2 = tx_a;  // keeps the channel open when the other sender leaves
    EitherReady<int, int> ready(rx_a, rx_b);
    for (int round = 0; round < 50; ++round) {
      Sender<int> tx = tx_a;
      std::thread other([&, tx = std::move(tx)]() mutable {
        tx.send_weighed(1, 0, Sender<int>::Wake::Later);
        tx.send_weighed(2, 0, Sender<int>::Wake::Later);
        if (by_reset) {
          tx.reset();
        } else {
          tx.wake();
        }
      });
      EXPECT_EQ(ready.wait(), 0u);
      other.join();
      std::vector<int> batch;
      while (batch.size() < 2 && rx_a.recv_batch(batch, 10, 100)) {
      }
      EXPECT_EQ(batch, (std::vector<int>{1, 2}));
    }
    tx_a.send_weighed(3, 0, Sender<int>::Wake::Later);
    EXPECT_TRUE(rx_a.ready());  // not woken, but there
    EXPECT_EQ(rx_a.recv(), 3);
  }
}

// A receiver that is not a waiting thread: the ready callback runs for each item and for the last
// sender leaving, try_recv never waits, and the callback goes with the receiver.
TEST(Channel, ReadyCallbackAndTryRecv) {
  auto [tx, rx] = make_channel<int>();
  int calls = 0;
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.disconnected());
  rx.on_ready([&] { ++calls; });
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  auto tx2 = tx;
  tx.reset();
  EXPECT_EQ(calls, 2);  // another sender is left
  tx2.reset();
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(rx.disconnected());

  auto [tx3, rx3] = make_channel<int>();
  rx3.on_ready([&] { ++calls; });
  rx3.reset();
  EXPECT_FALSE(tx3.send(4));
  EXPECT_EQ(calls, 3);
}

}  // namespace
