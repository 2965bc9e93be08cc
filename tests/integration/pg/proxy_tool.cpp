// lpa-test-proxy: the wire proxy of the integration tests as a program of its
// own, so that the adapter can be run by hand against a PostgreSQL server
// standing in for a Lumrin server (scripts/run.sh). It forwards every
// connection with the proxy's rewrites of what PostgreSQL reads differently.
//
//   lpa-test-proxy -target HOST:PORT [-port-file PATH] [-pass-tls]
//
// It listens on 127.0.0.1 on a free port, prints "listening on
// 127.0.0.1:<port>" on standard output and, with -port-file, writes the port
// number to PATH (complete when the file appears). TLS requests are refused,
// so clients go on in plain text and the rewrites apply; -pass-tls forwards
// them to the server instead. SIGINT or SIGTERM ends it, unless ignored
// from the start.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "integration/pg/proxy.h"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "lpa-test-proxy: %s\nusage: lpa-test-proxy -target HOST:PORT [-port-file PATH] [-pass-tls]\n",
               why.c_str());
  return 2;
}

bool writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, portFile;
  bool passTls = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-target" && i + 1 < argc) {
      target = argv[++i];
    } else if (a == "-port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (a == "-pass-tls") {
      passTls = true;
    } else {
      return usage("unknown or incomplete option " + std::string(a));
    }
  }
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return usage("-target HOST:PORT is required");
  const std::string host = target.substr(0, colon);
  char* end = nullptr;
  const long port = std::strtol(target.c_str() + colon + 1, &end, 10);
  if (end == target.c_str() + colon + 1 || *end != '\0' || port < 1 || port > 65535) {
    return usage("the target port must be 1 to 65535");
  }

  // Blocked before the proxy's thread starts, which inherits the mask:
  // sigwait below takes the signals on this thread.
  // A signal ignored at start stays ignored, as for any background job
  // (a shell script's Ctrl-C then reaches the script, which stops the
  // proxy after what depends on it).
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&stop, s);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto proxy = lpa::testing::PgProxy::start(host, static_cast<int>(port));
  if (!proxy) {
    std::fprintf(stderr, "lpa-test-proxy: %s\n", proxy.error().text().c_str());
    return 1;
  }
  if (!passTls) (*proxy)->setSslAnswer(lpa::testing::SslAnswer::Refuse);
  if (!portFile.empty() && !writePortFile(portFile, (*proxy)->port())) {
    std::fprintf(stderr, "lpa-test-proxy: cannot write %s\n", portFile.c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d, forwarding to %s\n", (*proxy)->port(), target.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  proxy->reset();
  return 0;
}
