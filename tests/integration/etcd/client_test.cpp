// The etcd client against a real etcd started for each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "etcd/client.h"
#include "support/etcd_server.h"
#include "support/ports.h"
#include "support/tcp_proxy.h"
#include "support/wait_for.h"

namespace morvanta::etcd {
namespace {

using testsupport::EtcdServer;
using testsupport::WaitFor;

// Collects what a watch delivers and keeps the key/value view it implies.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // watch. The tests declare it before the watch handle, which is then destroyed first.
  WatchCallback Callback() {
    return [this](const WatchResponse& r) {
      std::lock_guard<std::mutex> lock(mu_);
      responses_.push_back(r);
      // A snapshot replaces the view instead of adding to it, since keys that vanished during the
      // gap get no delete event. In ReplacedClusterGivesSnapshot, for instance, the empty snapshot
      // must remove /n/k9.
      if (r.snapshot) {
        ++snapshots_;
        view_.clear();
        for (const auto& kv : r.kvs) view_[kv.key] = kv.value;
      }
      for (const auto& ev : r.events) {
        events_.push_back(ev);
        if (ev.type == Event::Type::kPut) {
          view_[ev.kv.key] = ev.kv.value;
        } else {
          // Erasing a key the view does not hold does nothing, which covers the deletion of a key
          // written before the watch began.
          view_.erase(ev.kv.key);
        }
      }
    };
  }
  // The accessors return copies made under the lock, because the watch may deliver from its own
  // thread while a test looks at the result.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<WatchResponse> responses() {
    std::lock_guard<std::mutex> lock(mu_);
    return responses_;
  }
  std::map<std::string, std::string> view() {
    std::lock_guard<std::mutex> lock(mu_);
    return view_;
  }
  int snapshots() {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshots_;
  }
  // Takes the lock only through view(); holding `mu_` here as well would deadlock, as the mutex is
  // not recursive.
  bool HasValue(const std::string& key, const std::string& value) {
    auto v = view();
    auto it = v.find(key);
    return it != v.end() && it->second == value;
  }

 private:
  std::mutex mu_;
  std::vector<WatchResponse> responses_;
  std::vector<Event> events_;
  std::map<std::string, std::string> view_;
  int snapshots_ = 0;
};

// Every test gets its own empty etcd, so exact key counts and revision differences can be checked
// without traces of other tests.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(testsupport::EtcdOptions options) {
    auto s = EtcdServer::Start(std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  // Uses EXPECT because the fatal assertions cannot be used in a function that returns a value. On
  // failure it returns null, so each test checks the pointer before using it.
  std::shared_ptr<Client> Connect(Config cfg) {
    auto cli = NewClient(cfg);
    EXPECT_TRUE(cli.ok()) << cli.error().Text();
    return cli.ok() ? *cli : nullptr;
  }
  std::shared_ptr<Client> Connect() { return Connect(Config{.endpoints = {server_->Endpoint()}}); }

  std::unique_ptr<EtcdServer> server_;
};

TEST_F(EtcdClientTest, PrefixReadReturnsKeysInOrderWithRevisions) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto ctx = Background();
  // `b` is written before `a` on purpose: the read below must come back in key order, not in the
  // order of writing.
  ASSERT_TRUE(cli->Put(ctx, "/microservices/core/b", R"({"name":"core"})").ok());
  auto rev_a = cli->Put(ctx, "/microservices/core/a", R"({"name":"core","id":"a"})");
  ASSERT_TRUE(rev_a.ok()) << rev_a.error().Text();
  ASSERT_TRUE(cli->Put(ctx, "/microservices/corex/c", "x").ok());
  ASSERT_TRUE(cli->Put(ctx, "/microservices/cor", "shorter").ok());
  ASSERT_TRUE(cli->Put(ctx, "/other", "y").ok());

  auto got = cli->Get(ctx, "/microservices/core");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->kvs.size(), 3u);
  // No trailing separator: "corex" is under the prefix too; "cor" is not.
  EXPECT_EQ(got->kvs[0].key, "/microservices/core/a");
  EXPECT_EQ(got->kvs[0].value, R"({"name":"core","id":"a"})");
  // The key was written once, so the revision of its creation and of its last change are both that
  // of the one put, and its version is 1.
  EXPECT_EQ(got->kvs[0].mod_revision, *rev_a);
  EXPECT_EQ(got->kvs[0].create_revision, *rev_a);
  EXPECT_EQ(got->kvs[0].version, 1);
  EXPECT_EQ(got->kvs[1].key, "/microservices/core/b");
  EXPECT_EQ(got->kvs[2].key, "/microservices/corex/c");
  // The read reports the revision of the whole store, not of the keys found. Three puts followed
  // the one that gave `rev_a` (corex/c, cor and other), and each raised it by one, although two of
  // them lie outside the prefix.
  EXPECT_EQ(got->revision, *rev_a + 3);

  // The `false` turns off prefix matching, so only this exact key is returned.
  auto exact = cli->Get(ctx, "/microservices/core/a", false);
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->kvs.size(), 1u);
  EXPECT_EQ(exact->kvs[0].key, "/microservices/core/a");

  // A prefix without keys is a success with an empty list, not an error. The revision is unchanged
  // because reads do not advance it.
  auto missing = cli->Get(ctx, "/tavrin/config/pro.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->kvs.empty());
  EXPECT_EQ(missing->revision, got->revision);

  auto all = cli->Get(ctx, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->kvs.size(), 5u);
}

