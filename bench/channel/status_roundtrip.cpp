// Measures sequential "status" round trips per second through the engine's pipes and through
// a line-echo process in the same run, alternating rounds so both see the same machine load.
// Usage: bench_status_roundtrip [round trips per round] [rounds]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Child {
 public:
  explicit Child(const char* path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(path, path, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // One request line out, one reply line back.
  void roundTrip(const std::string& line) {
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        pending_.erase(0, nl + 1);
        return;
      }
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) std::abort();
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_;
  int to_, from_;
  std::string pending_;
};

double perSecond(Child& child, int count) {
  std::string line = R"({"id":1,"method":"status"})" "\n";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) child.roundTrip(line);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Child engine(QUILLON_ENGINE_PATH);
  Child echo(QUILLON_ECHO_PATH);
  perSecond(engine, 1000);  // warm up both
  perSecond(echo, 1000);
  std::vector<double> e, x;
  for (int r = 0; r < rounds; ++r) {
    e.push_back(perSecond(engine, count));
    x.push_back(perSecond(echo, count));
  }
  double em = median(e), xm = median(x);
  std::printf("status round trips/s: engine %.0f, line echo %.0f, ratio %.2f (median of %d rounds of %d)\n", em, xm,
              em / xm, rounds, count);
  return 0;
}
