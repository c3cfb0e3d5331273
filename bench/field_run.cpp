#include "bench/field_run.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/field_report.hpp"
#include "bench/game_process_scan.hpp"
#include "bench/report.hpp"
#include "common/atomic_file.hpp"

namespace tervik::bench {

namespace asio = boost::asio;

namespace {

using Steady = std::chrono::steady_clock;

std::uint64_t whole_ms(MonoTime since, MonoTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t whole_s(MonoTime since, MonoTime now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

asio::awaitable<void> sleep_until(Steady::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
}

// Ticks of an interval whose first tick comes at once; a late tick does not make the next one come sooner
// than one interval after it.
class Interval {
 public:
  explicit Interval(std::chrono::nanoseconds period) : period_(period), next_(Steady::now()) {}
  asio::awaitable<void> tick() {
    co_await sleep_until(next_);
    next_ = std::max(next_ + std::chrono::duration_cast<Steady::duration>(period_), Steady::now());
  }

 private:
  std::chrono::nanoseconds period_;
  Steady::time_point next_;
};

// Replaced whole through a sibling, so whoever waits for the file never reads it half written.
std::expected<void, std::string> write_ready_file(const std::string& path, std::uint64_t armed_ready_ms) {
  const std::string line = std::to_string(armed_ready_ms) + "\n";
  const std::filesystem::path target(path);
  auto written = write_file_through(target, temporary_sibling(target),
                                    ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Every way out of the run after the capture was made goes through here: the game leaves capture (when asked)
// and everything the capture started ends.
asio::awaitable<CommandOutcome> end_run(std::unique_ptr<FieldCapture>& capture, bool stop, CommandOutcome outcome) {
  if (stop) capture->stop();
  co_await capture->release();
  capture.reset();
  co_return outcome;
}

}  // namespace

bool past_limit(MonoTime since, MonoTime now, std::chrono::nanoseconds limit) noexcept {
  return now - since > limit;
}

asio::awaitable<CommandOutcome> v3field_task(FieldSettings settings, FieldEnvironment env, std::ostream& out,
                                             std::ostream& err) {
  const Clock& clock = *env.clock;
  const FieldTiming timing = env.timing;
  FieldRun run;

  // 1. A game that already runs has sockets the capture never saw being opened.
  if (env.find_game) {
    if (const auto pid = env.find_game(settings.game)) {
      run.already_running = true;
      err << "warning: " << settings.game << " (pid " << *pid << ") is already running; its sockets predate the capture"
          << '\n';
      err.flush();
    }
  }

  // 2 and 3. The control-plane client and the capture, armed for the game.
  auto made = env.make_capture(settings, co_await asio::this_coro::executor);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::unique_ptr<FieldCapture> capture = std::move(*made);
  const MonoTime capture_start = clock.mono_now();
  capture->start();

  // 4. Readiness: a capture and an armed session with an established relay session.
  {
    Interval interval(timing.ready_interval);
    for (;;) {
      co_await interval.tick();
      capture->supervise();
      const MonoTime now = clock.mono_now();
      if (capture->armed_ready()) {
        run.armed_ready_ms = whole_ms(capture_start, now);
        break;
      }
      if (past_limit(capture_start, now, timing.ready_limit)) {
        auto ended = co_await end_run(capture, true,
                                      std::unexpected(std::string("capture or armed session not ready within 120 s")));
        co_return ended;
      }
    }
  }
  out << "READY after " << run.armed_ready_ms << " ms: start " << settings.game << " now" << '\n';
  out.flush();
  if (settings.ready_file) {
    auto written = write_ready_file(*settings.ready_file, run.armed_ready_ms);
    if (!written) {
      auto ended = co_await end_run(capture, true, std::unexpected("ready file: " + written.error()));
      co_return ended;
    }
  }
  const MonoTime ready_at = clock.mono_now();

  // 5. The game's first traffic.
  FieldGame game;
  for (;;) {
    capture->supervise();
    if (auto routed = capture->routed_game()) {
      game = *routed;
      break;
    }
    if (past_limit(ready_at, clock.mono_now(), std::chrono::seconds(settings.wait_game_secs))) {
      auto ended = co_await end_run(
          capture, true,
          std::unexpected(settings.game + " did not start within " + std::to_string(settings.wait_game_secs) + " s"));
      co_return ended;
    }
    co_await sleep_until(Steady::now() + std::chrono::duration_cast<Steady::duration>(timing.wait_poll));
  }
  run.pid = game.pid;
  run.adopted_armed = game.adopted_armed;
  const MonoTime game_start = clock.mono_now();
  // Both terms are bounded (a week at most, and the clock's reading), so the sum cannot overflow.
  const MonoTime deadline = game_start + std::chrono::seconds(settings.secs);

  // 6. The measured run.
  std::optional<ipc::DatapathStats> last_seen;
  {
    Interval interval(timing.sample_interval);
    while (clock.mono_now() < deadline) {
      if (!run.plan_ready_ms && capture->game_plan_ready()) run.plan_ready_ms = whole_ms(game_start, clock.mono_now());
      co_await interval.tick();
      capture->supervise();
      FieldReadings readings = capture->read(game.pid);
      if (!readings.game) break;
      auto sample = build_field_sample(whole_s(game_start, clock.mono_now()), *readings.game, readings);
      if (!sample) {
        auto ended = co_await end_run(capture, true, std::unexpected(std::move(sample.error())));
        co_return ended;
      }
      out << write_compact_report(*sample) << '\n';
      out.flush();
      run.timeline.push_back(std::move(*sample));
      last_seen = std::move(readings.game);
      const auto still = capture->routed_game();
      if (!still || still->pid != game.pid) break;
    }
  }

  // 7. The end.
  run.final_readings = capture->read(game.pid);
  if (run.final_readings.game) {
    run.final_game = *run.final_readings.game;
  } else if (last_seen) {
    run.final_game = *last_seen;
  } else {
    auto ended = co_await end_run(capture, true, std::unexpected(std::string("no datapath statistics for the game")));
    co_return ended;
  }
  auto released = co_await end_run(capture, true, json::JsonValue::null());
  (void)released;
  co_await sleep_until(Steady::now() + std::chrono::duration_cast<Steady::duration>(timing.final_pause));
  auto report = build_field_report(settings, run);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return std::move(*report);
}

FieldEnvironment default_field_environment() {
  FieldEnvironment env;
  env.make_capture = service_field_capture;
  env.find_game = [](std::string_view game) { return scan_for_game(game); };
  return env;
}

CommandOutcome run_v3field(const BenchOptions& options, std::ostream& out, std::ostream& err, FieldEnvironment env) {
  auto settings = read_field_settings(options);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // One thread: the run's task, the sessions' tasks and the control-plane client's completions; the capture's
  // own threads meet them only through capture supervision's locked calls.
  std::optional<asio::io_context> made;
  try {
    made.emplace(1);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  asio::io_context& runtime = *made;
  std::optional<CommandOutcome> outcome;
  asio::co_spawn(runtime, v3field_task(std::move(*settings), std::move(env), out, err),
                 [&outcome](std::exception_ptr failure, CommandOutcome result) {
                   if (failure) {
                     outcome = std::unexpected(std::string("the field test ended by an internal fault"));
                     return;
                   }
                   outcome = std::move(result);
                 });
  while (!outcome && runtime.run_one() > 0) {
  }
  if (!outcome) return std::unexpected(std::string("the field test ended by an internal fault"));
  return std::move(*outcome);
}

}  // namespace tervik::bench
