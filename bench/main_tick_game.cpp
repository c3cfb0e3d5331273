// A game for the tick benchmark: one UDP socket, one 64-byte datagram to the server every tick, the round trip of
// each answer timed. It sends from the start (so a capture can find its socket and a router its first datagram) but
// counts only the TICKS ticks after START_FILE appears, then prints its figures on standard error. With B2B_TICKS and
// B2B_START_FILE it then keeps ticking (uncounted, so its road stays warm) until B2B_START_FILE appears, and sends
// B2B_TICKS datagrams back to back: each as soon as the previous one's answer came (or after 100 ms without it).
// Usage: tervik-tick-game IPV4 PORT INTERVAL_US TICKS START_FILE [B2B_TICKS B2B_START_FILE]
// Standard error: "port <local port>" once bound, then "result answered=<n> lost=<n> p50_ns=<n> p99_ns=<n> max_ns=<n>
// slow=<n> worst_sent_ns=<n>", and for the back-to-back part the same after "result b2b ". A percentile hides a
// stall of a few ticks in a thousand: the slowest answer, how many took 10 ms or more and when the slowest was sent
// (CLOCK_MONOTONIC, to find it in a trace or a log) show it. Before each result line comes an events line,
// "events slow=<sent>:<took>,... late=<due>:<late by>,..." ("events b2b slow=..." for the back-to-back part;
// nanoseconds, CLOCK_MONOTONIC): those slow answers, and the ticks this game itself sent 5 ms or more late. A stall
// that held up every process on the machine shows in the games of the other roads too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

