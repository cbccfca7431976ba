// What the runtime tells a router about its connection, and what its quit notice does.
#include "stream/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plovan::stream {
namespace {

using namespace std::chrono_literals;

TEST(RouterConnection, OneClaimOpenedThenEndedOnceWithLossesByKind) {
  Router router;
  EXPECT_TRUE(router.claim());
  EXPECT_FALSE(router.claim());  // a router serves one connection
  EXPECT_FALSE(router.wait_opened(1ms));
  // Losses recorded before the opening are still counted.
  router.lost(PLOVAN_LOST_FRAME_ERROR, 2);
  router.lost(PLOVAN_LOST_BAD_STORE, 1);
  router.lost(PLOVAN_LOST_KINDS, 5);  // an unknown kind is not counted
  router.opened();
  // Once opened, even a zero timeout returns true.
  EXPECT_TRUE(router.wait_opened(0ms));
  router.ended(PLOVAN_END_HUB, "the hub ended the TCP stream without a Close frame");
  router.ended(PLOVAN_END_INTERNAL, "later");  // only the first end counts
  // state() is read once, after both ends, so it must show the first end's kind and reason.
  const ConnectionState s = router.state();
  EXPECT_TRUE(s.opened && s.ended);
  EXPECT_EQ(end_kind_name(s.end_kind), "hub");
  EXPECT_EQ(s.end_reason, "the hub ended the TCP stream without a Close frame");
  EXPECT_EQ(s.losses[PLOVAN_LOST_FRAME_ERROR], 2u);
  EXPECT_EQ(s.losses[PLOVAN_LOST_BAD_STORE], 1u);
  // Kinds that were never reported read as zero.
  EXPECT_EQ(s.losses[PLOVAN_LOST_UNDECODABLE], 0u);
}

TEST(RouterConnection, TheSizesOfDescriptionsComeBackInOrderOneEach) {
  RouterSettings settings;
  settings.limits.max_module_bytes = 1234;
  Router router(settings);
  EXPECT_EQ(router.settings().limits.max_module_bytes, 1234u);
  // Nothing has been described yet, so the queue is empty.
  EXPECT_EQ(router.take_described(), std::nullopt);
  router.described(10);
  router.described(60000);
  // Sizes come back first in, first out, one per described() call, including one added between
  // takes.
  EXPECT_EQ(router.take_described(), 10u);
  router.described(7);
  EXPECT_EQ(router.take_described(), 60000u);
  EXPECT_EQ(router.take_described(), 7u);
  EXPECT_EQ(router.take_described(), std::nullopt);
}

TEST(RouterConnection, AnEndWakesAWaiterForTheOpening) {
  Router router;
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    router.ended(PLOVAN_END_HANDSHAKE, "refused");
  });
  // wait_opened returns true when the connection ends as well as when it opens, so callers must
  // look at state().opened.
  EXPECT_TRUE(router.wait_opened(10s));
  ender.join();
  EXPECT_FALSE(router.state().opened);
}

TEST(RouterConnection, KindNames) {
  EXPECT_EQ(end_kind_name(PLOVAN_END_CLOSED), "closed");
  EXPECT_EQ(end_kind_name(PLOVAN_END_UNKNOWN_MODULE), "unknown_module");
  // An end kind outside the known values is named "internal".
  EXPECT_EQ(end_kind_name(99), "internal");
  EXPECT_EQ(loss_kind_name(PLOVAN_LOST_FRAME_TOO_LARGE), "frame_too_large");
  EXPECT_EQ(loss_kind_name(PLOVAN_LOST_MODULE_LIMIT), "module_limit");
}

TEST(RouterConnection, TheQuitNoticeLeavesKeptBuffersOpen) {
  // Each setting gets its own router and buffers.
  for (const bool keep : {false, true}) {
    RouterSettings settings;
    settings.keep_buffers = keep;
    Router router(settings);
    auto a = std::make_shared<SampleBuffer>(10);
    router.add("a", a);
    router.quit();
    EXPECT_TRUE(router.closed());
    EXPECT_EQ(a->closed(), !keep);
    auto late = std::make_shared<SampleBuffer>(10);
    router.add("late", late);
    // A buffer added after quit() is closed at once unless buffers are kept.
    EXPECT_EQ(late->closed(), !keep);
    router.close();  // an explicit close closes them all
    EXPECT_TRUE(a->closed() && late->closed());
  }
}

}  // namespace
}  // namespace plovan::stream
