#include "supervision/first_leg_prewarm.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "common/secure.hpp"
#include "supervision/log_target.hpp"

namespace tervik::supervision {

namespace asio = boost::asio;

namespace {

class SteadyTicker final : public PrewarmTicker {
 public:
  explicit SteadyTicker(asio::any_io_executor executor) : timer_(std::move(executor)), next_(MonoClock::now()) {}
  asio::awaitable<void> tick() override {
    next_ += std::chrono::duration_cast<MonoClock::duration>(kPrewarmTick);
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  MonoTime next_;
};

std::string dotted(std::uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

std::uint32_t saturated_us(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

/// Probes one admitted relay: up to 4 samples from up to 64 attempts within 128 ticks.
asio::awaitable<std::vector<std::uint32_t>> probe_relay(PrewarmLink& link, PrewarmTicker& ticker,
                                                        intercept::ProbeGate* gate) {
  const auto nonce_bytes = random_array<4>();
  const std::uint32_t nonce = load_le32(nonce_bytes.data());
  std::vector<std::uint32_t> rtts;
  std::uint32_t attempts = 0;
  for (std::uint32_t ticks = 0;
       ticks < kPrewarmMaxTicks && attempts < kPrewarmMaxAttempts && rtts.size() < kPrewarmSamples; ++ticks) {
    co_await ticker.tick();
    if (gate && !gate->allow_probe()) continue;
    ++attempts;
    const auto sent = link.send_probe(nonce, attempts);
    if (!sent || !*sent) continue;
    const auto reply = co_await link.next_reply(kPrewarmReplyWait);
    if (!reply || reply->status != 0) continue;
    rtts.push_back(saturated_us(reply->rtt));
  }
  co_return rtts;
}

}  // namespace

TickerMaker steady_prewarm_ticker(asio::any_io_executor executor) {
  return [executor] { return std::make_unique<SteadyTicker>(executor); };
}

std::optional<std::uint32_t> median_rtt_us(std::span<const std::uint32_t> rtts_us) {
  if (rtts_us.empty()) return std::nullopt;
  std::vector<std::uint32_t> sorted(rtts_us.begin(), rtts_us.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[(sorted.size() + 1) / 2 - 1];
}

routing::SessionRequestV3 prewarm_session_request(const PrewarmContext& context) {
  routing::SessionRequestV3 r;
  r.profile_id = context.profile_id;
  r.profile_version = context.profile_version;
  r.region = context.region;
  r.network_context = context.network_context;
  r.interface_id = std::to_string(context.interface.if_index);
  r.capabilities = {"route-policy-v3"};
  return r;
}

asio::awaitable<void> first_leg_prewarm_task(PrewarmContext context, intercept::PrewarmLease lease) {
  const std::string ip = dotted(context.interface.local_addr);
  auto plan = co_await context.api->request_plan(prewarm_session_request(context));
  if (!plan) {
    log::debug(kLogTarget, "prewarm unavailable", {log::field("error", plan.error().text()), log::field("ip", ip)});
    lease.finish({});
    co_return;
  }
  const PathInterface interface { std::nullopt, context.interface.local_addr, context.interface.if_index };
  std::vector<const control::PathPlan*> paths;
  for (const auto* p : {&plan->primary, &plan->secondary, &plan->standby})
    if (*p) paths.push_back(&**p);
  for (const auto& p : plan->explore) paths.push_back(&p);

  std::vector<routing::FirstLegSample> legs;
  for (const auto* path : paths) {
    auto link = co_await context.relays->admit(interface, *path);
    if (!link) continue;
    auto ticker = context.ticker();
    const auto rtts = co_await probe_relay(**link, *ticker, context.gate.get());
    (*link)->close();
    if (const auto median = median_rtt_us(rtts)) {
      legs.push_back(routing::FirstLegSample{context.clock->unix_ms(), path->ingress.relay_id, *median,
                                             static_cast<std::uint16_t>(rtts.size())});
    }
  }
  auto closed = co_await context.api->close_session(plan->session_id);
  (void)closed;
  log::debug(kLogTarget, "prewarm first-leg cache updated", {log::field("count", legs.size()), log::field("ip", ip)});
  lease.finish(std::move(legs));
}

PrewarmRunner::PrewarmRunner(asio::any_io_executor executor, PrewarmLinksSource links, std::shared_ptr<TaskGroup> tasks,
                             TickerMaker ticker, const Clock* clock)
    : executor_(std::move(executor)),
      links_(std::move(links)),
      tasks_(std::move(tasks)),
      ticker_(std::move(ticker)),
      clock_(clock) {}

void PrewarmRunner::start_prewarm(intercept::PrewarmStart start) {
  auto links = links_();
  if (!links) return;
  PrewarmContext context{start.params.profile_id,
                         start.params.id,
                         start.spec.region,
                         start.spec.profile_version,
                         start.params.interface,
                         std::move(links->api),
                         std::move(start.gate),
                         std::move(links->relays),
                         ticker_,
                         clock_};
  (void)tasks_->spawn(executor_, first_leg_prewarm_task(std::move(context), std::move(start.lease)));
}

}  // namespace tervik::supervision