TEST_F(EtcdClientTest, BinaryValuesAndDeletes) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto ctx = Background();
  // The explicit length keeps all four bytes; without it the string would end at the zero byte.
  // The last byte is not valid UTF-8, so the value also shows that bytes pass through unaltered.
  const std::string value("a\0b\xff", 4);
  ASSERT_TRUE(cli->Put(ctx, "/k/1", value).ok());
  ASSERT_TRUE(cli->Put(ctx, "/k/2", "2").ok());
  ASSERT_TRUE(cli->Put(ctx, "/k2", "other").ok());
  auto got = cli->Get(ctx, "/k/1", false);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, value);

  auto one = cli->Delete(ctx, "/k/1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  // Deleting a key that is already gone succeeds and reports 0 keys, so callers can tell "nothing
  // there" from a failure.
  auto none = cli->Delete(ctx, "/k/1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  // As a prefix, "/k" has no trailing slash and so covers "/k2" as well as "/k/2".
  auto prefix = cli->Delete(ctx, "/k", true);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(*prefix, 2);  // /k/2 and /k2
}

TEST_F(EtcdClientTest, WatchDeliversPutsAndDeletesInOrder) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto ctx = Background();
  ASSERT_TRUE(cli->Put(ctx, "/microservices/core/old", "0").ok());
  auto start = cli->Get(ctx, "/microservices/core");
  ASSERT_TRUE(start.ok());

  Recorder rec;
  // Starting at the read's revision plus one joins the two without a gap or an overlap: `old` is
  // not delivered again, and nothing written after the read is missed.
  auto w = cli->Watch(ctx, "/microservices/core", start->revision + 1, rec.Callback());
  ASSERT_TRUE(w.ok()) << w.error().Text();

  auto r1 = cli->Put(ctx, "/microservices/core/a", "1");
  auto r2 = cli->Put(ctx, "/microservices/core/a", "2");
  // Lies outside the watched prefix and must not be delivered, but it still uses up a revision.
  ASSERT_TRUE(cli->Put(ctx, "/microservices/spm/x", "ignored").ok());
  auto r3 = cli->Delete(ctx, "/microservices/core/old");
  ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() >= 3; }));

  auto events = rec.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, Event::Type::kPut);
  EXPECT_EQ(events[0].kv.key, "/microservices/core/a");
  EXPECT_EQ(events[0].kv.value, "1");
  EXPECT_EQ(events[0].kv.mod_revision, *r1);
  EXPECT_EQ(events[1].kv.value, "2");
  EXPECT_EQ(events[1].kv.version, 2);
  EXPECT_EQ(events[2].type, Event::Type::kDelete);
  EXPECT_EQ(events[2].kv.key, "/microservices/core/old");
  // If the first put has revision n, the second has n+1, the ignored key n+2 and the deletion n+3.
  EXPECT_EQ(events[2].kv.mod_revision, *r1 + 3);
  EXPECT_EQ(rec.snapshots(), 0);
  // A response's revision must not lag behind its own events, or a watch resumed from it would
  // deliver some of them twice.
  for (const auto& r : rec.responses()) EXPECT_GE(r.revision, r.events.back().kv.mod_revision);
  (*w)->Stop();
}

