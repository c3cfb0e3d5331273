#include "bench/cpu_sampler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace tervik::bench {

namespace {

Nanos saturating_sub(Nanos a, Nanos b) {
  return a > b ? a - b : Nanos{0};
}

double seconds(Nanos d) {
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

// The whole content of a small file below `dir`, or nothing.
std::optional<std::string> read_small(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 64 * 1024) return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> leading_number(std::string_view s) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// utime + stime of a stat file's text, in nanoseconds. The name in parentheses may hold anything, so fields are
// counted after the last ')'; utime and stime are fields 14 and 15, the 12th and 13th after it.
std::optional<Nanos> stat_tick_time(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    if (field >= 14) {
      const auto v = leading_number(token);
      if (!v) return std::nullopt;
      ticks += *v;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  static const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return Nanos{static_cast<std::int64_t>(ticks * (1'000'000'000 / static_cast<std::uint64_t>(hz)))};
}

std::uint64_t read_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return 0;
#endif
}

double calibrate_tsc_rate() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t c0 = read_tsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t c1 = read_tsc();
  const auto t1 = std::chrono::steady_clock::now();
  const double elapsed = t1 > t0 ? std::chrono::duration<double>(t1 - t0).count() : 0.0;
  return static_cast<double>(c1 - c0) / elapsed;  // 0 / 0 gives NaN; conversions then give zero
}

}  // namespace

double tsc_rate() {
  static std::once_flag once;
  static double rate = 0.0;
  std::call_once(once, [] { rate = calibrate_tsc_rate(); });
  return rate;
}

Nanos cycles_to_duration(std::uint64_t cycles) {
  const double rate = tsc_rate();
  if (!(rate > 0.0) || !std::isfinite(rate)) return Nanos{0};
  const double ns = std::nearbyint(static_cast<double>(cycles) / rate * 1e9);
  if (!(ns < 9.2e18)) return Nanos::max();
  return Nanos{static_cast<std::int64_t>(ns)};
}

std::optional<ProcessProbe> ProcessProbe::open(bool found, std::uint32_t pid) {
  if (!found || pid == 0) return std::nullopt;
  ProcessProbe p;
  p.pid_ = pid;
  p.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!p.pidfd_) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  p.proc_dir_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p.proc_dir_) return std::nullopt;
  return p;
}

bool ProcessProbe::alive() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  const int rc = ::poll(&p, 1, 0);
  return rc == 0;  // the pidfd turns readable when the process exits
}

std::optional<Nanos> ProcessProbe::exact_runtime() const {
  if (!alive()) return std::nullopt;
  clockid_t clock{};
  if (::clock_getcpuclockid(static_cast<pid_t>(pid_), &clock) != 0) return std::nullopt;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

std::optional<Nanos> ProcessProbe::tick_time() const {
  if (!alive()) return std::nullopt;
  const auto stat = read_small(proc_dir_.get(), "stat");
  if (!stat) return std::nullopt;
  return stat_tick_time(*stat);
}

std::vector<ThreadInfo> list_process_threads(const ProcessProbe& process) {
  std::vector<ThreadInfo> out;
  UniqueFd task(::openat(process.proc_dir(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!task) return out;
  DIR* dir = ::fdopendir(::dup(task.get()));
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const auto tid = leading_number(e->d_name);
    if (!tid || *tid == 0 || *tid > UINT32_MAX) continue;
    ThreadInfo t;
    t.tid = static_cast<std::uint32_t>(*tid);
    t.dir = UniqueFd(::openat(task.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.dir) continue;
    if (auto comm = read_small(t.dir.get(), "comm")) {
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      t.name = std::move(*comm);
    }
    out.push_back(std::move(t));
  }
  ::closedir(dir);
  return out;
}

std::optional<ThreadSample> sample_thread(const ThreadInfo& thread) {
  const auto schedstat = read_small(thread.dir.get(), "schedstat");
  const auto stat = read_small(thread.dir.get(), "stat");
  if (!schedstat || !stat) return std::nullopt;
  const auto runtime = leading_number(*schedstat);
  const auto ticks = stat_tick_time(*stat);
  if (!runtime || !ticks || *runtime > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return ThreadSample{Nanos{static_cast<std::int64_t>(*runtime)}, *ticks};
}

ProcessCpuSampler ProcessCpuSampler::start(std::optional<std::uint32_t> pid) {
  ProcessCpuSampler s;
  s.process_ = ProcessProbe::open(pid.has_value(), pid.value_or(0));
  (void)tsc_rate();  // the one calibration happens before the first interval, not inside it
  if (!s.process_) return s;
  s.previous_exact_ = s.process_->exact_runtime();
  s.previous_ticks_ = s.process_->tick_time();
  s.threads_.emplace();
  s.discover();
  return s;
}

void ProcessCpuSampler::discover() {
  for (auto& t : list_process_threads(*process_)) {
    if (threads_->contains(t.tid)) continue;  // the tracked entry keeps its own folder and reading
    const auto reading = sample_thread(t);
    if (!reading) continue;
    const std::uint32_t tid = t.tid;
    threads_->emplace(tid, Tracked{std::move(t), reading->runtime});
  }
}

IntervalFigures ProcessCpuSampler::sample_interval(double wall_secs) {
  IntervalFigures f;
  std::optional<Nanos> process_delta;
  if (process_) {
    if (const auto now = process_->exact_runtime(); now && previous_exact_) {
      process_delta = saturating_sub(*now, *previous_exact_);
      previous_exact_ = now;
      f.exact_pct = seconds(*process_delta) / wall_secs * 100.0;
    }
    if (const auto now = process_->tick_time(); now && previous_ticks_) {
      f.ticks_pct = seconds(saturating_sub(*now, *previous_ticks_)) / wall_secs * 100.0;
      previous_ticks_ = now;
    }
  }
  if (!threads_ || !process_delta) return f;

  std::map<std::string, Nanos> by_name;
  std::vector<std::uint32_t> gone;
  for (auto& [tid, tracked] : *threads_) {
    const auto reading = sample_thread(tracked.info);
    if (!reading) {
      // Exited (or unreadable): its runtime since the last reading stays with the process and shows as
      // unattributed.
      gone.push_back(tid);
      continue;
    }
    const std::string name = tracked.info.name.empty() ? std::string(kUnnamedThread) : tracked.info.name;
    by_name[name] += saturating_sub(reading->runtime, tracked.previous);
    tracked.previous = reading->runtime;
  }
  for (const auto tid : gone) threads_->erase(tid);

  Nanos attributed{0};
  for (const auto& [name, d] : by_name) attributed += d;
  const Nanos unattributed = saturating_sub(*process_delta, attributed);
  if (unattributed > kRediscoverAbove) {
    ++discovery_passes_;
    discover();
  }
  if (unattributed > Nanos{0}) by_name[std::string(kUnattributed)] = unattributed;
  std::map<std::string, double> pct;
  for (const auto& [name, d] : by_name) pct[name] = seconds(d) / wall_secs * 100.0;
  f.thread_pct = std::move(pct);
  return f;
}

}  // namespace tervik::bench
