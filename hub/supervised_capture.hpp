#pragma once
// The routing hub's capture seam over capture supervision: a game is armed with a spec built from its catalog
// profile (process rules, excluded ports, region, profile version) and a session factory for its automatic
// sessions; the routers route status pushes preferences into are the sessions capture holds for the game.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hub/interface_inventory.hpp"
#include "hub/routing_hub.hpp"
#include "intercept/capture_supervision.hpp"
#include "platform/adapter_list.hpp"

namespace tervik::hub {

/// A game's process rules as capture asks them: the image path test and the dedicated-server switch.
class GameProcessRules final : public intercept::ProcessRules {
 public:
  explicit GameProcessRules(safety::ProcessRuleSet rules) : rules_(std::move(rules)) {}
  [[nodiscard]] bool matches_image_path(std::string_view image_path) const override;
  [[nodiscard]] bool is_dedicated_server(std::span<const std::string> arguments) const override;

 private:
  safety::ProcessRuleSet rules_;
};

/// The capture spec of a game's catalog profile.
[[nodiscard]] intercept::GameCaptureSpec game_capture_spec(const catalog::RegionCatalog& catalog);

/// Makes the factory of a game's automatic sessions from its catalog and the control-plane settings.
using SessionFactoryMaker = std::function<std::shared_ptr<intercept::SessionFactory>(
    const std::string& game_id, const catalog::RegionCatalog& catalog, SharedSettings settings)>;

class SupervisedCapture final : public HubCapture {
 public:
  /// `adapters` answers the multi-internet preferences' adapter questions.
  SupervisedCapture(std::shared_ptr<intercept::CaptureSupervisor> supervisor, SessionFactoryMaker sessions,
                    std::shared_ptr<platform::AdapterSystem> adapters);

  void start_game_capture(const std::string& game_id, const catalog::RegionCatalog& catalog,
                          SharedSettings settings) override;
  void supervise_datapath() override { supervisor_->supervise_datapath(); }
  void stop_game_capture(const std::string& game_id) override;
  /// The routed process's session and the armed session, each when it is a router route status can reach.
  [[nodiscard]] GameRouters find_game_routers(const std::string& game_id) override;
  /// Hands a new preference to capture only when the mode changed: capture rebinds every session of the game.
  void refresh_game_capture(const std::string& game_id, const ipc::MultiInternetMode& mode) override;
  /// The roles of the adapters the automatic sessions use, their sessions collected under the registry lock and
  /// asked after it (the inventory names their adapters, read once per call).
  [[nodiscard]] std::vector<InterfaceRole> interface_roles_status();
  /// flows − overlay_flows of the process in the running datapath (0 when negative).
  [[nodiscard]] std::optional<std::uint64_t> sticky_direct_flows(std::uint32_t pid) override;

  [[nodiscard]] const std::shared_ptr<intercept::CaptureSupervisor>& supervisor() const noexcept { return supervisor_; }

 private:
  std::shared_ptr<intercept::CaptureSupervisor> supervisor_;
  SessionFactoryMaker sessions_;
  std::shared_ptr<platform::AdapterSystem> adapters_;
  std::mutex mu_;
  std::map<std::string, ipc::MultiInternetMode, std::less<>> pushed_;  // guarded by mu_
};

}  // namespace tervik::hub