TEST_F(EtcdClientTest, WatchFromNowSeesChangesMadeRightAfter) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto ctx = Background();
  ASSERT_TRUE(cli->Put(ctx, "/p/before", "0").ok());
  Recorder rec;
  // Revision 0 means "from now on". The put follows immediately, so the test passes only if the
  // starting point is settled by the time Watch returns.
  auto w = cli->Watch(ctx, "/p/", 0, rec.Callback());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE(cli->Put(ctx, "/p/after", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/p/after", "1"); }));
  // Just the later put: `/p/before` existed already and is not replayed.
  EXPECT_EQ(rec.events().size(), 1u);
}

TEST_F(EtcdClientTest, StoppedOrCancelledWatchDeliversNothingMore) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto [ctx, cancel] = WithCancel(Background());
  // The witness stays active throughout. Once it has the second event, that event has gone through
  // etcd, so its absence from the other two means more than that they were looked at too early.
  Recorder stopped, cancelled, witness;
  auto w1 = cli->Watch(Background(), "/s/", 0, stopped.Callback());
  auto w2 = cli->Watch(ctx, "/s/", 0, cancelled.Callback());
  auto w3 = cli->Watch(Background(), "/s/", 0, witness.Callback());
  ASSERT_TRUE(w1.ok() && w2.ok() && w3.ok());
  ASSERT_TRUE(cli->Put(Background(), "/s/a", "1").ok());
  // All three must have delivered once before any is ended; otherwise silence later could simply
  // come from a watch that never worked.
  ASSERT_TRUE(WaitFor(
      [&] { return stopped.events().size() == 1 && cancelled.events().size() == 1 && witness.events().size() == 1; }));

  (*w1)->Stop();
  cancel();
  ASSERT_TRUE(cli->Put(Background(), "/s/b", "2").ok());
  ASSERT_TRUE(WaitFor([&] { return witness.events().size() == 2; }));
  EXPECT_EQ(stopped.events().size(), 1u);
  // The cancelled watch's thread has ended: stopping it now returns at once.
  (*w2)->Stop();
  EXPECT_EQ(cancelled.events().size(), 1u);
}

TEST_F(EtcdClientTest, CallbackMayStopItsOwnWatch) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  std::unique_ptr<Task> task;
  std::mutex mu;
  std::atomic<int> calls{0};
  // The callback stops the watch that is calling it, so Stop must not wait for the callback to
  // finish, or it would wait for itself forever.
  auto w = cli->Watch(Background(), "/self/", 0, [&](const WatchResponse&) {
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    if (task) task->Stop();
  });
  ASSERT_TRUE(w.ok());
  {
    // The handle exists only after Watch has returned, so it is passed to the callback through
    // `task` under the lock. The put comes after this block, which means the callback finds the
    // handle set.
    std::lock_guard<std::mutex> lock(mu);
    task = std::move(*w);
  }
  ASSERT_TRUE(cli->Put(Background(), "/self/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  cli->Close();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(EtcdClientTest, CloseEndsWatchesAndLaterCalls) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  Recorder rec;
  auto w = cli->Watch(Background(), "/c/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/c/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));
  cli->Close();
  auto got = cli->Get(Background(), "/c/");
  // A closed client answers with its own error instead of dialling again, so callers can recognise
  // the shutdown.
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(ErrClosed()));
  (*w)->Stop();  // after Close: nothing left to do, must not hang or crash
  // Closing twice must be harmless.
  cli->Close();
}

TEST_F(EtcdClientTest, ExceptionInCallbackKeepsWatching) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  std::atomic<int> calls{0};
  auto w = cli->Watch(Background(), "/e/", 0, [&](const WatchResponse&) {
    // The call is counted before the throw, so the first wait sees it. Reaching a count of two
    // proves that the exception ended neither the watch nor the process.
    if (++calls == 1) throw std::runtime_error("bad record");
  });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/e/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  ASSERT_TRUE(cli->Put(Background(), "/e/b", "2").ok());
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
}

