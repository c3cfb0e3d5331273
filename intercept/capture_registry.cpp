#include "intercept/capture_registry.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/secure.hpp"

namespace tervik::intercept {

CaptureRegistry::CaptureRegistry(boost::asio::any_io_executor runtime,
                                 std::shared_ptr<InterfaceSource> interface_source, CaptureConfig config)
    : runtime_(std::move(runtime)),
      interface_source_(std::move(interface_source)),
      config_(std::move(config)),
      id_keys_(random_array<16>()) {}

std::vector<PathMatch> match_path_interfaces(const CaptureRegistry::State& state, const RouteInterface& default_route,
                                             const SecondaryChoices& choices) {
  std::vector<PathMatch> out;
  for (const auto& [pid, process] : state.processes) {
    const auto game = state.games.find(process.profile_id);
    if (game == state.games.end() || !game->second.multi_internet) continue;
    PathMatch m{process.session, std::nullopt};
    if (default_route.if_index != 0) m.secondary = choices.choice_for(game->second.multi_internet.get());
    out.push_back(std::move(m));
  }
  return out;
}

std::string process_session_id(const SipKey& keys, std::uint32_t pid, std::uint64_t start_time,
                               std::uint32_t if_index, std::uint32_t local_addr) {
  std::array<std::uint8_t, 20> input{};
  store_le32(input.data(), pid);
  store_le64(input.data() + 4, start_time);
  store_le32(input.data() + 12, if_index);
  store_le32(input.data() + 16, local_addr);
  return fmt::format("{:016x}", siphash13(keys, input));
}

}  // namespace tervik::intercept
