// The real binary against clients that are broken or hostile, over real
// sockets: each answer is the sound one, memory and threads stay bounded,
// and the process goes on serving afterwards. No database is needed: the
// requests never get as far as one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/adapter_test.h"
#include "integration/process_util.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace lpa {
namespace {

using test::RawConnection;
using test::simpleRequest;

constexpr long kMiB = 1024 * 1024;

using test::openDescriptors;
using test::procStatus;
using test::raiseDescriptorLimit;

long rssBytes(pid_t pid) { return procStatus(pid, "VmRSS") * 1024; }
long threads(pid_t pid) { return procStatus(pid, "Threads"); }

using testing::eventually;

class HostileClient : public test::BareAdapterTest {
 protected:
  void SetUp() override {
    // Room for many sockets here and in the child, which inherits the limit.
    haveDescriptors_ = raiseDescriptorLimit(12000);
    BareAdapterTest::SetUp();
  }

  // The process answers a new client: the check after every hostile row.
  void expectServing() {
    auto r = test::exchange(port_, simpleRequest("GET", "/"));
    ASSERT_TRUE(r) << "no answer; stderr:\n" << proc_->stderrText();
    EXPECT_EQ(r->status, 200);
  }

  // Opens `n` connections that send nothing.
  std::vector<std::unique_ptr<RawConnection>> idleConnections(int n) {
    std::vector<std::unique_ptr<RawConnection>> conns;
    conns.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConnection>(port_, 10));
      if (!conns.back()->connected()) {
        ADD_FAILURE() << "connection " << i << " failed";
        break;
      }
    }
    return conns;
  }

  bool haveDescriptors_ = false;
};

TEST_F(HostileClient, OversizeHeaderFieldOrTrailerGets431) {
  const std::string huge(70000, 'a');
  auto field = test::exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + huge + "\r\n\r\n");
  ASSERT_TRUE(field) << proc_->stderrText();
  EXPECT_EQ(field->status, 431);
  auto name = test::exchange(port_, "GET / HTTP/1.1\r\nHost: t\r\n" + huge + ": x\r\n\r\n");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->status, 431);
  auto trailer = test::exchange(port_,
                                "POST /write HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "1\r\nx\r\n0\r\nX-T: " +
                                    huge + "\r\n\r\n");
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->status, 431);
  expectServing();
}

TEST_F(HostileClient, MalformedChunkSizeGets400) {
  for (std::string body : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcdef\r\n0\r\n\r\n", "-1\r\nx\r\n0\r\n\r\n"}) {
    auto r = test::exchange(port_, "POST /write HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
  }
  expectServing();
}

TEST_F(HostileClient, AnnouncedHugeBodiesAreRefusedBeforeReading) {
  ASSERT_TRUE(haveDescriptors_);
  expectServing();
  long before = rssBytes(proc_->pid());
  // Thirty connections announce 64 MiB each and send nothing.
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 30; ++i) {
    conns.push_back(std::make_unique<RawConnection>(port_, 10));
    ASSERT_TRUE(conns.back()->send("POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n\r\n"));
  }
  for (auto& c : conns) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_NE(r->body.find("larger than 33554432 bytes"), std::string::npos) << r->body;
  }
  EXPECT_LT(rssBytes(proc_->pid()) - before, 64 * kMiB);

  // Ten billion bytes announced and sent as fast as possible: the answer
  // comes first, and memory does not follow the bytes.
  RawConnection fast(port_, 10);
  ASSERT_TRUE(fast.send("POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n"));
  std::thread sender([fd = fast.fd()] {
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 200; ++i) {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  auto r = fast.readResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_LT(rssBytes(proc_->pid()) - before, 64 * kMiB);
  expectServing();
}

TEST_F(HostileClient, TenThousandIdleConnectionsCostNoThreads) {
  if (!haveDescriptors_) GTEST_SKIP() << "the descriptor hard limit is below 12000";
  expectServing();
  long threads0 = threads(proc_->pid());
  long rss0 = rssBytes(proc_->pid());
  auto conns = idleConnections(10000);
  ASSERT_EQ(conns.size(), 10000u);
  ASSERT_TRUE(eventually([&] { return openDescriptors(proc_->pid()) >= 10000; }))
      << openDescriptors(proc_->pid()) << " descriptors open";
  expectServing();  // a new client is served beside them
  EXPECT_LE(threads(proc_->pid()), threads0 + 64);
  long grown = rssBytes(proc_->pid()) - rss0;
  EXPECT_LT(grown, 200 * kMiB) << grown / kMiB << " MiB";
  // Every one of them can still ask something.
  for (size_t i = 0; i < conns.size(); i += 1000) {
    ASSERT_TRUE(conns[i]->send(simpleRequest("GET", "/")));
    auto r = conns[i]->readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  conns.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors(proc_->pid()) < 100; }));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory on purpose: only the C
  // library's heap is expected to give it back.
  EXPECT_TRUE(eventually([&] { return rssBytes(proc_->pid()) - rss0 < 64 * kMiB; }))
      << (rssBytes(proc_->pid()) - rss0) / kMiB << " MiB above the start";
#endif
  expectServing();
}

TEST_F(HostileClient, MoreIdleConnectionsThanDescriptorsStillServeNewClients) {
  if (!haveDescriptors_) GTEST_SKIP() << "the descriptor hard limit is below 12000";
  rlimit low{1024, 1024};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  auto conns = idleConnections(1500);
  ASSERT_EQ(conns.size(), 1500u);
  // The server made room by closing the connections idle for longest.
  ASSERT_TRUE(eventually([&] { return conns.front()->peerClosed(); }));
  auto start = std::chrono::steady_clock::now();
  RawConnection client(port_, 5);
  ASSERT_TRUE(client.connected());
  // A write whose body does not decode: answered without a database.
  ASSERT_TRUE(client.send("POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nxxxxx"));
  auto r = client.readResponse();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << proc_->stderrText();
  EXPECT_EQ(r->status, 400);
  EXPECT_LT(took, std::chrono::seconds(2));
  // The newest idle connections were kept.
  ASSERT_TRUE(conns.back()->send(simpleRequest("GET", "/")));
  auto kept = conns.back()->readResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_LT(openDescriptors(proc_->pid()), 1024);
}

}  // namespace
}  // namespace lpa