// An etcd restart in the middle of a watch: changes made after it (and before the
// watch got its stream back) still arrive, each once.
TEST_F(EtcdClientTest, WatchSurvivesRestart) {
  // Both passes use the same server, whose data survives the restart. The separate prefixes keep
  // the exact event and key counts of one pass free of the other's writes.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    auto cli = Connect();
    ASSERT_TRUE(cli);
    auto writer = Connect();
    ASSERT_TRUE(writer);
    const std::string prefix = crash ? "/r1/" : "/r2/";
    Recorder rec;
    auto w = cli->Watch(Background(), prefix, 0, rec.Callback());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(writer->Put(Background(), prefix + "a", "1").ok());
    // Waiting for the first event makes sure the watch is running and has a position to resume
    // from before etcd goes away.
    ASSERT_TRUE(WaitFor([&] { return rec.HasValue(prefix + "a", "1"); }));

    if (crash) {
      server_->Kill();
    } else {
      server_->Stop();
    }
    Error err = server_->Restart();
    ASSERT_FALSE(err) << err.Text();
    // The writer was connected to the old process too, so this put also shows that an ordinary
    // call gets through right after a restart.
    auto put = writer->Put(Background(), prefix + "b", "2");
    ASSERT_TRUE(put.ok()) << put.error().Text();
    ASSERT_TRUE(writer->Delete(Background(), prefix + "a").ok());
    ASSERT_TRUE(WaitFor([&] {
      // Comparing the view alone would not reveal an event delivered twice; the exact count below
      // does.
      return rec.view() == std::map<std::string, std::string>{{prefix + "b", "2"}};
    })) << server_->Log();
    auto events = rec.events();
    // The put of `a`, the put of `b` and the deletion of `a`. A fourth event would mean that the
    // watch replayed something after reconnecting.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kv.key, prefix + "b");
    EXPECT_EQ(events[2].type, Event::Type::kDelete);
    // The history was kept across the restart, so the missed changes can be delivered one by one
    // and no snapshot is needed.
    EXPECT_EQ(rec.snapshots(), 0);
    // Calls work again on the same client.
    auto got = cli->Get(Background(), prefix);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->kvs.size(), 1u);
  }
}

// A broken connection (the server keeps running): the watch resumes where it was.
TEST_F(EtcdClientTest, WatchResumesAfterBrokenConnection) {
  auto proxy = testsupport::TcpProxy::Start(server_->client_port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  // Only the watching client goes through the proxy; the writer connects directly. Cutting the
  // proxy therefore leaves the writer able to make changes the watch cannot see.
  auto cli = Connect(Config{.endpoints = {"127.0.0.1:" + std::to_string((*proxy)->port())}});
  auto writer = Connect();
  ASSERT_TRUE(cli && writer);
  Recorder rec;
  auto w = cli->Watch(Background(), "/b/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(writer->Put(Background(), "/b/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));

  (*proxy)->Cut();
  // Both writes happen while the watch is cut off, so they can only arrive if it resumes right
  // after the last revision it delivered.
  ASSERT_TRUE(writer->Put(Background(), "/b/a", "2").ok());
  ASSERT_TRUE(writer->Put(Background(), "/b/c", "3").ok());
  (*proxy)->Restore();
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 3; }));
  auto events = rec.events();
  EXPECT_EQ(events[1].kv.value, "2");
  EXPECT_EQ(events[2].kv.key, "/b/c");
  EXPECT_EQ(rec.snapshots(), 0);
  // A second accepted connection proves that the cut really took effect and the watch did not just
  // keep its old stream.
  EXPECT_GE((*proxy)->accepted(), 2);
}

