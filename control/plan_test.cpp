#include "control/plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tervik::control {
namespace {

const std::string kHead = R"("session_id":"s-1","policy_version":7,"inventory_generation":9,"reason":"best_relay")";
const std::string kTail = R"("issued_at_ms":1000,"valid_until_ms":61000)";

std::string plan_with(const std::string& members) {
  return "{" + kHead + "," + (members.empty() ? "" : members + ",") + kTail + "}";
}

const std::string kCandidate =
    R"({"relay_id":11,"endpoint":"198.51.100.7:443","transport":"quic_datagram_v2","node_identity":"pin-a"})";

std::string path_with(const std::string& members) {
  return R"({"role":"primary","ingress":)" + kCandidate + R"(,"egress_relay_id":21,"grant":"g-1")" +
         (members.empty() ? "" : "," + members) + "}";
}

TEST(SessionPlanReader, MinimalPlanTakesEveryDefault) {
  const auto plan = read_session_plan(plan_with("") + " \r\n\t");
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->session_id, "s-1");
  EXPECT_EQ(plan->policy_version, 7u);
  EXPECT_EQ(plan->inventory_generation, 9u);
  EXPECT_EQ(plan->reason, SelectionReason::best_relay);
  EXPECT_FALSE(plan->primary || plan->secondary || plan->standby || plan->routing_table || plan->session_token);
  EXPECT_TRUE(plan->explore.empty());
  EXPECT_TRUE(plan->probe_targets.empty());
  EXPECT_EQ(plan->issued_at_ms, 1000u);
  EXPECT_EQ(plan->valid_until_ms, 61000u);
  // null is the same as absent for the optional records
  EXPECT_EQ(read_session_plan(plan_with(R"("primary":null,"routing_table":null,"session_token":null)")), plan);
}

TEST(SessionPlanReader, FullPlanReadsEveryRecord) {
  const std::string ticket =
      R"({"target":"203.0.113.9:3478","token":"t","scope":"in_game","expires_at_ms":5,"max_datagrams":64,"later":[1]})";
  const std::string display =
      R"({"name":"FRA1","city":"Frankfurt","country_code":"DE","provider":"P","is_on_net":true,"ddos_protection":false,)"
      R"("ix_peering":["DE-CIX"]})";
  const std::string ingress =
      R"({"relay_id":11,"endpoint":"[2001:db8::1]:443","transport":"rtp1","node_identity":"pin",)"
      R"("probe_ticket":)" +
      ticket + R"(,"egress_p50_us":900,"region":"eu-central","display":)" + display + R"(,"future":{"x":null}})";
  const std::string primary = R"({"ingress":)" + ingress +
                              R"(,"role":"primary","egress_relay_id":4294967295,"grant":"g","score_ms":12,)"
                              R"("estimate_ms":-3.5,"egress_options":[[1,7],[255,9]]})";
  const auto plan = read_session_plan(plan_with(
      R"("primary":)" + primary + R"(,"secondary":)" + path_with("") + R"(,"standby":)" + path_with("") +
      R"(,"explore":[)" + path_with("") + "," + path_with("") +
      R"(],"probe_targets":[{"target":"192.0.2.1:7","method":"tcp_syn","destination":"192.0.2.2:27015"},)"
      R"({"method":"icmp_echo","target":"192.0.2.3:0"}],"routing_table":{"version":3,"sha256":"ab","region":"eu",)"
      R"("cohort":null,"url_path":"/v3/routing/table?region=eu"},"session_token":"tok")"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_TRUE(plan->primary);
  const PathPlan& p = *plan->primary;
  EXPECT_EQ(p.role, PathRole::primary);
  EXPECT_EQ(p.egress_relay_id, 4294967295u);
  EXPECT_EQ(p.score_ms, 12.0);
  EXPECT_EQ(p.estimate_ms, -3.5);
  EXPECT_EQ(p.egress_options, (std::vector<EgressOption>{{1, 7}, {255, 9}}));
  EXPECT_EQ(p.ingress.endpoint, *parse_socket_address("[2001:db8::1]:443"));
  EXPECT_EQ(p.ingress.transport, RelayTransport::rtp1);
  ASSERT_TRUE(p.ingress.probe_ticket);
  EXPECT_EQ(p.ingress.probe_ticket->scope, ProbeScope::in_game);
  EXPECT_EQ(p.ingress.probe_ticket->max_datagrams, 64u);
  EXPECT_EQ(p.ingress.egress_p50_us, 900u);
  ASSERT_TRUE(p.ingress.display);
  EXPECT_EQ(p.ingress.display->ix_peering, std::vector<std::string>{"DE-CIX"});
  EXPECT_TRUE(plan->secondary && plan->standby);
  EXPECT_EQ(plan->explore.size(), 2u);
  ASSERT_EQ(plan->probe_targets.size(), 2u);
  EXPECT_EQ(plan->probe_targets[0].method, routing::ProbeMethod::tcp_syn);
  EXPECT_EQ(plan->probe_targets[0].destination, parse_socket_address("192.0.2.2:27015"));
  EXPECT_EQ(plan->probe_targets[1].method, routing::ProbeMethod::icmp_echo);
  EXPECT_FALSE(plan->probe_targets[1].destination);
  ASSERT_TRUE(plan->routing_table);
  EXPECT_EQ(plan->routing_table->url_path, "/v3/routing/table?region=eu");
  EXPECT_FALSE(plan->routing_table->cohort);
  EXPECT_EQ(plan->session_token, "tok");
}

TEST(SessionPlanReader, OtherAcceptedForms) {
  struct Row {
    const char* why;
    std::string body;
  };
  const Row rows[] = {
      {"reason in its one-member object form", R"({"session_id":"s","policy_version":1,"inventory_generation":1,)"
                                               R"("reason":{"manual_pin":null},"issued_at_ms":1,"valid_until_ms":2})"},
      {"a path as an array of its first four values",
       plan_with(R"("primary":["standby",)" + kCandidate + R"(,5,"g"])")},
      {"a candidate as an array reaching probe_ticket",
       plan_with(R"("primary":{"role":"primary","egress_relay_id":1,"grant":"g",)"
                 R"("ingress":[1,"192.0.2.1:1","rtp1","pin",null]})")},
      {"a candidate's and a ticket's unknown members are skipped, repeated ones too",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"pin-a\"") + 7, 0,
                                                         R"(,"x":1,"x":[{}],"probe_ticket":{"target":"1.2.3.4:5",)"
                                                         R"("token":"t","scope":"exact","expires_at_ms":1,)"
                                                         R"("max_datagrams":1,"y":1,"y":2})"))},
      {"the whole plan as an array", R"(["s",1,2,"best_relay",null,null,null,[],[],null,null,3,4])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto plan = read_session_plan(row.body);
    EXPECT_TRUE(plan) << plan.error().to_string() << "\n" << row.body;
  }
  EXPECT_EQ(read_session_plan(rows[0].body)->reason, SelectionReason::manual_pin);
  EXPECT_EQ(read_session_plan(rows[1].body)->primary->role, PathRole::standby);
  EXPECT_FALSE(read_session_plan(rows[1].body)->primary->score_ms);
}

