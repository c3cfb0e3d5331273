// The start task's back-off and hold, and the renewal schedule with its retries and last useful moment.
#include "supervision/plan_retry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(PlanRetry, FailedPlansBackOffDoublingToThirtySecondsAndPrimaryAdmissionStartsOver) {
  PlanRetry r;
  const milliseconds expected[] = {2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(fmt::format("failure {}", i + 1));
    EXPECT_EQ(r.on_plan_failed(), (StartBackoff{expected[i], "failsafe_control_unavailable"}));
  }
  r.on_primary_admitted();
  EXPECT_EQ(r.on_primary_failed(), (StartBackoff{2s, "relay_unreachable"}));
  // Plan and admission failures share one back-off.
  EXPECT_EQ(r.on_plan_failed(), (StartBackoff{4s, "failsafe_control_unavailable"}));
  EXPECT_EQ(r.on_primary_failed(), (StartBackoff{8s, "relay_unreachable"}));
}

TEST(PlanRetry, PlanWithoutPrimaryHoldsThirtySecondsAndLeavesTheBackOffAlone) {
  PlanRetry r;
  (void)r.on_plan_failed();
  (void)r.on_plan_failed();
  EXPECT_EQ(r.on_plan_without_primary("failsafe_no_eligible_relay"), (StartBackoff{30s, "failsafe_no_eligible_relay"}));
  EXPECT_EQ(r.next_delay(), 8s);
}

constexpr std::uint64_t kValid = 2'000'000;  // the plan's valid_until_ms

