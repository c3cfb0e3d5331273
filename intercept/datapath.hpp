#pragma once
// One running capture datapath, whichever backend started it. Capture supervision holds it in its datapath slot
// and reaches it only through this interface; the status reports the name the datapath gives itself.
#include <cstdint>
#include <memory>
#include <string_view>

#include "intercept/datapath_stats.hpp"

namespace tervik::intercept {

/// The backends' names, as status and the backend setting spell them.
inline constexpr std::string_view kWinDivertBackendName = "windivert_flow_correlator";
inline constexpr std::string_view kWfpBackendName = "wfp_v3";
inline constexpr std::string_view kNftTproxyBackendName = "nft_tproxy_ipv4";

/// Set while the callout-driver datapath is the active capture path (the status then names "wfp_v3"); read
/// without a lock. Written by datapath starts and stops, which capture supervision serialises.
[[nodiscard]] bool wfp_datapath_active() noexcept;
void set_wfp_datapath_active(bool active) noexcept;

class Datapath {
 public:
  virtual ~Datapath() = default;
  /// The backend's name.
  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
  /// Capture supervision saw the process exit; false when the datapath could not be told (it is stopping).
  virtual bool notify_process_exit(std::uint32_t pid) = 0;
  /// True while its threads run and the running flag is set.
  [[nodiscard]] virtual bool is_running() const = 0;
  /// The statistics block; it outlives the datapath while a reader holds it.
  [[nodiscard]] virtual const std::shared_ptr<DatapathShared>& stats() const = 0;
  /// Stops and joins every thread (also done on destruction); idempotent.
  virtual void stop() = 0;
};

}  // namespace tervik::intercept