// The revisions a watch would resume from were compacted while it was cut off: it
// delivers the whole prefix as a snapshot, then goes on with changes.
TEST_F(EtcdClientTest, CompactionWhileDisconnectedGivesSnapshot) {
  auto proxy = testsupport::TcpProxy::Start(server_->client_port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  auto cli = Connect(Config{.endpoints = {"127.0.0.1:" + std::to_string((*proxy)->port())}});
  auto writer = Connect();
  ASSERT_TRUE(cli && writer);
  // Written before the watch starts, so the recorder never sees this key arrive, and the snapshot
  // later must not contain it.
  ASSERT_TRUE(writer->Put(Background(), "/m/gone", "0").ok());
  Recorder rec;
  auto w = cli->Watch(Background(), "/m/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(writer->Put(Background(), "/m/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));

  (*proxy)->Cut();
  ASSERT_TRUE(writer->Put(Background(), "/m/a", "2").ok());
  ASSERT_TRUE(writer->Delete(Background(), "/m/gone").ok());
  auto last = writer->Put(Background(), "/m/b", "3");
  ASSERT_TRUE(last.ok());
  // Compacting at the last write discards the older history, including the second put of `/m/a`
  // and the deletion. Those changes can no longer be replayed, only the resulting state can be
  // read.
  auto compact = server_->Etcdctl({"compact", std::to_string(*last)});
  ASSERT_TRUE(compact.ok() && compact->exit_code == 0) << (compact.ok() ? compact->output : compact.error().Text());
  (*proxy)->Restore();

  ASSERT_TRUE(WaitFor([&] { return rec.snapshots() == 1; }));
  // Nothing has been written since the connection was restored, so the snapshot is the last
  // response.
  auto snap = rec.responses().back();
  EXPECT_TRUE(snap.snapshot);
  // The snapshot carries the revision it was read at, here that of `/m/b`, the last write;
  // compaction itself does not raise it.
  EXPECT_EQ(snap.revision, *last);
  ASSERT_EQ(snap.kvs.size(), 2u);
  EXPECT_EQ(snap.kvs[0].key, "/m/a");
  EXPECT_EQ(snap.kvs[0].value, "2");
  EXPECT_EQ(snap.kvs[1].key, "/m/b");

  // Checks the switch back from snapshot to changes: this key must arrive as an event on top of
  // the snapshot, without a second snapshot.
  ASSERT_TRUE(writer->Put(Background(), "/m/c", "4").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/m/c", "4"); }));
  EXPECT_EQ(rec.view(), (std::map<std::string, std::string>{{"/m/a", "2"}, {"/m/b", "3"}, {"/m/c", "4"}}));
  EXPECT_EQ(rec.snapshots(), 1);
}

TEST_F(EtcdClientTest, WatchFromCompactedRevisionStartsWithSnapshot) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto first = cli->Put(Background(), "/h/a", "1");
  ASSERT_TRUE(first.ok());
  auto last = cli->Put(Background(), "/h/a", "2");
  ASSERT_TRUE(last.ok());
  auto compact = server_->Etcdctl({"compact", std::to_string(*last)});
  ASSERT_TRUE(compact.ok() && compact->exit_code == 0);

  Recorder rec;
  // `first` is older than the compaction, so the requested history is gone from the very
  // beginning, with no broken connection involved.
  auto w = cli->Watch(Background(), "/h/", *first, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(WaitFor([&] { return rec.snapshots() == 1; }));
  EXPECT_EQ(rec.view(), (std::map<std::string, std::string>{{"/h/a", "2"}}));
  // The snapshot gives only the final state, `/h/a` = 2. The two puts behind it are not made up as
  // events.
  EXPECT_TRUE(rec.events().empty());
}

// The cluster's history went backwards (replaced by an empty one on the same
// address): the watch notices when it reconnects and delivers a snapshot instead of
// waiting for revisions that the new cluster will reach only much later.
TEST_F(EtcdClientTest, ReplacedClusterGivesSnapshot) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  // These puts, and the one after the watch starts, move the revision well beyond where an empty
  // etcd begins. That makes the position of the watch lie in the future of the replacement
  // cluster, which is the case under test.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cli->Put(Background(), "/n/k" + std::to_string(i), "v").ok());
  Recorder rec;
  auto w = cli->Watch(Background(), "/n/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/n/k9", "v").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));

  server_->Kill();
  ASSERT_FALSE(server_->Wipe());
  ASSERT_FALSE(server_->Restart());
  ASSERT_TRUE(WaitFor([&] { return rec.snapshots() == 1; })) << server_->Log();
  // The new cluster has no keys, so an empty snapshot must clear `/n/k9` from the view.
  EXPECT_TRUE(rec.view().empty());
  // Its revision in the new cluster is lower than those seen before, so it arrives only if the
  // watch has taken over the new numbering.
  ASSERT_TRUE(cli->Put(Background(), "/n/new", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/n/new", "1"); }));
  EXPECT_EQ(rec.view().size(), 1u);
}

TEST_F(EtcdClientTest, FailoverPastDeadEndpoint) {
  // A port that was just free, with nothing started on it, so connections to it should be refused.
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // Runs once without a dial timeout and once with one of two seconds, as moving on to the next
  // endpoint must work in both settings.
  for (int64_t dial : {0, 2}) {
    SCOPED_TRACE(dial);
    // The dead endpoint comes first, so each client has to get past it. The live one is written
    // with a scheme, the dead one without; both forms are accepted.
    auto cli = Connect(Config{.endpoints = {dead, "http://" + server_->Endpoint()}, .dial_timeout_seconds = dial});
    ASSERT_TRUE(cli);
    // The server is shared by both passes, so each needs its own prefix for the count of one key
    // to hold.
    const std::string prefix = "/f" + std::to_string(dial) + "/";
    auto put = cli->Put(Background(), prefix + "a", "1");
    ASSERT_TRUE(put.ok()) << put.error().Text();
    auto got = cli->Get(Background(), prefix);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->kvs.size(), 1u);
    Recorder rec;
    auto w = cli->Watch(Background(), prefix, got->revision + 1, rec.Callback());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(cli->Put(Background(), prefix + "b", "1").ok());
    ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));
  }
}

