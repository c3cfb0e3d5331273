#include "hub/hub_pass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace tervik::hub {
namespace {

// One pass of a task's life: what the world looks like and what the core must decide.
struct Step {
  PassInputs in;
  bool register_rules;
  bool unregister_rules;
  CaptureStep capture;
  bool settings_failed;
  const char* why;
};

constexpr std::optional<std::uint64_t> kNoObject = std::nullopt;

void run_steps(const std::vector<Step>& steps) {
  HubPassCore core;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("step {}: {}", i, steps[i].why));
    const PassPlan plan = core.pass(steps[i].in);
    EXPECT_EQ(plan.active, steps[i].in.enabled && !steps[i].in.switch_on);
    EXPECT_EQ(plan.register_rules, steps[i].register_rules);
    EXPECT_EQ(plan.unregister_rules, steps[i].unregister_rules);
    EXPECT_EQ(plan.capture, steps[i].capture);
    EXPECT_EQ(plan.settings_failed, steps[i].settings_failed);
  }
}

TEST(HubPassCore, ArmsOnTheFirstPassKeepsArmedAndReArmsOnANewGeneration) {
  run_steps({
      {{false, true, 7, true}, true, false, CaptureStep::Arm, false, "first pass arms at once"},
      {{false, true, 7, true}, false, false, CaptureStep::Supervise, false, "same generation: supervise only"},
      {{false, true, 8, true}, true, false, CaptureStep::Arm, false, "new generation re-arms in place"},
      {{false, true, 8, true}, false, false, CaptureStep::Supervise, false, "settled again"},
  });
}

TEST(HubPassCore, DisarmsForKillSwitchDisabledProfileOrMissingObjectAndReArmsAfter) {
  run_steps({
      {{false, true, 3, true}, true, false, CaptureStep::Arm, false, "armed"},
      {{true, true, 3, true}, false, true, CaptureStep::Disarm, false, "kill switch"},
      {{true, true, 3, true}, false, false, CaptureStep::None, false, "still switched: nothing left to take down"},
      {{false, true, 3, true}, true, false, CaptureStep::Arm, false, "switch off again re-arms, same generation"},
      {{false, false, 3, true}, false, true, CaptureStep::Disarm, false, "profile disabled"},
      {{false, true, 3, true}, true, false, CaptureStep::Arm, false, "enabled again"},
      {{false, true, kNoObject, true}, false, true, CaptureStep::Disarm, false, "catalog object gone"},
      {{false, true, kNoObject, true}, false, false, CaptureStep::None, false, "no object, idle"},
  });
}

TEST(HubPassCore, ASettingsFailureKeepsTheRulesWatchedButTheCaptureDown) {
  run_steps({
      {{false, true, 5, false}, true, false, CaptureStep::None, true, "no settings yet: watched, not armed"},
      {{false, true, 5, false}, false, false, CaptureStep::None, true, "still none: rules not registered again"},
      {{false, true, 5, true}, false, false, CaptureStep::Arm, false, "settings read: arms"},
      {{false, true, 6, false}, true, false, CaptureStep::Arm, false, "settings kept: a new generation still arms"},
  });
}

TEST(HubPassCore, SettingsAreWantedOnlyWhileTheGameIsToBeRouted) {
  HubPassCore core;
  EXPECT_TRUE(core.wants_settings(false, true, true));
  EXPECT_FALSE(core.wants_settings(true, true, true)) << "kill switch";
  EXPECT_FALSE(core.wants_settings(false, false, true)) << "disabled";
  EXPECT_FALSE(core.wants_settings(false, true, false)) << "no catalog object";
  ASSERT_EQ(core.pass({false, true, 1, true}).capture, CaptureStep::Arm);
  EXPECT_FALSE(core.wants_settings(false, true, true)) << "settings are read at most once per task";
}

TEST(HubPassCore, TheEndStopsAnArmedCaptureOnce) {
  HubPassCore idle;
  EXPECT_FALSE(idle.end());
  HubPassCore armed;
  ASSERT_EQ(armed.pass({false, true, 2, true}).capture, CaptureStep::Arm);
  EXPECT_TRUE(armed.end());
  EXPECT_FALSE(armed.end());
  EXPECT_TRUE(armed.rules_registered()) << "the rules stay registered at the end";
}

TEST(SettingsFailureNote, LogsEachNewFailureOnceAndAgainAfterASuccess) {
  SettingsFailureNote note;
  EXPECT_TRUE(note.failed("no bearer"));
  EXPECT_FALSE(note.failed("no bearer"));
  EXPECT_FALSE(note.failed("no bearer"));
  EXPECT_TRUE(note.failed("bad key file")) << "a different failure is a change";
  EXPECT_TRUE(note.failed("no bearer")) << "and so is going back";
  note.succeeded();
  EXPECT_TRUE(note.failed("no bearer")) << "a failure after a success is new";
}

}  // namespace
}  // namespace tervik::hub