TEST(SessionPlanReader, RefusalsAndTheirTexts) {
  const std::string all_keys =
      "`session_id`, `policy_version`, `inventory_generation`, `reason`, `primary`, `secondary`, `standby`, "
      "`explore`, `probe_targets`, `routing_table`, `session_token`, `issued_at_ms`, `valid_until_ms`";
  const std::string reasons =
      "`best_relay`, `best_relay_estimated`, `manual_pin`, `failsafe_no_eligible_relay`, "
      "`failsafe_control_unavailable`";
  struct Row {
    const char* why;
    std::string body;
    std::string message;  // the error without its position (every error here has one)
  };
  const Row rows[] = {
      {"empty body", "", "EOF while parsing a value"},
      {"white space only", " \n", "EOF while parsing a value"},
      {"trailing byte", plan_with("") + " x", "trailing characters"},
      {"not an object", "\"plan\"", "invalid type: string, expected struct SessionPlan"},
      {"unknown plan key", plan_with(R"("extra":1)"), "unknown field `extra`, expected one of " + all_keys},
      {"unknown path key", plan_with(R"("primary":)" + path_with(R"("x":1)")),
       "unknown field `x`, expected one of `role`, `ingress`, `egress_relay_id`, `grant`, `score_ms`, `estimate_ms`, "
       "`egress_options`"},
      {"unknown table-ref key",
       plan_with(R"("routing_table":{"version":1,"sha256":"a","region":"r","url_path":"/t","etag":"x"})"),
       "unknown field `etag`, expected one of `version`, `sha256`, `region`, `cohort`, `url_path`"},
      {"unknown probe-target key", plan_with(R"("probe_targets":[{"target":"1.2.3.4:5","method":"udp_echo","n":1}])"),
       "unknown field `n`, expected one of `target`, `method`, `destination`"},
      {"unknown display key",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"pin-a\"") + 7, 0,
                                                         R"(,"display":{"name":"a","city":"b","country_code":"c",)"
                                                         R"("provider":"d","is_on_net":true,"ddos_protection":true,)"
                                                         R"("logo":""})")),
       "unknown field `logo`, expected one of `name`, `city`, `country_code`, `provider`, `is_on_net`, "
       "`ddos_protection`, `ix_peering`"},
      {"malformed value under a skipped candidate key",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"pin-a\"") + 7, 0, R"(,"x":[1,])")),
       "trailing comma"},
      {"duplicate key with equal values", "{" + kHead + R"(,"session_id":"s-1",)" + kTail + "}",
       "duplicate field `session_id`"},
      {"first missing key in declared order", R"({"reason":"best_relay"})", "missing field `session_id`"},
      {"explore null", plan_with(R"("explore":null)"), "invalid type: null, expected a sequence"},
      {"egress id above u32",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("21"), 2, "4294967296")),
       "invalid value: 4294967296, expected u32"},
      {"egress id with a fraction",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("21"), 2, "7.0")),
       "invalid type: floating point, expected u32"},
      {"egress option first member above u8", plan_with(R"("primary":)" + path_with(R"("egress_options":[[256,7]])")),
       "invalid value: 256, expected u8"},
      {"egress option of one value", plan_with(R"("primary":)" + path_with(R"("egress_options":[[1]])")),
       "invalid length 1, expected a tuple of size 2"},
      {"egress option of three values", plan_with(R"("primary":)" + path_with(R"("egress_options":[[1,7,9]])")),
       "trailing characters"},
      {"egress option that is no array", plan_with(R"("primary":)" + path_with(R"("egress_options":[7])")),
       "invalid type: integer, expected a tuple of size 2"},
      {"reason in capitals",
       R"({"session_id":"s","policy_version":1,"inventory_generation":1,"reason":"BEST_RELAY","issued_at_ms":1,)"
       R"("valid_until_ms":2})",
       "unknown variant `BEST_RELAY`, expected one of " + reasons},
      {"reason as a number",
       R"({"session_id":"s","policy_version":1,"inventory_generation":1,"reason":2,"issued_at_ms":1,)"
       R"("valid_until_ms":2})",
       "expected value"},
      {"endpoint without port",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("198.51.100.7:443"), 16, "198.51.100.7")),
       "invalid socket address syntax"},
      {"endpoint as a number",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"198.51.100.7:443\""), 18, "1")),
       "invalid type: integer, expected socket address"},
      {"candidate array of four values",
       plan_with(R"("primary":{"role":"primary","egress_relay_id":1,"grant":"g",)"
                 R"("ingress":[1,"192.0.2.1:1","rtp1","pin"]})"),
       "invalid length 4, expected struct Candidate with 8 elements"},
      {"plan array of eleven values", R"(["s",1,2,"best_relay",null,null,null,[],[],null,null])",
       "invalid length 11, expected struct SessionPlan with 13 elements"},
      {"plan array of fourteen values", R"(["s",1,2,"best_relay",null,null,null,[],[],null,null,3,4,5])",
       "trailing characters"},
      {"grant as a number", plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"g-1\""), 5, "1")),
       "invalid type: integer, expected a string"},
      {"ddos flag as text",
       plan_with(R"("primary":)" + path_with("").replace(path_with("").find("\"pin-a\"") + 7, 0,
                                                         R"(,"display":{"name":"a","city":"b","country_code":"c",)"
                                                         R"("provider":"d","is_on_net":true,"ddos_protection":"no"})")),
       "invalid type: string, expected a boolean"},
      {"ends inside an object", plan_with("").substr(0, 20), "EOF while parsing an object"},
      {"ends inside a string", plan_with("").substr(0, 17), "EOF while parsing a string"},
      {"misspelled null", plan_with(R"("primary":nul)"), "expected ident"},
      {"128 nested arrays", plan_with(R"("x":)" + std::string(128, '[') + std::string(128, ']')),
       "recursion limit exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto plan = read_session_plan(row.body);
    ASSERT_FALSE(plan) << row.body;
    EXPECT_EQ(plan.error().message, row.message) << row.body;
    EXPECT_TRUE(plan.error().has_position());
  }
  // Positions name the line and column where reading stopped.
  EXPECT_EQ(read_session_plan("{\n\"session_id\":\"s\",\n\"reason\":2}").error().to_string(),
            "expected value at line 3 column 10");
}

}  // namespace
}  // namespace tervik::control
