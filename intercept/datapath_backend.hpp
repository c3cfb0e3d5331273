#pragma once
// The capture backends capture supervision chooses from, by name: each a name, an availability check and a
// start, all behind the one Datapath interface, so the simulated engines and the Linux backend are peers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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
  /// Where a backend that can runs its loop: the service's packet thread, which also reads the relays' replies, so
  /// that one thread carries a game's datagrams both ways and wakes nothing else. One thread, in the caller's
  /// network namespace. None: the backend's own thread.
  boost::asio::any_io_executor loop;
};

struct DatapathBackend {
  std::string_view name;
  /// Whether the backend can start on this machine now (the callout driver's device opens, the process holds
  /// the Linux capabilities, ...): the reason when it cannot. Null: always.
  std::function<std::expected<void, InterceptError>()> available;
  std::function<std::expected<std::unique_ptr<Datapath>, InterceptError>(const DatapathStartArgs&)> start;
};

/// An info-level line of auto's reasoning: its text and its `err` field (empty: none).
struct BackendNote {
  std::string text;
  std::string err;
  friend bool operator==(const BackendNote&, const BackendNote&) = default;
};

/// Which backend a choice starts, and what the choice has to say about it.
struct ResolvedBackend {
  const DatapathBackend* backend = nullptr;
  std::vector<BackendNote> notes;
};

class DatapathBackends {
 public:
  void add(DatapathBackend backend);
  [[nodiscard]] const DatapathBackend* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> names() const;
  /// The backend a choice names. "auto": the Linux capture whenever it can run here (the rule manual sessions
  /// follow too; when it cannot, the note "Linux capture unavailable" with the reason); else, when the callout driver
  /// is in the table, its device opened as a probe: it when the device opens ("TERVIK_DATAPATH_BACKEND=auto selected
  /// WFP Callout v3"), the WinDivert path when not ("WFP Callout v3 unavailable; falling back to WinDivert" with the
  /// open error); else the first available backend in the order they were added. Errors: Io "unknown datapath backend:
  /// <name>" / "no datapath backend available".
  [[nodiscard]] std::expected<ResolvedBackend, InterceptError> resolve(std::string_view name) const;
  /// Starts what `resolve` picks. Errors: those of `resolve`, or the backend's start error.
  [[nodiscard]] std::expected<std::unique_ptr<Datapath>, InterceptError> start(std::string_view name,
                                                                               const DatapathStartArgs& args) const;

 private:
  std::vector<DatapathBackend> backends_;
};

/// The backend a value of the backend setting names (nothing: unset). After trimming Unicode white space and
/// lower-casing ASCII letters: "wfp", "wfp_v3", "wfp-v3" and "callout" name the callout driver, "nft_tproxy_ipv4",
/// "nft" and "tproxy" the Linux capture, anything else the WinDivert path; unset, blank, "auto" or not valid
/// Unicode give "auto", so the Linux capture runs wherever it can without being named.
[[nodiscard]] std::string_view datapath_backend_from_value(std::optional<std::string_view> value);

}  // namespace tervik::intercept