TEST(RenewalSchedule, DueTheLeadBeforeExpiryOrAtOnceInsideTheLead) {
  RenewalSchedule s;
  EXPECT_EQ(s.due_ms(kValid), kValid - 120'000);
  EXPECT_EQ(s.due_ms(119'999), 0u);
  EXPECT_FALSE(s.scheduled());
}

TEST(RenewalSchedule, RetriesDoubleToSixtySecondsAndNeverPassTenSecondsBeforeExpiry) {
  RenewalSchedule s;
  struct Step {
    std::uint64_t now;
    std::optional<std::uint64_t> retry_at;
    const char* why;
  };
  const std::uint64_t t0 = kValid - 120'000;
  const Step steps[] = {
      {t0, t0 + 5'000, "first retry after 5 s"},
      {t0 + 5'000, t0 + 15'000, "then 10 s"},
      {t0 + 15'000, t0 + 35'000, "then 20 s"},
      {t0 + 35'000, t0 + 75'000, "then 40 s"},
      {t0 + 75'000, kValid - 10'000, "60 s would pass the margin: cut to 10 s before expiry"},
      {kValid - 10'000, std::nullopt, "exactly 10 s left: over"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.why);
    EXPECT_EQ(s.on_failure(st.now, kValid), st.retry_at);
    if (st.retry_at) {
      EXPECT_EQ(s.due_ms(kValid), *st.retry_at);
    }
  }
  EXPECT_EQ(s.retry_delay(), 60s);
  s.on_applied();
  EXPECT_EQ(s.retry_delay(), 5s);
  EXPECT_EQ(s.due_ms(kValid + 500'000), kValid + 380'000);
}

TEST(RenewalSchedule, TenSecondsAndOneMillisecondLeftStillRetries) {
  RenewalSchedule s;
  EXPECT_EQ(s.on_failure(kValid - 10'001, kValid), kValid - 10'000);
  RenewalSchedule late;
  EXPECT_EQ(late.on_failure(kValid + 1, kValid), std::nullopt);  // already expired
  RenewalSchedule no_margin;
  EXPECT_EQ(no_margin.on_failure(kValid - 1, kValid, 0), kValid);  // riding the grant to its end
}

TEST(RenewalSchedule, EarlyRenewalComesWithinThreeSecondsKeepsAnEarlierTimeAndLeavesTheDelay) {
  RenewalSchedule s;
  s.request_early(1'000'000);
  EXPECT_EQ(s.due_ms(kValid), 1'003'000u);
  s.request_early(1'002'000);
  EXPECT_EQ(s.due_ms(kValid), 1'003'000u) << "an earlier scheduled time is kept";
  ASSERT_TRUE(s.on_failure(1'003'000, kValid));
  EXPECT_EQ(s.retry_delay(), 10s);
  s.request_early(1'003'500);  // earlier than the retry at 1'008'000
  EXPECT_EQ(s.due_ms(kValid), 1'006'500u);
  EXPECT_EQ(s.retry_delay(), 10s);

  RenewalSchedule quick(RenewalTiming{120'000, 10'000, 2s, 60s});
  quick.request_early(0);
  EXPECT_EQ(quick.due_ms(kValid), 2'000u) << "a first retry delay under 3 s bounds the early renewal";
}

TEST(RenewalSchedule, APlanTakenOverIsRenewedAtTheLeadButNeverBeforeHalfItsValidity) {
  constexpr std::uint64_t kTaken = 1'000'000;
  struct Row {
    std::uint64_t validity_ms;   // left when the plan was taken over
    std::uint64_t due_after_ms;  // regular renewal, counted from the take-over
    const char* why;
  };
  const Row rows[] = {
      {600'000, 480'000, "a long plan: the lead before the end"},
      {240'000, 120'000, "the lead and half the validity meet"},
      {180'000, 90'000, "half-way comes after the lead"},
      {121'000, 60'500, "just over the lead: not a second after the take-over"},
      {60'000, 30'000, "inside the lead from its first moment: half-way, not at once"},
      {20'000, 10'000, "half-way is exactly ten seconds before the end"},
      {15'000, 5'000, "half-way would be inside the last ten seconds: ten seconds before the end"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RenewalSchedule s;
    s.on_plan_taken(kTaken);
    EXPECT_EQ(s.due_ms(kTaken + r.validity_ms), kTaken + r.due_after_ms);
  }
  RenewalSchedule s;
  s.on_plan_taken(kTaken);
  EXPECT_LE(s.due_ms(kTaken + 4'000), kTaken) << "already inside the last ten seconds: at once";
  s.on_request(kTaken);
  EXPECT_EQ(s.due_ms(kTaken + 4'000), kTaken + 5'000) << "but never sooner than 5 s after the last request";
}

TEST(RenewalSchedule, PlansRenewedOverAndOverKeepTheirPaceHalfTheirValidityOrTheFiveSecondFloor) {
  struct Row {
    std::uint64_t validity_ms;  // of every plan, from its renewal request
    std::size_t renewals;       // in ten minutes on a 100 ms pass
    const char* why;
  };
  const Row rows[] = {
      {3'600'000, 0, "an hour: none in ten minutes"},
      {300'000, 3, "five minutes: every three"},
      {121'000, 9, "just over the lead: every 60.5 s"},
      {60'000, 20, "a minute: every 30 s"},
      {8'000, 121, "eight seconds: at once, then the floor, every 5 s"},
      {0, 121, "already over when it arrives: at once, then still the floor"},
  };
  constexpr std::uint64_t kStart = 1'700'000'000'000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RenewalSchedule s;
    s.on_plan_taken(kStart);
    std::uint64_t valid_until = kStart + r.validity_ms;
    std::size_t renewals = 0;
    std::uint64_t last = kStart;
    for (std::uint64_t now = kStart; now <= kStart + 600'000; now += 100) {
      if (now < s.due_ms(valid_until)) continue;
      EXPECT_GE(now - last, renewals == 0 ? 0u : 5'000u);
      s.on_request(now);
      s.on_applied();
      valid_until = now + r.validity_ms;
      last = now;
      ++renewals;
    }
    EXPECT_EQ(renewals, r.renewals);
  }
}

}  // namespace
}  // namespace tervik::supervision
