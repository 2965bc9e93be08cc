// Load generator for /write: Prometheus-shaped remote-write requests (by
// default 2,000 series of one sample each, 10 labels per series, fresh
// timestamps on every request) over N keep-alive connections.
//
//   write_load --port P [--host 127.0.0.1] [--connections 8] [--duration 10]
//              [--warmup 1] [--series 2000] [--labels 10]
//              [--ca-file F | --insecure 1] [--server-name N]
//              [--basic-auth user:password] [--wrong-passwords 1]
//
// --ca-file sends over HTTPS, the server verified against the CA file F
// (its certificate must name N, "localhost" by default); --insecure 1 sends
// over HTTPS without verifying the server. --basic-auth adds
// "Authorization: Basic ..." to every request. Without these the requests
// are plain HTTP, as before. --wrong-passwords 1 makes a flood of refused
// requests: the user of --basic-auth with a password never sent before on
// every request, each on a connection of its own (the server ends it after
// its refusal); a request counts when it is answered 401.
//
// Prints one line of key=value figures: requests, samples, errors,
// samples_per_sec and latency percentiles in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https_write_client.h"
#include "load_window.h"
#include "protocol/codec.h"
#include "support/write_body.h"

namespace {

using Clock = std::chrono::steady_clock;

using lpa::bench::nowMs;

struct Options : lpa::bench::LoadShape {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string caFile, serverName = "localhost", basicAuth;
  bool insecure = false;
  bool wrongPasswords = false;

  bool plain() const { return caFile.empty() && !insecure && basicAuth.empty(); }
};

void varint(std::string& out, uint64_t v) { lpa::appendVarint(out, v); }

// The request body of one connection: each series' labels are encoded once;
// every request appends fresh samples and compresses.
class BodyMaker {
 public:
  BodyMaker(const Options& o, int shard) {
    for (int s = 0; s < o.series; ++s) {
      std::string ls;
      auto label = [&](const std::string& n, const std::string& v) { ls += pbtest::label(n, v); };
      label("__name__", "bench_metric_" + std::to_string(s % 100));
      label("instance", "host-" + std::to_string(s / 100) + ":9100");
      label("job", "node");
      label("shard", std::to_string(shard));
      for (int k = 4; k < o.labels; ++k) label("label_" + std::to_string(k), "value_" + std::to_string(s * 7 + k));
      labels_.push_back(std::move(ls));
    }
  }

  std::string next(int64_t tsMs, uint64_t seq) {
    raw_.clear();
    std::string sample;
    for (size_t s = 0; s < labels_.size(); ++s) {
      sample.clear();
      sample.push_back(0x09);
      double v = static_cast<double>(seq * 31 + s);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      for (int k = 0; k < 8; ++k) sample.push_back(static_cast<char>(bits >> (8 * k)));
      sample.push_back(0x10);
      varint(sample, static_cast<uint64_t>(tsMs));
      // TimeSeries: labels, then one sample.
      const size_t tsLen = labels_[s].size() + 1 + 1 + sample.size();  // sample tag + length byte
      raw_.push_back(0x0a);
      varint(raw_, tsLen);
      raw_.append(labels_[s]);
      raw_.push_back(0x12);
      raw_.push_back(static_cast<char>(sample.size()));
      raw_.append(sample);
    }
    return lpa::protocol::compressBody(raw_);
  }

 private:
  std::vector<std::string> labels_;
  std::string raw_;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::stoi(v);
    else if (a == "--ca-file")
      o.caFile = v;
    else if (a == "--insecure")
      o.insecure = v == "1";
    else if (a == "--server-name")
      o.serverName = v;
    else if (a == "--basic-auth")
      o.basicAuth = v;
    else if (a == "--wrong-passwords")
      o.wrongPasswords = v == "1";
    else if (!o.take(a, v))
      return false;
  }
  return o.port > 0 && o.connections > 0 && o.series > 0 && o.labels >= 4 && (o.caFile.empty() || !o.insecure) &&
         (!o.wrongPasswords || o.basicAuth.find(':') != std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: write_load --port P [--host H] [--connections N] [--duration S] [--warmup S] "
                 "[--series N] [--labels N>=4] [--ca-file F | --insecure 1] [--server-name N] "
                 "[--basic-auth user:password] [--wrong-passwords 1]\n");
    return 2;
  }
  lpa::bench::ClientSettings cs;
  cs.port = static_cast<uint16_t>(o.port);
  cs.tls = !o.caFile.empty() || o.insecure;
  cs.caFile = o.caFile;
  cs.insecure = o.insecure;
  cs.serverName = o.serverName;
  if (!o.basicAuth.empty()) cs.extraHeaders = lpa::test::basicAuthorizationLine(o.basicAuth);
  cs.closeAfterEach = o.wrongPasswords;
  const std::string floodUser = o.basicAuth.substr(0, o.basicAuth.find(':') + 1);
  const int wanted = o.wrongPasswords ? 401 : 200;
  std::unique_ptr<lpa::bench::TlsContext> tls;
  if (cs.tls) {
    std::string error;
    tls = lpa::bench::TlsContext::make(cs, error);
    if (!tls) {
      std::fprintf(stderr, "write_load: %s\n", error.c_str());
      return 1;
    }
  }
  lpa::bench::LoadWindow window;
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      BodyMaker maker(o, c);
      // Plain HTTP without extra headers goes through the tests' client, as
      // it always has; the other cases through the HTTPS-capable one.
      lpa::testing::write::HttpClient plainClient(static_cast<uint16_t>(o.port));
      lpa::bench::HttpsWriteClient client(cs, tls.get());
      std::vector<double> mine;
      uint64_t seq = 0;
      // The next body is made while the current request is in flight, as a
      // sender that prepares its batches ahead does.
      std::string body = maker.next(nowMs(), seq++);
      while (!window.stopped()) {
        auto following = std::async(std::launch::async, [&maker, s = seq++] { return maker.next(nowMs(), s); });
        const bool counted = window.measuring();
        const auto t0 = Clock::now();
        std::string wrong;
        if (o.wrongPasswords) {
          wrong = lpa::test::basicAuthorizationLine(floodUser + "wrong-" + std::to_string(c) + "-" +
                                                    std::to_string(seq) + "-" + std::to_string(nowMs()));
        }
        auto a = o.plain() ? plainClient.post("/write", std::move(body))
                           : client.post("/write", body, o.wrongPasswords ? &wrong : nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        body = following.get();
        if (!counted || window.stopped()) continue;
        if (a.status == wanted) {
          window.counted(mine, ms);
        } else {
          window.failed(std::to_string(a.status) + " " + a.body + a.error);
        }
      }
      window.keep(mine);
    });
  }
  window.run(o.warmup, o.duration, threads);
  return window.report(o.connections, o.series, o.labels);
}
