/*
 * Checks the pure helpers behind the etcd client and those client paths that end without a server.
 * The helpers compute the end of a prefix range, split endpoint texts, turn gRPC statuses into
 * errors and sort failures by kind. The client tests use an endpoint where nothing listens, so
 * each call has to be refused because of a closed client, a missing callback or a cancelled
 * context. The last test covers how often a task's stop function runs.
 */
#include <gtest/gtest.h>

#include "etcd/client.h"
#include "etcd/internal.h"

namespace morvanta::etcd {
namespace {

// The end is the prefix with trailing FF bytes dropped and the last remaining byte raised by one,
// so "ab" FF FF becomes "ac". If nothing remains to raise, as with FF FF or an empty prefix, the
// result is a single zero byte, which etcd takes as no upper bound.
TEST(PrefixRangeEnd, Cases) {
  struct Case {
    // Lengths are given explicitly where a zero byte matters, because a string built from the
    // literal "\0" alone would be empty.
    std::string prefix, end;
  } cases[] = {
      {"/microservices/core", "/microservices/corf"},
      {"a", "b"},
      {std::string("a\xff", 2), "b"},
      {std::string("ab\xff\xff", 4), "ac"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {std::string("a\x7f", 2), std::string("a\x80", 2)},
      {std::string("x\xfe", 2), std::string("x\xff", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end) << c.prefix;
}

// The scheme is optional and only https turns TLS on. The scheme and a lone trailing slash are
// removed from the target, while the brackets of an IPv6 address stay.
TEST(ParseEndpoint, Accepted) {
  struct Case {
    std::string text, target;
    bool tls;
  } cases[] = {
      {"127.0.0.1:2379", "127.0.0.1:2379", false},
      {"http://127.0.0.1:2379", "127.0.0.1:2379", false},
      {"http://etcd-0.etcd:2379/", "etcd-0.etcd:2379", false},
      {"https://etcd.example:2379", "etcd.example:2379", true},
      {"localhost:1", "localhost:1", false},
      {"[::1]:2379", "[::1]:2379", false},
  };
  for (const auto& c : cases) {
    auto ep = internal::ParseEndpoint(c.text);
    // Has to stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(ep.ok()) << c.text << ": " << ep.error().Text();
    EXPECT_EQ(ep->target, c.target);
    EXPECT_EQ(ep->tls, c.tls) << c.text;
  }
}

// Both host and port are required and the port must be numeric, so "h:", ":2379" and "h:12x" fail.
// Schemes other than http and https are refused, and so is a path after the port.
TEST(ParseEndpoint, Rejected) {
  for (std::string text :
       {"", "127.0.0.1", "http://", "unix:///tmp/etcd.sock", "ftp://h:1", "h:", ":2379", "h:12x", "http://h:1/path"}) {
    auto ep = internal::ParseEndpoint(text);
    EXPECT_FALSE(ep.ok()) << text;
  }
}

// Messages that start with "etcdserver: " pass through unchanged; others are put into the "rpc
// error: code = ... desc = ..." form. The code name is spelled Canceled there, while the
// description keeps the status's own spelling. An OK status gives an empty error.
TEST(StatusError, Texts) {
  struct Case {
    grpc::Status status;
    std::string text;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token"),
       "etcdserver: invalid auth token"},
      {grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "etcdserver: mvcc: required revision has been compacted"),
       "etcdserver: mvcc: required revision has been compacted"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
       "rpc error: code = Unavailable desc = failed to connect to all addresses"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), "rpc error: code = Canceled desc = Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::StatusError(c.status).Text(), c.text);
  EXPECT_FALSE(internal::StatusError(grpc::Status::OK));
}

// The status code alone doesn't decide: INVALID_ARGUMENT occurs on both sides, and the message
// makes the difference. A wrong user name or password isn't a rejected token.
TEST(StatusClassification, TokenRejected) {
  using grpc::StatusCode;
  struct Case {
    grpc::Status status;
    bool rejected;
  } cases[] = {
      {grpc::Status(StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token"), true},
      {grpc::Status(StatusCode::INVALID_ARGUMENT, "etcdserver: revision of auth store is old"), true},
      {grpc::Status(StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty"), true},
      {grpc::Status(StatusCode::INVALID_ARGUMENT, "etcdserver: authentication failed, invalid user ID or password"),
       false},
      {grpc::Status(StatusCode::PERMISSION_DENIED, "etcdserver: permission denied"), false},
      {grpc::Status(StatusCode::UNAVAILABLE, "Connection reset by peer"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsTokenRejected(c.status), c.rejected) << c.status.error_message();
}

// Needs both UNAVAILABLE and a message about failing to connect. "Socket closed" doesn't qualify,
// because the request may already have left, and INTERNAL with "Connection refused" fails on the
// code.
TEST(StatusClassification, NotSent) {
  using grpc::StatusCode;
  EXPECT_TRUE(internal::IsNotSent(grpc::Status(
      StatusCode::UNAVAILABLE,
      "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to connect to remote host: "
      "Connection refused")));
  EXPECT_FALSE(internal::IsNotSent(grpc::Status(StatusCode::UNAVAILABLE, "Socket closed")));
  EXPECT_FALSE(internal::IsNotSent(grpc::Status(StatusCode::UNAVAILABLE, "etcdserver: no leader")));
  EXPECT_FALSE(internal::IsNotSent(grpc::Status(StatusCode::INTERNAL, "Connection refused")));
}

// Cancel reasons arrive as plain text, so they are recognised by content, with or without the "rpc
// error" wrapping. An empty reason is not taken for compaction.
TEST(StatusClassification, WatchCancelReasons) {
  EXPECT_TRUE(internal::IsWatchAuthFailure("rpc error: code = PermissionDenied desc = etcdserver: permission denied"));
  EXPECT_TRUE(internal::IsWatchAuthFailure("etcdserver: invalid auth token"));
  EXPECT_FALSE(internal::IsWatchAuthFailure("mvcc: required revision has been compacted"));
  EXPECT_TRUE(internal::IsWatchCompacted("mvcc: required revision has been compacted"));
  EXPECT_FALSE(internal::IsWatchCompacted(""));
}

TEST(NewClient, NeedsEndpoints) {
  auto cli = NewClient(Config{});
  ASSERT_FALSE(cli.ok());
  EXPECT_TRUE(cli.error().SameAs(ErrNoAvailableEndpoints()));
  EXPECT_EQ(cli.error().Text(), "etcdclient: no available endpoints");
}

// One bad entry fails the whole construction even next to a good one, and the error must name the
// entry.
TEST(NewClient, RejectsBadEndpoint) {
  auto cli = NewClient(Config{.endpoints = {"127.0.0.1:2379", "nonsense"}});
  ASSERT_FALSE(cli.ok());
  EXPECT_NE(cli.error().Text().find("nonsense"), std::string::npos) << cli.error().Text();
}

// Closing twice is allowed. Afterwards Get, Put and Watch must return ErrClosed itself, which a
// connection failure would not match.
TEST(Client, ClosedClientFailsCalls) {
  // Nothing listens there; no call below may try to connect.
  auto cli = NewClient(Config{.endpoints = {"127.0.0.1:1"}});
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  (*cli)->Close();
  (*cli)->Close();
  auto got = (*cli)->Get(Background(), "/a");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(ErrClosed()));
  auto put = (*cli)->Put(Background(), "/a", "1");
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(put.error().SameAs(ErrClosed()));
  // The callback is a real one, so the refusal can only come from the closed state.
  auto w = (*cli)->Watch(Background(), "/a", 5, [](const WatchResponse&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().SameAs(ErrClosed()));
}

TEST(Client, WatchNeedsCallback) {
  auto cli = NewClient(Config{.endpoints = {"127.0.0.1:1"}});
  ASSERT_TRUE(cli.ok());
  auto w = (*cli)->Watch(Background(), "/a", 5, nullptr);
  EXPECT_FALSE(w.ok());
}

// The context is cancelled before the call. With a dial timeout of 30 seconds, a call that waited
// for a connection before looking at the context could hold the test up.
TEST(Client, DoneContextFailsAtOnce) {
  auto cli = NewClient(Config{.endpoints = {"127.0.0.1:1"}, .dial_timeout_seconds = 30});
  ASSERT_TRUE(cli.ok());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto got = (*cli)->Get(ctx, "/a");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), Canceled())) << got.error().Text();
}

// The stop function runs once however the task ends: two Stop calls plus the destructor count 1,
// and in the second block the destructor alone raises the shared counter to 2.
TEST(Task, StopRunsOnceAndDestructorStops) {
  int stops = 0;
  {
    Task t([&] { ++stops; });
    t.Stop();
    t.Stop();
  }
  EXPECT_EQ(stops, 1);
  {
    Task t([&] { ++stops; });
  }
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace morvanta::etcd