// The endpoint in use goes away mid-watch: the watch and later calls move on to the
// next endpoint.
TEST_F(EtcdClientTest, FailoverWhenCurrentEndpointBreaks) {
  auto proxy = testsupport::TcpProxy::Start(server_->client_port());
  ASSERT_TRUE(proxy.ok());
  // Both endpoints lead to the same etcd, the first through the proxy. Cutting it looks like the
  // loss of one member while the data stays reachable.
  auto cli = Connect(Config{.endpoints = {"127.0.0.1:" + std::to_string((*proxy)->port()), server_->Endpoint()}});
  ASSERT_TRUE(cli);
  Recorder rec;
  auto w = cli->Watch(Background(), "/g/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/g/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.events().size() == 1; }));
  ASSERT_GE((*proxy)->accepted(), 1);  // the first endpoint was in use

  (*proxy)->Cut();
  // The proxy is never restored in this test, so this put can only succeed through the second
  // endpoint.
  auto put = cli->Put(Background(), "/g/b", "2");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/g/b", "2"); }));
  // Exactly two events: changing the endpoint neither lost the second put nor replayed the first.
  EXPECT_EQ(rec.events().size(), 2u);
}

TEST_F(EtcdClientTest, UnreachableClusterFailsInsteadOfHanging) {
  const int refused = testsupport::FreePort();
  // A listener that accepts connections and never answers: only the dial timeout
  // (or the caller's deadline) ends the wait.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it back
  // below.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes incoming connections up to the backlog without any accept call, so a
  // client connects and then waits for an answer that never comes.
  ASSERT_EQ(listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_ep = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string refused_ep = "127.0.0.1:" + std::to_string(refused);

  struct Case {
    std::vector<std::string> endpoints;
    int64_t dial;
    // With a dial timeout even the refused port ends in an expired deadline that names the
    // endpoint, while with 0 it is reported as Unavailable. The case with two endpoints leaves
    // open which of them the message names.
    std::string want;  // part of the error text
  } cases[] = {
      {{refused_ep}, 1, "etcdclient: dial " + refused_ep + ": context deadline exceeded"},
      {{silent_ep}, 1, "etcdclient: dial " + silent_ep + ": context deadline exceeded"},
      {{refused_ep, silent_ep}, 1, "context deadline exceeded"},
      {{refused_ep}, 0, "rpc error: code = Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints[0] + " dial " + std::to_string(c.dial));
    // Creating a client without credentials succeeds although nobody answers; the failure shows up
    // in the first call.
    auto cli = NewClient(Config{.endpoints = c.endpoints, .dial_timeout_seconds = c.dial});
    ASSERT_TRUE(cli.ok());
    auto got = (*cli)->Get(Background(), "/a");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    // Revision 0 needs a read to learn the current revision, so this watch fails at once. With a
    // known revision it would be accepted and wait, as WatchWaitsForUnreachableCluster shows.
    auto w = (*cli)->Watch(Background(), "/a", 0, [](const WatchResponse&) {});
    EXPECT_FALSE(w.ok());
  }

  // No dial timeout: the caller's deadline or cancellation ends the wait.
  auto cli = NewClient(Config{.endpoints = {silent_ep}});
  ASSERT_TRUE(cli.ok());
  auto [dctx, dcancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto got = (*cli)->Get(dctx, "/a");
  ASSERT_FALSE(got.ok());
  // Compares the kind of error and not its text, so callers can tell their own expired deadline
  // from a server failure.
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded())) << got.error().Text();
  dcancel();

  auto [cctx, ccancel_fn] = WithCancel(Background());
  std::function<void()> ccancel = ccancel_fn;  // lambdas may not capture structured bindings (clang 14)
  // The cancellation may come before Put starts or while it is waiting; both must end in the same
  // error. The thread is joined before the next assertion, since leaving the function with a
  // joinable thread would end the process.
  std::thread canceller([&] { ccancel(); });
  auto put = (*cli)->Put(cctx, "/a", "1");
  canceller.join();
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(Is(put.error(), Canceled())) << put.error().Text();
  close(silent);
}

// A watch started while the cluster is unreachable (a known revision is given, so
// nothing is read first) begins delivering once the cluster is up.
TEST_F(EtcdClientTest, WatchWaitsForUnreachableCluster) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  // Read while etcd is still up, to get the revision that lets the later Watch do without a read.
  auto got = cli->Get(Background(), "/u/");
  ASSERT_TRUE(got.ok());
  server_->Stop();
  Recorder rec;
  auto w = cli->Watch(Background(), "/u/", got->revision + 1, rec.Callback());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_FALSE(server_->Restart());
  // Uses the same client, so an ordinary call has to find its way back to the restarted server as
  // well.
  auto put = cli->Put(Background(), "/u/a", "1");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/u/a", "1"); }));
}

TEST_F(EtcdClientTest, LeaseKeepsKeyAliveUntilRevoked) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto lease = cli->Grant(Background(), 3);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  EXPECT_EQ(lease->ttl, 3);
  ASSERT_TRUE(cli->Put(Background(), "/microservices/data-service/1", "{}", lease->id).ok());
  // A single refresh returns the renewed time to live, which is the full 3 seconds again.
  auto ttl = cli->KeepAliveOnce(Background(), lease->id);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_EQ(*ttl, 3);

  std::atomic<bool> lost{false};
  // The callback is run by the keep-alive and not by this test, so the flag it sets is atomic.
  auto ka = cli->KeepAlive(Background(), lease->id, [&] { lost = true; });
  ASSERT_TRUE(ka.ok()) << ka.error().Text();
  auto got = cli->Get(Background(), "/microservices/data-service/1", false);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  // The key is tied to the lease, which is what makes it disappear when the lease is revoked
  // below.
  EXPECT_EQ(got->kvs[0].lease, lease->id);

  // Revoked behind the keep-alive's back: the key goes, the keep-alive reports it.
  ASSERT_FALSE(cli->Revoke(Background(), lease->id));
  ASSERT_TRUE(WaitFor([&] { return lost.load(); }));
  got = cli->Get(Background(), "/microservices/data-service/1", false);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->kvs.empty());
  auto again = cli->KeepAliveOnce(Background(), lease->id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "etcdserver: requested lease not found");
  // For a lease that is already gone, KeepAlive fails right away, so the caller learns it from the
  // result and not from the callback.
  auto ka2 = cli->KeepAlive(Background(), lease->id, nullptr);
  EXPECT_FALSE(ka2.ok());
}

