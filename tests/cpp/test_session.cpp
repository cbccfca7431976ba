#include "net/session.hpp"
#include "net/shared_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <functional>
#include <thread>

#include "loopback_peer.hpp"

namespace {

using namespace plovan::net;
using plovan::test::Bytes;
using plovan::test::bytes_of;
using plovan::test::LoopbackPeer;

SessionOutcome not_run() {
  SessionOutcome outcome;
  outcome.ok = false;
  outcome.error = "not run";
  return outcome;
}

// A stand-in for the hub protocol: records are texts, updates are binary payloads starting with
// 'U', answers are texts in braces.
struct FakePolicy {
  struct Record {
    std::string body;
    bool leave = false;
  };
  using Update = std::string;
  struct Answer {
    std::string json;
  };
  static bool is_leave(const Record& r) { return r.leave; }
  static std::optional<std::vector<std::uint8_t>> encode(const Record& r) {
    if (r.body == "unencodable") return std::nullopt;
    return bytes_of(r.body);
  }
  static std::optional<Update> decode_update(std::span<const std::uint8_t> b) {
    if (b.empty() || b[0] != 'U') return std::nullopt;
    return std::string(b.begin(), b.end());
  }
  static std::optional<Answer> decode_answer(std::string_view t) {
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
    return Answer{std::string(t)};
  }
};
static_assert(SessionPolicy<FakePolicy>);

using Message = WsMessageOf<FakePolicy>;
using Response = WsResponseOf<FakePolicy>;

Message text(std::string t) { return Message{Message::Text{std::move(t)}}; }
Message record(std::string body) { return Message{Message::Binary{{std::move(body), false}}}; }
Message leave() { return Message{Message::Binary{{"leave", true}}}; }

Bytes frame(Opcode op, std::string_view payload, bool fin = true) { return encode_frame(op, fin, bytes_of(payload)); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// run_websocket on its own thread, with both channel ends the tests drive.
class Session {
 public:
  explicit Session(std::string url, LinkOptions options = {}) {
    auto [out_tx, out_rx] = make_channel<std::optional<Message>>();
    auto [in_tx, in_rx] = make_channel<std::optional<Response>>();
    out_ = std::move(out_tx);
    in_ = std::move(in_rx);
    thread_ = std::thread([this, url, options, out_rx = std::move(out_rx), in_tx = std::move(in_tx)]() mutable {
      outcome_ = run_websocket<FakePolicy>(url, std::move(out_rx), std::move(in_tx), options);
    });
  }
  ~Session() {
    out_.reset();  // a session still open closes
    if (thread_.joinable()) thread_.join();
  }

  bool send(Message m) { return out_.send(std::optional<Message>(std::move(m))); }
  // True when next() would not wait.
  bool ready() const { return in_.ready(); }
  bool send_absent() { return out_.send(std::nullopt); }
  void drop_sender() { out_.reset(); }

  // The next incoming item: "Text:..", "Binary:..", "End" for the absent item, "Closed" when the
  // session dropped its sender, "Stuck" when nothing came for a long while (a failing test).
  std::string next() {
    auto item = in_.recv_for(std::chrono::seconds(10));
    if (!item) return in_.disconnected() ? "Closed" : "Stuck";
    if (!*item) return "End";
    if (auto* t = std::get_if<Response::Text>(&(*item)->value)) return "Text:" + t->answer.json;
    return "Binary:" + std::get<Response::Binary>((*item)->value).update;
  }

  // Waits for run_websocket to return.
  SessionOutcome finish() {
    thread_.join();
    return outcome_;
  }

 private:
  Sender<std::optional<Message>> out_;
  Receiver<std::optional<Response>> in_;
  std::thread thread_;
  SessionOutcome outcome_ = not_run();
};

TEST(Session, SendsAMinimalUpgradeRequestAndDeliversFrames) {
  LoopbackPeer peer;
  Session s(peer.url());
  const std::string request = peer.handshake();
  const std::string key = LoopbackPeer::header(request, "Sec-WebSocket-Key");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(request, "GET /hub HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                         "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  peer.send(frame(Opcode::Text, "{\"id\":1}") + frame(Opcode::Binary, "Upd"));
  EXPECT_EQ(s.next(), "Text:{\"id\":1}");
  EXPECT_EQ(s.next(), "Binary:Upd");
  peer.close();
  EXPECT_EQ(s.next(), "End");
  EXPECT_EQ(s.next(), "Closed");
  EXPECT_TRUE(s.finish().ok);
}

TEST(Session, FramesSentRightAfterTheUpgradeResponseAreKept) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake(frame(Opcode::Binary, "Uearly") + frame(Opcode::Text, "{}"));
  EXPECT_EQ(s.next(), "Binary:Uearly");
  EXPECT_EQ(s.next(), "Text:{}");
}

// One way for the hub's side of the handshake to go wrong.
struct RefusalCase {
  const char* name;
  std::function<void(LoopbackPeer&)> hub;
  const char* reason;  // how the outcome's handshake_failure begins
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SessionRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(SessionRefused, EndsQuietlyWithoutAnyItemAndDropsQueuedRequests) {
  LoopbackPeer peer;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    LinkOptions options;
    options.limits.handshake = std::chrono::milliseconds(200);
    Session s(peer.url(), options);
    EXPECT_TRUE(s.send(record("queued")));
    GetParam().hub(peer);
    EXPECT_EQ(s.next(), "Closed");
    const SessionOutcome outcome = s.finish();
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.handshake_failure.starts_with(GetParam().reason)) << outcome.handshake_failure;
    EXPECT_FALSE(s.send(record("late")));  // the outgoing receiver went with the session
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

std::string reply_with(LoopbackPeer& p, const std::function<std::string(const std::string&)>& make) {
  p.accept();
  const std::string request = p.read_request();
  p.send(make(request));
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionRefused,
    testing::Values(
        // Closed at once: sending the request or reading the answer fails, whichever comes first.
        RefusalCase{"ClosedAtOnce", [](LoopbackPeer& p) { p.accept(), p.close(); }, ""},
        RefusalCase{"ClosedAfterRequest", [](LoopbackPeer& p) { p.accept(), p.read_request(), p.close(); }, "no valid HTTP answer to the upgrade request: "},
        RefusalCase{"ResetAfterRequest", [](LoopbackPeer& p) { p.accept(), p.read_request(), p.close(true); }, "no valid HTTP answer to the upgrade request: "},
        RefusalCase{"HalfAResponse",
                    [](LoopbackPeer& p) {
                      reply_with(p, [](auto&) { return "HTTP/1.1 101 Switching Protocols\r\nUpgr"; });
                      p.close();
                    }, "no valid HTTP answer to the upgrade request: "},
        RefusalCase{"WrongAcceptKey",
                    [](LoopbackPeer& p) {
                      reply_with(p, [](auto& r) { return LoopbackPeer::switching(r, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); });
                    }, "the upgrade answer is not a valid WebSocket handshake"},
        RefusalCase{"NotSwitching",
                    [](LoopbackPeer& p) {
                      reply_with(p, [](auto&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"; });
                    }, "the upgrade was refused: HTTP 200 OK"},
        RefusalCase{"NoUpgradeHeader",
                    [](LoopbackPeer& p) {
                      reply_with(p, [](auto& r) {
                        std::string s = LoopbackPeer::switching(r);
                        return s.erase(s.find("Upgrade: websocket\r\n"), 20);
                      });
                    }, "the upgrade answer is not a valid WebSocket handshake"},
        RefusalCase{"NotHttp", [](LoopbackPeer& p) { reply_with(p, [](auto&) { return "SSH-2.0-hello\r\n\r\n"; }); }, "no valid HTTP answer to the upgrade request: "},
        RefusalCase{"SilentHub", [](LoopbackPeer& p) { p.accept(), p.read_request(); }, "no WebSocket handshake within 200 ms"},
        RefusalCase{"NeverAccepted", [](LoopbackPeer&) {}, "no WebSocket handshake within 200 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

class SessionUnreachable : public testing::TestWithParam<const char*> {};

TEST_P(SessionUnreachable, EndsWithoutAnyItem) {
  LinkOptions options;
  options.limits.handshake = std::chrono::milliseconds(500);  // a name lookup may go unanswered
  Session s(GetParam(), options);
  EXPECT_EQ(s.next(), "Closed");
  const SessionOutcome outcome = s.finish();
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.handshake_failure.empty());
}

// A port nobody listens on: bind one, then let it go.
std::string closed_port_url() {
  int port;
  {
    LoopbackPeer gone;
    port = gone.port();
  }
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

INSTANTIATE_TEST_SUITE_P(Session, SessionUnreachable,
                         testing::Values("wss://127.0.0.1:1/", "https://127.0.0.1:1/", "not a url", "ws://",
                                         "ws://no-such-host.invalid/"));

TEST(Session, ConnectionRefusedEndsWithoutAnyItem) {
  Session s(closed_port_url());
  EXPECT_EQ(s.next(), "Closed");
  const SessionOutcome outcome = s.finish();
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.handshake_failure.starts_with("could not connect to 127.0.0.1:")) << outcome.handshake_failure;
  EXPECT_NE(outcome.handshake_failure.find("refused"), std::string::npos) << outcome.handshake_failure;
}

TEST(Session, OpenedIsCalledOnceTheHandshakeSucceeded) {
  LoopbackPeer peer;
  std::atomic<int> opened{0};
  LinkOptions options;
  options.opened = [&opened] { ++opened; };
  Session s(peer.url(), options);
  peer.handshake(frame(Opcode::Binary, "Ufirst"));
  EXPECT_EQ(s.next(), "Binary:Ufirst");
  EXPECT_EQ(opened.load(), 1);
  peer.close();
  EXPECT_EQ(s.next(), "End");
  EXPECT_TRUE(s.finish().handshake_failure.empty());
}

// A guest that runs the session's loop whenever it has nothing to take (as the response thread
// does): frames reach the incoming channel in order whichever thread reads them, requests still
// go out, and the session ends as usual, lending the loop no more. How long the guest keeps the
// loop once a frame came:
enum class Keep {
  No,      // it gives the loop back at once
  AWhile,  // it keeps the loop a while (as the response thread does while it hands data to a native sink)
  Across,  // it goes on running the loop it kept, and gives it back only now and then (the response
           // thread with a native sink, as long as only data comes)
};

void guest_runs_the_loop(Keep keep) {
  LoopbackPeer peer;
  auto shared = std::make_shared<SharedLoop>();
  LinkOptions options;
  options.shared = shared;
  Session s(peer.url(), options);
  std::atomic<bool> stop{false};
  std::atomic<int> lent{0};
  std::thread guest([&] {
    int kept = 0;
    while (!stop) {
      const auto got = shared->run_until([&] { return s.ready() || stop; });
      if (got != SharedLoop::Lent::No) ++lent;
      if (got == SharedLoop::Lent::Kept) {
        if (keep != Keep::No) std::this_thread::sleep_for(std::chrono::microseconds(50));  // nothing reads meanwhile
        if (keep != Keep::Across || ++kept % 7 == 0 || stop) {
          shared->give_back();
        } else {
          continue;  // runs the loop it holds again
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  peer.handshake();
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    peer.send(frame(Opcode::Binary, "U" + n));
    EXPECT_EQ(s.next(), "Binary:U" + n);
    if (i % 10 == 0) {
      s.send(record("r" + n));
      EXPECT_EQ(peer.read_frame(), "Binary:r" + n);
    }
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the guest takes the loop
  }
  peer.close();
  EXPECT_EQ(s.next(), "End");
  EXPECT_TRUE(s.finish().ok);
  stop = true;
  shared->interrupt();
  guest.join();
  EXPECT_GT(lent.load(), 0);
  EXPECT_EQ(shared->run_until([] { return false; }), SharedLoop::Lent::No);  // the loop is gone
}

class GuestKeeping : public ::testing::TestWithParam<Keep> {};

TEST_P(GuestKeeping, ChangesNothingSeen) { guest_runs_the_loop(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Session, GuestKeeping, ::testing::Values(Keep::No, Keep::AWhile, Keep::Across),
                         [](const auto& info) {
                           switch (info.param) {
                             case Keep::No: return std::string("GivesItBackAtOnce");
                             case Keep::AWhile: return std::string("KeepsItAWhile");
                             case Keep::Across: return std::string("RunsItAgainWhileKept");
                           }
                           return std::string("Unknown");
                         });

// A session whose loop may be lent, open, its first frame read.
struct LentSession {
  static LinkOptions lending(const std::shared_ptr<SharedLoop>& shared) {
    LinkOptions options;
    options.shared = shared;
    return options;
  }
  LentSession() {
    peer.handshake(frame(Opcode::Binary, "U0"));
    EXPECT_EQ(s.next(), "Binary:U0");
  }
  // The hub closes; the session ends cleanly (the loop given back first).
  void hub_closes() {
    peer.close();
    EXPECT_EQ(s.next(), "End");
    EXPECT_TRUE(s.finish().ok);
  }
  LoopbackPeer peer;
  std::shared_ptr<SharedLoop> shared = std::make_shared<SharedLoop>();
  Session s{peer.url(), lending(shared)};
};

// The guest is a role: a loop kept by one thread is run on by another that the first handed it to
// (as the response thread lends it to a reader), and a run with a deadline stops there, the loop
// still kept, having waited for the socket no longer.
TEST(Session, AKeptLoopPassesToAnotherThreadAndARunEndsAtItsDeadline) {
  LentSession lent;
  auto& [peer, shared, s] = lent;
  std::mutex role;  // the hand-over between the two threads
  ASSERT_EQ(shared->run_until([] { return true; }), SharedLoop::Lent::Kept);
  std::thread other([&] {
    std::lock_guard lock(role);
    const auto start = std::chrono::steady_clock::now();
    const auto quiet = shared->run_until([&] { return s.ready(); }, start + std::chrono::milliseconds(30));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(quiet, SharedLoop::Lent::Kept);
    EXPECT_FALSE(s.ready());
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::seconds(2));
    peer.send(frame(Opcode::Binary, "U1"));
    EXPECT_EQ(shared->run_until([&] { return s.ready(); }, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
              SharedLoop::Lent::Kept);
    EXPECT_TRUE(s.ready());  // read on this thread, the loop still kept
  });
  other.join();
  std::lock_guard lock(role);
  EXPECT_EQ(s.next(), "Binary:U1");
  peer.send(frame(Opcode::Binary, "U2"));
  EXPECT_EQ(shared->run_until([&] { return s.ready(); }), SharedLoop::Lent::Kept);  // back on this thread
  shared->give_back();
  EXPECT_EQ(s.next(), "Binary:U2");
  lent.hub_closes();
}

// Work posted to a loop the guest keeps without running it (a request to send) is made known to
// the keeper, so that it runs the loop or gives it back; posted while the session thread or the
// guest runs the loop, the work is simply run.
TEST(Session, WorkPostedToAKeptLoopIsMadeKnownToItsKeeper) {
  LentSession lent;
  auto& [peer, shared, s] = lent;
  std::atomic<int> told{0};
  shared->on_kept_work([&told] { ++told; });
  s.send(record("r0"));  // the session thread runs the loop: sent, nobody told
  EXPECT_EQ(peer.read_frame(), "Binary:r0");
  ASSERT_EQ(shared->run_until([] { return true; }), SharedLoop::Lent::Kept);
  EXPECT_EQ(told, 0);
  s.send(record("r1"));  // kept, not run: the keeper hears of it
  EXPECT_EQ(told, 1);
  EXPECT_EQ(shared->run_until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            SharedLoop::Lent::Kept);  // the keeper runs it a while
  EXPECT_EQ(peer.read_frame(), "Binary:r1");  // written once the keeper ran the loop
  shared->give_back();
  shared->on_kept_work(nullptr);
  ASSERT_EQ(shared->run_until([] { return true; }), SharedLoop::Lent::Kept);
  s.send(record("r2"));  // nobody to tell any more
  EXPECT_EQ(told, 1);
  shared->give_back();
  EXPECT_EQ(peer.read_frame(), "Binary:r2");
  lent.hub_closes();
}

// A run whose deadline has already passed runs what is ready (the frame waiting in the socket is
// read), and waits for nothing more.
TEST(Session, ARunPastItsDeadlineRunsWhatIsReady) {
  LentSession lent;
  auto& [peer, shared, s] = lent;
  ASSERT_EQ(shared->run_until([] { return true; }), SharedLoop::Lent::Kept);
  peer.send(frame(Opcode::Binary, "U1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in the socket by now
  EXPECT_FALSE(s.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shared->run_until([&] { return s.ready(); }, start), SharedLoop::Lent::Kept);
  EXPECT_TRUE(s.ready());
  EXPECT_EQ(shared->run_until([] { return false; }, std::chrono::steady_clock::now()), SharedLoop::Lent::Kept);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  shared->give_back();
  EXPECT_EQ(s.next(), "Binary:U1");
  lent.hub_closes();
}

// A guest that kept the loop runs it again without a hand-over: meanwhile the session thread runs
// no handler, and a frame that came is read on the guest's thread.
TEST(Session, AGuestRunsTheLoopItKeptWithoutHandingItOver) {
  LentSession lent;
  auto& [peer, shared, s] = lent;
  std::atomic<int> step{0};
  // Bounded: a failing step must not hang the test.
  const auto wait_step = [&step](int n) {
    for (int i = 0; i < 10000 && step < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread guest([&] {
    const auto first = shared->run_until([] { return true; });  // takes it, runs nothing
    EXPECT_EQ(first, SharedLoop::Lent::Kept);
    step = 1;
    if (first != SharedLoop::Lent::Kept) return;
    wait_step(2);
    // held since: the frame sent meanwhile waits in the socket
    EXPECT_FALSE(s.ready());
    EXPECT_EQ(shared->run_until([&] { return s.ready(); }), SharedLoop::Lent::Kept);
    EXPECT_TRUE(s.ready());
    shared->give_back();
  });
  wait_step(1);
  peer.send(frame(Opcode::Binary, "U1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  step = 2;
  guest.join();
  EXPECT_EQ(s.next(), "Binary:U1");
  lent.hub_closes();
}

TEST(Session, RequestsQueuedBeforeTheHandshakeGoOutInOrder) {
  LoopbackPeer peer;
  Session s(peer.url());
  s.send(text("{\"cmd\":1}"));
  s.send(record("first"));
  s.send(record("unencodable"));
  s.send(text("{\"cmd\":2}"));
  s.send(record("second"));
  peer.handshake();
  EXPECT_EQ(peer.read_frame(), "Text:{\"cmd\":1}");
  EXPECT_EQ(peer.read_frame(), "Binary:first");
  EXPECT_EQ(peer.read_frame(), "Text:{\"cmd\":2}");
  EXPECT_EQ(peer.read_frame(), "Binary:second");
}

TEST(Session, LeaveClosesWithoutSendingItButAfterEarlierRequests) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  s.send(record("a"));
  s.send(text("{}"));
  s.send(leave());
  s.send(record("after leave"));
  EXPECT_EQ(peer.read_frame(), "Binary:a");
  EXPECT_EQ(peer.read_frame(), "Text:{}");
  EXPECT_EQ(peer.read_frame(), "EOF");
  EXPECT_EQ(s.next(), "Closed");  // no absent item: the session was not ended by the hub
  EXPECT_TRUE(s.finish().ok);
}

TEST(Session, AbsentItemClosesTheSession) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  s.send(record("last"));
  s.send_absent();
  EXPECT_EQ(peer.read_frame(), "Binary:last");
  EXPECT_EQ(peer.read_frame(), "EOF");
  EXPECT_EQ(s.next(), "Closed");
  EXPECT_TRUE(s.finish().ok);
}

TEST(Session, OutgoingChannelWithoutSendersClosesTheSession) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  s.drop_sender();
  EXPECT_EQ(peer.read_frame(), "EOF");
  EXPECT_TRUE(s.finish().ok);
}

// Every Ping gets a Pong with its payload, masked (the peer's server-side decoder refuses
// unmasked frames), between whole frames of the session's own; a Pong gets nothing.
TEST(Session, EveryPingGetsAPongOfTheSamePayload) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  peer.send(frame(Opcode::Ping, "are you there") + frame(Opcode::Pong, "") + frame(Opcode::Binary, "U", false) +
            frame(Opcode::Ping, "") + frame(Opcode::Continue, "1") + frame(Opcode::Text, "{\"after\":1}"));
  EXPECT_EQ(s.next(), "Binary:U1");
  EXPECT_EQ(s.next(), "Text:{\"after\":1}");
  EXPECT_EQ(peer.read_frame(), "Pong:are you there");
  EXPECT_EQ(peer.read_frame(), "Pong:");
  s.send(text("{\"mine\":1}"));
  EXPECT_EQ(peer.read_frame(), "Text:{\"mine\":1}");
  peer.close();
  EXPECT_EQ(s.next(), "End");
}

// A Ping flood while the session's writes wait for the hub: at most one Pong is queued, the
// newest Ping's, and it goes out whole after the frame being written.
TEST(Session, APingFloodQueuesOnePong) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  // More than the socket buffers of both sides hold, while the peer reads nothing: the write waits.
  s.send(record(std::string(12 << 20, 'r')));
  ASSERT_TRUE(peer.readable());  // the record is being written before the first Ping comes in
  Bytes pings;
  for (int i = 0; i < 2000; ++i) pings = pings + frame(Opcode::Ping, "ping " + std::to_string(i));
  peer.send(pings + frame(Opcode::Binary, "Umarker"));
  EXPECT_EQ(s.next(), "Binary:Umarker");  // every Ping has been handled
  EXPECT_EQ(peer.read_frame(), "!Overflow");  // the large record, over the peer's frame limit
  EXPECT_EQ(peer.read_frame(), "Pong:ping 1999");
  s.send(text("{\"mine\":1}"));
  EXPECT_EQ(peer.read_frame(), "Text:{\"mine\":1}");  // no other Pong before it
  peer.close();
  EXPECT_EQ(s.next(), "End");
}

// The hub's Close is answered with a Close carrying its code (or the code of what is wrong with
// it), and the session ends at once with the hub's code and reason: nothing after the Close is
// read, and the connection closes once the answer is written.
struct CloseCase {
  const char* name;
  std::string payload;
  std::string answer;
  std::string reason;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class SessionClose : public testing::TestWithParam<CloseCase> {};

TEST_P(SessionClose, IsAnsweredAndEndsTheSessionAtOnce) {
  const auto& c = GetParam();
  LoopbackPeer peer;
  testing::internal::CaptureStderr();
  {
    Session s(peer.url());
    peer.handshake();
    peer.send(frame(Opcode::Binary, "Ubefore") + frame(Opcode::Close, c.payload) + frame(Opcode::Binary, "Uafter"));
    EXPECT_EQ(s.next(), "Binary:Ubefore");
    EXPECT_EQ(s.next(), "End");
    EXPECT_EQ(s.next(), "Closed");
    EXPECT_EQ(peer.read_frame(), "Close:" + c.answer);
    EXPECT_EQ(peer.read_frame(), "EOF");
    const SessionOutcome outcome = s.finish();
    EXPECT_EQ(outcome.kind, EndKind::Hub);
    EXPECT_EQ(outcome.reason, c.reason);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionClose,
    testing::Values(
        CloseCase{"GoingAwayWithAReason", "\x03\xe9gone for maintenance", "\x03\xe9",
                  "the hub closed the connection with a Close frame, code 1001: gone for maintenance"},
        CloseCase{"NormalClosure", "\x03\xe8", "\x03\xe8", "the hub closed the connection with a Close frame, code 1000"},
        CloseCase{"NoCode", "", "", "the hub closed the connection with a Close frame without a status code"},
        CloseCase{"CodeNeverSent", std::string("\x03\xed", 2), "\x03\xea",
                  "the hub closed the connection with a Close frame, code 1005"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a liveness time the session pings a silent hub (masked, as every client frame: the peer's
// server-side decoder refuses unmasked ones) and ends the connection when nothing at all has come
// for that long; anything from the hub, a Pong included, restarts the clock.
TEST(Session, LivenessPingsASilentHubThenEndsTheConnection) {
  LoopbackPeer peer;
  LinkOptions options;
  options.limits.liveness = std::chrono::milliseconds(300);
  Session s(peer.url(), options);
  peer.handshake();
  EXPECT_EQ(peer.read_frame(), "Ping:");
  peer.send(frame(Opcode::Pong, ""));
  EXPECT_EQ(peer.read_frame(), "Ping:");  // the next one, once the hub is silent again
  EXPECT_EQ(s.next(), "End");
  const SessionOutcome outcome = s.finish();
  EXPECT_EQ(outcome.kind, EndKind::Liveness);
  EXPECT_EQ(outcome.reason, "no answer to pings for 0.3 s");
}

// The end comes when the silence since the last read reaches the liveness time, not at the next
// of a few checks after it (the hub talks once, in the middle of what used to be a check's period).
TEST(Session, LivenessEndsWhenTheSilenceReachesItsTime) {
  using namespace std::chrono;
  LoopbackPeer peer;
  LinkOptions options;
  options.limits.liveness = milliseconds(600);
  Session s(peer.url(), options);
  peer.handshake();
  std::this_thread::sleep_for(milliseconds(350));
  peer.send(frame(Opcode::Binary, "Ulast"));
  EXPECT_EQ(s.next(), "Binary:Ulast");
  const auto heard = steady_clock::now();  // a little after the session read it
  EXPECT_EQ(s.next(), "End");
  const auto silent = duration_cast<milliseconds>(steady_clock::now() - heard);
  EXPECT_GE(silent.count(), 550);
  EXPECT_LE(silent.count(), 630);  // 5 %
  EXPECT_EQ(s.finish().kind, EndKind::Liveness);
}

// What the hub sends, what reaches the incoming channel, and the lines printed.
struct IncomingCase {
  const char* name;
  Bytes hub;
  std::vector<std::string> items;
  std::string out;
  std::string err;
};

void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

class SessionIncoming : public testing::TestWithParam<IncomingCase> {};

TEST_P(SessionIncoming, FollowsTheFrameTable) {
  const auto& c = GetParam();
  LoopbackPeer peer;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::string> items;
  {
    Session s(peer.url());
    peer.handshake();
    // The marker frame shows that everything before it has been handled.
    peer.send(c.hub + frame(Opcode::Binary, "Umarker"));
    for (std::string item; (item = s.next()) != "Binary:Umarker" && item != "Stuck";) items.push_back(item);
    peer.close();
    EXPECT_EQ(s.next(), "End");
  }
  EXPECT_EQ(items, c.items);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
}

const std::string kBigAnswer = "{" + std::string(100000, 'j') + "}";

INSTANTIATE_TEST_SUITE_P(
    Session, SessionIncoming,
    testing::Values(
        IncomingCase{"TextAnswer", frame(Opcode::Text, "{\"ok\":true}"), {"Text:{\"ok\":true}"}, "", ""},
        IncomingCase{"TextNotAnAnswer", frame(Opcode::Text, "not json"), {}, "", ""},
        IncomingCase{"BinaryUpdate", frame(Opcode::Binary, "U1"), {"Binary:U1"}, "", ""},
        IncomingCase{"BinaryNotAnUpdate",
                     frame(Opcode::Binary, "junk") + frame(Opcode::Binary, "U2"),
                     {"Binary:U2"},
                     "",
                     "Could not decode incoming packet in StreamHandler!\n"},
        IncomingCase{"FragmentedBinary",
                     frame(Opcode::Binary, "U", false) + frame(Opcode::Continue, "a", false) +
                         frame(Opcode::Ping, "") + frame(Opcode::Continue, "b"),
                     {"Binary:Uab"},
                     "",
                     ""},
        IncomingCase{"FragmentedBinaryNotAnUpdate",
                     frame(Opcode::Binary, "x", false) + frame(Opcode::Continue, "y"),
                     {},
                     "Could not decode incoming packet in StreamHandler in continuation!\n",
                     ""},
        IncomingCase{"FragmentedTextAnswer",
                     frame(Opcode::Text, kBigAnswer.substr(0, 60000), false) +
                         frame(Opcode::Continue, kBigAnswer.substr(60000)),
                     {"Text:" + kBigAnswer},
                     "",
                     ""},
        IncomingCase{"FragmentedTextNotAnAnswer",
                     frame(Opcode::Text, "{\"a\"", false) + frame(Opcode::Continue, ":1"),
                     {},
                     "",
                     ""},
        IncomingCase{"InterruptedMessageDoesNotLeakIntoTheNext",
                     frame(Opcode::Binary, "Ustale", false) +
                         frame(Opcode::Continue, std::string(kMaxPayload + 1, 'x')) +
                         frame(Opcode::Binary, "U", false) + frame(Opcode::Continue, "fresh"),
                     {"Binary:Ufresh"},
                     "",
                     "Frame error! Overflow\n"},
        IncomingCase{"NewMessageInsideAMessageIsDelivered",
                     frame(Opcode::Binary, "Ustale", false) + frame(Opcode::Binary, "Unew") +
                         frame(Opcode::Binary, "U", false) + frame(Opcode::Continue, "next"),
                     {"Binary:Unew", "Binary:Unext"},
                     "",
                     "Frame error! ContinuationStarted\n"},
        IncomingCase{"NewFragmentedMessageInsideAMessageStartsEmpty",
                     frame(Opcode::Binary, "Ustale", false) + frame(Opcode::Binary, "U", false) +
                         frame(Opcode::Continue, "fresh"),
                     {"Binary:Ufresh"},
                     "",
                     "Frame error! ContinuationStarted\n"},
        IncomingCase{"OversizeFrame",
                     frame(Opcode::Binary, "U" + std::string(kMaxPayload, 'x')) + frame(Opcode::Binary, "Uafter"),
                     {"Binary:Uafter"},
                     "",
                     "Frame error! Overflow\n"},
        IncomingCase{"LargestFrame",
                     frame(Opcode::Binary, "U" + std::string(kMaxPayload - 1, 'x')),
                     {"Binary:U" + std::string(kMaxPayload - 1, 'x')},
                     "",
                     ""},
        IncomingCase{"ProtocolErrors",
                     encode_frame(Opcode::Text, true, bytes_of("{}"), MaskKey{1, 2, 3, 4}) +
                         Bytes{0x83, 0} + frame(Opcode::Continue, "x") + frame(Opcode::Ping, "", false),
                     {},
                     "",
                     "Frame error! MaskedFrame\nFrame error! InvalidOpcode(3)\n"
                     "Frame error! ContinuationNotStarted\nFrame error! ContinuationFragment(Ping)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset is an ordinary loss: the outcome says so, and no frame error is printed.
TEST(Session, ConnectionResetEndsTheSessionWithItsCause) {
  LoopbackPeer peer;
  testing::internal::CaptureStderr();
  {
    Session s(peer.url());
    peer.handshake();
    peer.send(frame(Opcode::Binary, "Ubefore"));
    EXPECT_EQ(s.next(), "Binary:Ubefore");
    peer.close(true);
    EXPECT_EQ(s.next(), "End");
    EXPECT_EQ(s.next(), "Closed");
    const SessionOutcome outcome = s.finish();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.kind, EndKind::Network);
    EXPECT_EQ(outcome.reason, "reading from the hub failed: Connection reset by peer");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A flood of frames that each cause a line: each line a few times, then the count of its
// repeats, told when the connection ends at the latest.
TEST(Session, LinesOfAFloodAreThrottled) {
  LoopbackPeer peer;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    Session s(peer.url());
    peer.handshake();
    Bytes flood;
    for (int i = 0; i < 300; ++i) {
      flood = flood + frame(Opcode::Binary, "junk") + frame(Opcode::Binary, "x", false) + frame(Opcode::Continue, "y") +
              Bytes{0x83, 0};
    }
    peer.send(flood + frame(Opcode::Binary, "Umarker"));
    EXPECT_EQ(s.next(), "Binary:Umarker");
    peer.close();
    EXPECT_EQ(s.next(), "End");
    EXPECT_TRUE(s.finish().ok);
  }
  auto repeated = [](const std::string& line, int count) {
    std::string lines;
    for (int i = 0; i < plovan::diag::Throttle::kPerWindow; ++i) lines += line + "\n";
    return std::pair(lines, "\"" + line + "\" repeated " + std::to_string(count) + " more times\n");
  };
  const auto [out, out_summary] = repeated("Could not decode incoming packet in StreamHandler in continuation!", 295);
  const auto [bad, bad_summary] = repeated("Could not decode incoming packet in StreamHandler!", 295);
  const auto [op, op_summary] = repeated("Frame error! InvalidOpcode(3)", 295);
  // Unless the run took longer than a window, the counts come at the end, in the throttle's order.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), out + out_summary);
  std::string shown;
  for (int i = 0; i < plovan::diag::Throttle::kPerWindow; ++i) {
    shown += "Could not decode incoming packet in StreamHandler!\nFrame error! InvalidOpcode(3)\n";
  }
  EXPECT_EQ(err, shown + bad_summary + op_summary);
}

TEST(Session, WriteFailureStopsTheSession) {
  // Write n fails: the hub gets the n records before it, then the connection closes.
  for (std::size_t n = 0; n < 3; ++n) {
    LoopbackPeer peer;
    LinkOptions options;
    options.fail_write = n;
    Session s(peer.url(), options);
    peer.handshake();
    for (std::size_t i = 0; i < n; ++i) {
      s.send(record("r" + std::to_string(i)));
      EXPECT_EQ(peer.read_frame(), "Binary:r" + std::to_string(i));
    }
    s.send(record("fails"));
    EXPECT_EQ(peer.read_frame(), "EOF");
    EXPECT_EQ(s.next(), "Closed");  // the hub did not end it: no absent item
    EXPECT_TRUE(s.finish().ok);
  }
}

TEST(Session, AfterTheHubLeftRequestsAreDroppedQuietly) {
  LoopbackPeer peer;
  Session s(peer.url());
  peer.handshake();
  peer.close();
  EXPECT_EQ(s.next(), "End");
  EXPECT_TRUE(s.finish().ok);
  // The session drops the outgoing channel when it ends: sends fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.send(record("nobody listens")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(s.send(record("nobody listens")));
  EXPECT_FALSE(s.send_absent());
}

// A frame length that cannot be skipped ends the session as if the hub had closed: the absent
// item arrives, the connection closes, and nothing after that frame is delivered.
TEST(Session, UnskippableLengthEndsTheSession) {
  for (const Bytes& header : {Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x82, 127, 0x40, 0, 0, 0, 0, 0, 0, 0}}) {
    LoopbackPeer peer;
    testing::internal::CaptureStderr();
    {
      Session s(peer.url());
      peer.handshake();
      peer.send(frame(Opcode::Binary, "Ubefore") + header + frame(Opcode::Binary, "Uafter"));
      EXPECT_EQ(s.next(), "Binary:Ubefore");
      EXPECT_EQ(s.next(), "End");
      EXPECT_EQ(s.next(), "Closed");
      EXPECT_EQ(peer.read_frame(), "EOF");
      EXPECT_TRUE(s.finish().ok);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err == "Frame error! InvalidLength(9223372036854775808)\n" || err == "Frame error! Overflow\n") << err;
  }
}

// The message limit comes from the options; a message past it is dropped with one line, and the
// connection goes on.
TEST(Session, MessageLimitDropsTheMessageAndGoesOn) {
  LoopbackPeer peer;
  LinkOptions options;
  options.limits.max_message = 6;
  testing::internal::CaptureStderr();
  {
    Session s(peer.url(), options);
    peer.handshake();
    peer.send(frame(Opcode::Binary, "U12", false) + frame(Opcode::Continue, "345", false) +
              frame(Opcode::Continue, "6", false) + frame(Opcode::Continue, "7") + frame(Opcode::Binary, "U", false) +
              frame(Opcode::Continue, "12345"));
    EXPECT_EQ(s.next(), "Binary:U12345");
    peer.close();
    EXPECT_EQ(s.next(), "End");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Frame error! MessageTooLarge\n");
}

}  // namespace
