/*
 * Starts child processes for tests, collects their output and inspects them through /proc.
 * Process::start() gives the child two pipes, and one reader thread for each appends to out_ or
 * err_ under mu_. exited(), wait() and kill() collect the exit status through reap(), which sets
 * done_ so that the pid is not waited for or signalled again. Complete output is available only
 * after the readers are joined, which wait() and kill() do before filling the result.
 */
#include "integration/process_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace lpa::test {

namespace {

using Clock = std::chrono::steady_clock;

// Owns `fd` and closes it at the end. It runs until end of file, which comes only when every copy
// of the pipe's write end is closed, including copies held by the child's own children. The lock
// is not held during the blocking read, so the text can be looked at meanwhile.
void pump(int fd, std::mutex& mu, std::string& sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu);
    sink.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return inodes;
  while (const dirent* e = ::readdir(d)) {
    char target[256];
    std::string link = dir + "/" + e->d_name;
    // readlink adds no terminating zero, hence the spare byte. It fails on "." and "..", which are
    // not links and are skipped below.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    // A socket's link reads like socket:[12345]; files and pipes do not match.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

}  // namespace

// The kernel's tables list sockets without their process, so they are matched by inode with the
// descriptors that `pid` holds. The result is empty if those cannot be read, and a port listening
// on both IPv4 and IPv6 appears twice.
std::vector<uint16_t> listeningPorts(pid_t pid) {
  std::vector<uint16_t> ports;
  auto inodes = socketInodes(pid);
  if (inodes.empty()) return ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      // Address and port are in hexadecimal: 0100007F:1F90 is port 8080. The last colon is the
      // separator in both tables.
      auto colon = local.rfind(':');
      ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::unique_ptr<Process> Process::start(const ProcessSpec& launch) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile, where a stray write
  // end would delay end of file. The dup2 copies made for the child do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else of the test reaches the child: an inherited listening
  // socket (of a proxy, say) would keep its port open and be taken for the
  // child's own by waitForPort().
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Takes effect in the child only; the test's own working directory stays as it is.
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.workDir.c_str());

  // The strings must all be in place before pointers to them are taken, as growing the vector
  // could move them. The same holds for the environment below.
  std::vector<std::string> argvStore;
  argvStore.push_back(launch.argv0.empty() ? launch.path : launch.argv0);
  argvStore.insert(argvStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Process> p(new Process());
  // The path is used as given, without a search in PATH. After the spawn the parent closes its
  // write ends; otherwise the readers would never see end of file.
  int rc = posix_spawn(&p->pid_, launch.path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    p->done_ = true;  // nothing to end when `p` goes
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return nullptr;
  }
  // The threads use the object through a plain pointer. That holds because the object stays at its
  // heap address and the destructor joins both threads before the members go.
  Process* self = p.get();
  p->outReader_ = std::thread([self, fd = outPipe[0]] { pump(fd, self->mu_, self->out_); });
  p->errReader_ = std::thread([self, fd = errPipe[0]] { pump(fd, self->mu_, self->err_); });
  return p;
}

Process::~Process() {
  // The joins below still matter after a kill or a normal exit: destroying a joinable std::thread
  // ends the program.
  if (!done_) (void)kill();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Sets either the exit status or the signal, never both. Call it only with a status that waitpid
// returned for this child; from then on the system may give the pid to another process.
void Process::reap(int status) {
  done_ = true;
  if (WIFEXITED(status)) {
    result_.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

bool Process::exited() {
  if (done_) return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 at once while the child still runs.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reap(status);
  return done_;
}

std::string Process::stdoutText() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::stderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Returns the first port found, or 0 when the child exits or the time runs out first.
uint16_t Process::waitForPort(int guardSeconds) {
  auto until = Clock::now() + std::chrono::seconds(guardSeconds);
  while (Clock::now() < until) {
    auto ports = listeningPorts(pid_);
    if (!ports.empty()) return ports.front();
    if (exited()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool Process::waitForStderr(std::string_view text, int guardSeconds) {
  auto until = Clock::now() + std::chrono::seconds(guardSeconds);
  while (Clock::now() < until) {
    if (stderrText().find(text) != std::string::npos) return true;
    if (exited()) {
      // The child may have written its last text just before exiting. Joining the reader makes
      // sure that all of it is in err_ before the final look.
      if (errReader_.joinable()) errReader_.join();
      return stderrText().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ProcessOutput Process::wait(int guardSeconds) {
  auto until = Clock::now() + std::chrono::seconds(guardSeconds);
  while (!exited()) {
    // On timeout the caller still gets the output so far, with SIGKILL as the signal.
    if (Clock::now() >= until) return kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  result_.out = stdoutText();
  result_.err = stderrText();
  return result_;
}

// On a child already reaped this only gathers the output, so it can be called again.
ProcessOutput Process::kill() {
  // Never with a pid of -1 or 0: kill() would signal every process this
  // user may signal, or the whole process group.
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocking is fine here, since SIGKILL cannot be caught or ignored; only an interrupted call
    // is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  result_.out = stdoutText();
  result_.err = stderrText();
  return result_;
}

ProcessOutput runProcess(const ProcessSpec& launch, int guardSeconds) {
  auto p = Process::start(launch);
  // A process that could not be started yields a default-constructed result.
  if (!p) return {};
  return p->wait(guardSeconds);
}

ProcessOutput runAdapter(const std::vector<std::string>& args, int guardSeconds) {
  ProcessSpec launch;
  // The path is not set, so the default of ProcessSpec applies.
  launch.args = args;
  return runProcess(launch, guardSeconds);
}

std::unique_ptr<Process> startAdapterOnConfig(const std::string& configPath, const std::string& yaml,
                                              std::vector<std::string> env) {
  {
    // The inner block closes the file, and so writes it out, before the child is started to read
    // it.
    std::ofstream f(configPath);
    f << yaml;
    if (!f) return nullptr;
  }
  ProcessSpec launch;
  // Port 0 lets the kernel choose a free port; waitForPort() can then find it.
  launch.args = {"-config.file", configPath, "-web.listen-address", "127.0.0.1:0"};
  launch.env = std::move(env);
  return Process::start(launch);
}

long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole key match, not just its beginning. For "VmRSS:   1234 kB" stol
    // skips the blanks, stops at the unit and returns 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..". If `pid` is the calling process, the descriptor opened by opendir is
    // counted as well.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

bool raiseDescriptorLimit(unsigned long n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
  // Raises the soft limit to the hard one, not just to `n`: with 1024 soft, 4096 hard and n = 2000
  // it becomes 4096, while n = 5000 has already failed above.
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? n : rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Gives one item of a YAML list, so several results can be joined. `extra` is appended as it is
// and needs an indent of two spaces to belong to the item.
std::string endpointYaml(const std::string& host, int port, const std::string& user, const std::string& password,
                         const std::string& schema, const std::string& extra) {
  return "- host: " + host + "\n  port: " + std::to_string(port) + "\n  user: " + user + "\n  password: " + password +
         "\n  schema: " + schema + "\n" + extra;
}

}  // namespace lpa::test