// The keep-alive carries on after a restart of etcd (which extends every lease by
// its TTL once): the lease is still there well past its TTL after the restart.
TEST_F(EtcdClientTest, KeepAliveCarriesOnAfterRestart) {
  auto cli = Connect();
  ASSERT_TRUE(cli);
  auto lease = cli->Grant(Background(), 2);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(cli->Put(Background(), "/l/k", "v", lease->id).ok());
  auto ka = cli->KeepAlive(Background(), lease->id);
  ASSERT_TRUE(ka.ok());
  server_->Stop();
  ASSERT_FALSE(server_->Restart());

  // Leases are about time: watch the lease for twice its TTL; without refreshes it
  // would be gone by then.
  const auto restarted = Clock::now();
  bool expired = false;
  // Used as a polling loop, and its result is ignored on purpose. It ends after 4 seconds, twice
  // the TTL of 2, or as soon as the lease is found gone, and `expired` tells which it was.
  WaitFor(
      [&] {
        auto ttl = cli->TimeToLive(Background(), lease->id);
        // A negative TTL is etcd's answer for a lease that no longer exists. A failed call says
        // nothing about the lease, so it does not count as expiry.
        if (ttl.ok() && *ttl < 0) expired = true;
        return expired || Clock::now() - restarted > std::chrono::seconds(4);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_FALSE(expired);
  auto got = cli->Get(Background(), "/l/k", false);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->kvs.size(), 1u);

  // Stopped, the lease runs out.
  (*ka)->Stop();
  // Proves that the refreshes kept the lease alive before: without them it expires, and its key
  // goes with it.
  ASSERT_TRUE(WaitFor([&] {
    auto ttl = cli->TimeToLive(Background(), lease->id);
    return ttl.ok() && *ttl < 0;
  }));
  got = cli->Get(Background(), "/l/k", false);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->kvs.empty());
}

class EtcdAuthTest : public EtcdClientTest {
 protected:
  // The server must be running before authentication can be enabled. A fatal failure in the base
  // SetUp only returns from there, so it is checked before `server_` is used.
  void SetUp() override {
    EtcdClientTest::SetUp();
    if (HasFatalFailure()) return;
    Error err = server_->EnableAuth("pw");
    ASSERT_FALSE(err) << err.Text();
  }
  Config AuthConfig() { return Config{.endpoints = {server_->Endpoint()}, .username = "root", .password = "pw"}; }
};

