#pragma once
// The capture backends capture supervision chooses from, by name: each a name, an availability check and a
// start, all behind the one Datapath interface, so the simulated engines and the Linux backend are peers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "intercept/capture_registry.hpp"
#include "intercept/datapath.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/intercept_error.hpp"

namespace tervik::intercept {

/// The setting's word for "the first available backend of the table".
inline constexpr std::string_view kAutoBackend = "auto";

/// What every backend's start takes.
struct DatapathStartArgs {
  std::shared_ptr<ProcessRouter> router;
  std::uint32_t own_pid = 0;
  CaptureConfig config;
};

struct DatapathBackend {
  std::string_view name;
  /// True when the backend can start on this machine now (the callout driver's device opens, ...).
  std::function<bool()> available;
  std::function<std::expected<std::unique_ptr<Datapath>, InterceptError>(const DatapathStartArgs&)> start;
};

class DatapathBackends {
 public:
  /// Backends are tried in the order they were added when the choice is "auto".
  void add(DatapathBackend backend);
  [[nodiscard]] const DatapathBackend* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> names() const;
  /// Starts the named backend, or for "auto" the first available one. Errors: the backend's start error, or
  /// Io "unknown datapath backend: <name>" / "no datapath backend available".
  [[nodiscard]] std::expected<std::unique_ptr<Datapath>, InterceptError> start(std::string_view name,
                                                                               const DatapathStartArgs& args) const;

 private:
  std::vector<DatapathBackend> backends_;
};

/// The backend a value of the backend setting names (nothing: unset). After trimming Unicode white space and
/// lower-casing ASCII letters: "wfp", "wfp_v3", "wfp-v3" and "callout" name the callout driver, "nft_tproxy_ipv4",
/// "nft" and "tproxy" the Linux capture, "auto" the first available backend, and anything else (also a value that
/// is not valid Unicode) the WinDivert path.
[[nodiscard]] std::string_view datapath_backend_from_value(std::optional<std::string_view> value);

}  // namespace tervik::intercept