bool parse(std::string_view text, unsigned long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

timespec to_timespec(std::uint64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
}

struct Datagram {
  std::uint64_t sequence = 0;
  std::uint64_t sent_ns = 0;
  char filler[48]{};
};
static_assert(sizeof(Datagram) == 64);

// An answer that took this long or longer is a stall a player notices.
constexpr std::uint64_t kSlowNs = 10'000'000u;
// A tick sent this late or later: this game itself was held up.
constexpr std::uint64_t kLateNs = 5'000'000u;
// Events kept per kind at most, a bound on the line only: a busy machine makes a game late on a few per cent of its
// ticks, and a stall missing from the list is taken for the road's own.
constexpr std::size_t kMaxEvents = 1u << 16;

struct Span {
  std::uint64_t at_ns = 0;
  std::uint64_t for_ns = 0;
};

struct Samples {
  std::vector<std::uint64_t> ns;  // round trips, in the order answered
  std::uint64_t worst_ns = 0;
  std::uint64_t worst_sent_ns = 0;
  std::uint64_t slow = 0;
  std::vector<Span> slow_spans, late_spans;

  void add(std::uint64_t sent_ns, std::uint64_t took_ns) {
    if (took_ns >= worst_ns) worst_ns = took_ns, worst_sent_ns = sent_ns;
    if (took_ns >= kSlowNs) {
      ++slow;
      if (slow_spans.size() < kMaxEvents) slow_spans.push_back({sent_ns, took_ns});
    }
    ns.push_back(took_ns);
  }
  void late(std::uint64_t due_ns, std::uint64_t by_ns) {
    if (by_ns >= kLateNs && late_spans.size() < kMaxEvents) late_spans.push_back({due_ns, by_ns});
  }
  void clear() {
    ns.clear();
    slow_spans.clear();
    late_spans.clear();
    worst_ns = worst_sent_ns = slow = 0;
  }
};

void print_spans(const std::vector<Span>& spans) {
  for (std::size_t i = 0; i < spans.size(); ++i)
    std::fprintf(stderr, "%s%lu:%lu", i ? "," : "", static_cast<unsigned long>(spans[i].at_ns),
                 static_cast<unsigned long>(spans[i].for_ns));
}

void print_result(const char* label, Samples& samples, unsigned long ticks) {
  auto& s = samples.ns;
  std::sort(s.begin(), s.end());
  const std::size_t n = s.size();
  const std::uint64_t p50 = n ? s[n / 2] : 0;
  const std::uint64_t p99 = n ? s[std::min(n - 1, n * 99 / 100)] : 0;
  std::fprintf(stderr, "events %sslow=", label);
  print_spans(samples.slow_spans);
  std::fputs(" late=", stderr);
  print_spans(samples.late_spans);
  std::fputs("\n", stderr);
  std::fprintf(stderr, "result %sanswered=%zu lost=%lu p50_ns=%lu p99_ns=%lu max_ns=%lu slow=%lu worst_sent_ns=%lu\n",
               label, n, static_cast<unsigned long>(ticks > n ? ticks - n : 0), static_cast<unsigned long>(p50),
               static_cast<unsigned long>(p99), static_cast<unsigned long>(samples.worst_ns),
               static_cast<unsigned long>(samples.slow), static_cast<unsigned long>(samples.worst_sent_ns));
}

// Warm-up ticks are numbered from 1 << 40 so a late answer to one is never taken for a counted one.
constexpr std::uint64_t kWarmup = std::uint64_t{1} << 40;
// A hang guard only: a road that never starts ends the game after ten minutes of warm-up.
constexpr std::uint64_t kGiveUpNs = 600'000'000'000u;

struct Game {
  int fd = -1;
  sockaddr_in to{};
  std::uint64_t interval_ns = 0;
  std::uint64_t warm = kWarmup;

  void send(std::uint64_t sequence) const {
    Datagram d;
    d.sequence = sequence;
    d.sent_ns = now_ns();
    (void)::sendto(fd, &d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Ticks until `ticks` counted ones were sent after `start_file` appeared, recording the counted answers; warm-up
  // ticks until then. False when the file never appeared.
  bool ticking(const char* start_file, unsigned long ticks, Samples& samples) {
    std::uint64_t counted = 0;
    bool counting = false;
    std::uint64_t next = now_ns();
    const std::uint64_t give_up = next + kGiveUpNs;
    while (counted < ticks) {
      if (!counting) {
        counting = ::access(start_file, F_OK) == 0;
        if (!counting && next > give_up) return false;
      }
      if (const std::uint64_t now = now_ns(); counting && now > next) samples.late(next, now - next);
      send(counting ? counted++ : warm++);
      next += interval_ns;
      // Answers are read until the next tick is due: the game sleeps in poll between ticks, as a game's socket does.
      for (;;) {
        const std::uint64_t now = now_ns();
        if (now >= next) break;
        pollfd p{fd, POLLIN, 0};
        const timespec wait = to_timespec(next - now);
        if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
        Datagram answer;
        while (::recv(fd, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer)) {
          if (answer.sequence < kWarmup && answer.sequence < counted)
            samples.add(answer.sent_ns, now_ns() - answer.sent_ns);
        }
      }
    }
    // The last tick's answer gets one more interval.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval_ns / 1'000'000u) + 1) > 0) {
      Datagram answer;
      while (::recv(fd, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer))
        if (answer.sequence < kWarmup) samples.add(answer.sent_ns, now_ns() - answer.sent_ns);
    }
    return true;
  }

  // `ticks` datagrams back to back, numbered from `first`: each sent once the previous one was answered, or 100 ms
  // after it was sent.
  void back_to_back(std::uint64_t first, unsigned long ticks, Samples& samples) const {
    constexpr std::uint64_t kPatienceNs = 100'000'000u;
    for (std::uint64_t seq = first; seq < first + ticks; ++seq) {
      send(seq);
      const std::uint64_t until = now_ns() + kPatienceNs;
      bool answered = false;
      while (!answered) {
        const std::uint64_t now = now_ns();
        if (now >= until) break;
        pollfd p{fd, POLLIN, 0};
        const timespec wait = to_timespec(until - now);
        if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
        Datagram answer;
        while (::recv(fd, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer)) {
          if (answer.sequence != seq) continue;  // a late answer to an earlier one
          samples.add(answer.sent_ns, now_ns() - answer.sent_ns);
          answered = true;
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, interval_us = 0, ticks = 0, b2b_ticks = 0;
  Game game;
  sockaddr_in& to = game.to;
  to.sin_family = AF_INET;
  const bool b2b = argc == 8;
  if ((argc != 6 && !b2b) || ::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || !parse(argv[2], port) || port == 0 ||
      port > 65535 || !parse(argv[3], interval_us) || interval_us == 0 || !parse(argv[4], ticks) || ticks == 0 ||
      (b2b && (!parse(argv[6], b2b_ticks) || b2b_ticks == 0))) {
    std::fputs("usage: tervik-tick-game IPV4 PORT INTERVAL_US TICKS START_FILE [B2B_TICKS B2B_START_FILE]\n", stderr);
    return 2;
  }
  const char* start_file = argv[5];
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  game.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  game.interval_ns = interval_us * 1000u;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  if (game.fd < 0 || ::bind(game.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(game.fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
    std::perror("socket");
    return 1;
  }
  std::fprintf(stderr, "port %u\n", static_cast<unsigned>(ntohs(any.sin_port)));

  Samples samples;
  samples.ns.reserve(std::max(ticks, b2b_ticks));
  if (!game.ticking(start_file, ticks, samples)) {
    std::fputs("result start file never appeared\n", stderr);
    return 1;
  }
  print_result("", samples, ticks);
  if (b2b) {
    // Uncounted ticks keep the road as it was until the back-to-back part starts.
    Samples ignored;
    ignored.ns.reserve(1);
    if (!game.ticking(argv[7], 1, ignored)) {
      std::fputs("result b2b start file never appeared\n", stderr);
      return 1;
    }
    samples.clear();
    game.back_to_back(ticks + 1, b2b_ticks, samples);
    print_result("b2b ", samples, b2b_ticks);
  }
  ::close(game.fd);
  return 0;
}