TEST_F(EtcdAuthTest, UserAndPassword) {
  auto cli = Connect(AuthConfig());
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->Put(Background(), "/a/k", "v").ok());
  auto got = cli->Get(Background(), "/a/");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->kvs.size(), 1u);
  Recorder rec;
  auto w = cli->Watch(Background(), "/a/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/a/k2", "v2").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/a/k2", "v2"); }));

  // Calls NewClient directly because Connect would record the expected failure as an error. With
  // credentials the client logs in while it is being created, so a wrong password shows up here
  // and not in the first call.
  auto wrong = NewClient(Config{.endpoints = {server_->Endpoint()}, .username = "root", .password = "nope"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "etcdserver: authentication failed, invalid user ID or password");

  // Without credentials there is nothing to log in with, so creation succeeds and the server
  // refuses the first read.
  auto anonymous = Connect(Config{.endpoints = {server_->Endpoint()}});
  ASSERT_TRUE(anonymous);
  auto denied = anonymous->Get(Background(), "/a/");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "etcdserver: user name is empty");
}

// etcd forgets its tokens when it restarts: calls and the watch authenticate again.
TEST_F(EtcdAuthTest, TokenRenewedAfterRestart) {
  auto cli = Connect(AuthConfig());
  ASSERT_TRUE(cli);
  auto writer = Connect(AuthConfig());
  ASSERT_TRUE(writer);
  Recorder rec;
  auto w = cli->Watch(Background(), "/t/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(writer->Put(Background(), "/t/a", "1").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/t/a", "1"); }));

  server_->Stop();
  ASSERT_FALSE(server_->Restart());
  // The two clients hold separate tokens, so each has to renew its own: this one in a plain read
  // and in its watch, the writer in the put below.
  auto got = cli->Get(Background(), "/t/");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto put = writer->Put(Background(), "/t/b", "2");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/t/b", "2"); })) << server_->Log();
  // The watch delivered each put once, so logging in again cost it no event and repeated none.
  EXPECT_EQ(rec.events().size(), 2u);
}

// Turning authentication off and on again drops every token: the next call is
// refused with "invalid auth token" and the client authenticates again.
TEST_F(EtcdAuthTest, TokenRenewedAfterAuthReset) {
  auto cli = Connect(AuthConfig());
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->Put(Background(), "/x/a", "1").ok());
  // Authentication is still on, so the tool needs the root login here; switching it on again below
  // works without one.
  auto off = server_->Etcdctl({"--user", "root:pw", "auth", "disable"});
  ASSERT_TRUE(off.ok() && off->exit_code == 0) << (off.ok() ? off->output : off.error().Text());
  // Without authentication the old token is ignored.
  ASSERT_TRUE(cli->Get(Background(), "/x/").ok());
  auto on = server_->Etcdctl({"auth", "enable"});
  ASSERT_TRUE(on.ok() && on->exit_code == 0) << (on.ok() ? on->output : on.error().Text());
  // The client still holds its old token. The refusal and the new login happen inside the call, so
  // the caller sees only the successful read.
  auto got = cli->Get(Background(), "/x/");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->kvs.size(), 1u);
  Recorder rec;
  // A watch opened after the renewal has to use the new token too.
  auto w = cli->Watch(Background(), "/x/", 0, rec.Callback());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cli->Put(Background(), "/x/b", "2").ok());
  ASSERT_TRUE(WaitFor([&] { return rec.HasValue("/x/b", "2"); }));
}

// Authentication switched on after the client was made (with credentials): the
// client had no token and gets one on the first refusal.
TEST(EtcdAuthLate, TokenObtainedWhenAuthTurnedOn) {
  // Starts its own server instead of using the fixture, because authentication must still be off
  // when the client is created.
  auto server = EtcdServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto cli = NewClient(Config{.endpoints = {(*server)->Endpoint()}, .username = "root", .password = "pw"});
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  ASSERT_FALSE((*server)->EnableAuth("pw"));
  auto put = (*cli)->Put(Background(), "/late", "1");
  ASSERT_TRUE(put.ok()) << put.error().Text();
}

TEST_F(EtcdAuthTest, UnreachableClusterFailsCreation) {
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // With credentials the client must reach etcd to log in, so creation itself fails, whereas a
  // client without them is created even when the cluster is down. The dial timeout of one second
  // limits the wait.
  auto cli = NewClient(Config{.endpoints = {dead}, .dial_timeout_seconds = 1, .username = "root", .password = "pw"});
  ASSERT_FALSE(cli.ok());
  EXPECT_NE(cli.error().Text().find("context deadline exceeded"), std::string::npos) << cli.error().Text();
}

}  // namespace
}  // namespace morvanta::etcd
