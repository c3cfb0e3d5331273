#pragma once
// Scripted twins of what capture supervision asks of the layers above and of the machine: sessions and their
// factory, interface handles, the default route, the process table, prewarm starts and a datapath backend.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "intercept/capture_supervision.hpp"
#include "intercept/game_process_router.hpp"
#include "testing/hand_clock.hpp"

namespace tervik::intercept::testing {

class NoSinks final : public FlowSinkFactory {
 public:
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey&, ReplyPath) override { return nullptr; }
  void note_flow_destination(const FlowKey&) override {}
};

struct Binding {
  std::optional<PathChoice> choice;
  std::uint32_t secondary_index = 0;  // of the handle; 0 without one
};

class FakeSession final : public GameSession {
 public:
  FakeSession(SessionStartParams p, std::uint32_t primary, std::uint32_t secondary)
      : params(std::move(p)), primary_index(primary), secondary_index(secondary) {}
  std::optional<std::string> label() const override { return "label-" + params.id; }
  std::vector<routing::FirstLegSample> first_legs() const override { return legs; }
  bool has_current_session() const override { return current; }
  void mark_taken_over() override { taken_over = true; }
  void update_binding(const std::optional<PathChoice>& choice, std::unique_ptr<InterfaceHandle> secondary) override {
    bindings.push_back(Binding{choice, secondary ? secondary->if_index() : 0});
  }
  void close() override { ++closes; }
  std::unique_ptr<FlowSinkFactory> flow_sinks() override { return sinks ? sinks() : std::make_unique<NoSinks>(); }

  SessionStartParams params;
  std::uint32_t primary_index = 0;
  std::uint32_t secondary_index = 0;
  std::vector<routing::FirstLegSample> legs;
  bool current = false;
  bool taken_over = false;
  int closes = 0;
  std::vector<Binding> bindings;
  std::function<std::unique_ptr<FlowSinkFactory>()> sinks;
};

class FakeSessionFactory final : public SessionFactory {
 public:
  SessionHandle start_session(const SessionStartParams& params, std::unique_ptr<InterfaceHandle> primary,
                              std::unique_ptr<InterfaceHandle> secondary) override {
    auto s =
        std::make_shared<FakeSession>(params, primary ? primary->if_index() : 0, secondary ? secondary->if_index() : 0);
    s->sinks = sinks;
    started.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<FakeSession>> started;
  /// Handed to every session started: makes the flow sinks of its routed processes.
  std::function<std::unique_ptr<FlowSinkFactory>()> sinks;
};

class IndexHandle final : public InterfaceHandle {
 public:
  explicit IndexHandle(std::uint32_t i) : index_(i) {}
  std::uint32_t if_index() const override { return index_; }

 private:
  std::uint32_t index_;
};

class FakeInterfaces final : public InterfaceSource {
 public:
  std::unique_ptr<InterfaceHandle> handle_for_interface(std::uint32_t if_index) override {
    return std::make_unique<IndexHandle>(if_index);
  }
};

class FakeRoutes final : public DefaultRouteSource {
 public:
  RouteInterface default_route() override {
    std::lock_guard lock(mu);
    return route;
  }
  void set(RouteInterface r) {
    std::lock_guard lock(mu);
    route = r;
  }
  std::mutex mu;
  RouteInterface route{0x0a000002, 3};
};

class FakeProcesses final : public ProcessInspector {
 public:
  std::optional<platform::ProcessImage> image(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    const auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  bool still_running(const platform::ProcessImage& recorded) override {
    std::lock_guard lock(mu);
    const auto it = table.find(recorded.pid);
    return it != table.end() && it->second == recorded;
  }
  std::vector<std::string> arguments(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    const auto it = args.find(pid);
    return it == args.end() ? std::vector<std::string>{} : it->second;
  }
  void add(std::uint32_t pid, std::string path, std::uint64_t start = 100) {
    std::lock_guard lock(mu);
    table[pid] = platform::ProcessImage{std::move(path), 0, start, pid};
  }
  void remove(std::uint32_t pid) {
    std::lock_guard lock(mu);
    table.erase(pid);
  }
  std::mutex mu;
  std::map<std::uint32_t, platform::ProcessImage> table;
  std::map<std::uint32_t, std::vector<std::string>> args;
};

/// Matches image paths ending in "/<exe>"; "-dedicated" marks a server.
class ExeRules final : public ProcessRules {
 public:
  explicit ExeRules(std::string exe) : suffix_("/" + std::move(exe)) {}
  bool matches_image_path(std::string_view path) const override { return path.ends_with(suffix_); }
  bool is_dedicated_server(std::span<const std::string> arguments) const override {
    for (const auto& a : arguments)
      if (a == "-dedicated") return true;
    return false;
  }

 private:
  std::string suffix_;
};

class FakePrewarm final : public PrewarmStarter {
 public:
  void start_prewarm(PrewarmStart start) override {
    starts.push_back(std::make_unique<PrewarmStart>(std::move(start)));
  }
  std::vector<std::unique_ptr<PrewarmStart>> starts;
};

class FakeDatapath final : public Datapath {
 public:
  std::string_view name() const noexcept override { return kWinDivertBackendName; }
  bool notify_process_exit(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    exited.push_back(pid);
    return true;
  }
  bool is_running() const override { return running; }
  const std::shared_ptr<DatapathShared>& stats() const override { return stats_; }
  void stop() override { running = false; }
  std::mutex mu;
  std::vector<std::uint32_t> exited;
  std::atomic<bool> running{true};

 private:
  std::shared_ptr<DatapathShared> stats_;
};

/// The backend table with one scripted backend; every start is recorded.
struct FakeBackend {
  std::atomic<int> starts{0};
  std::atomic<bool> fail{false};
  std::function<void()> on_start;  // runs inside each start
  std::shared_ptr<ProcessRouter> router;
  FakeDatapath* latest = nullptr;

  DatapathBackends table() {
    DatapathBackends b;
    b.add(DatapathBackend{
        kWinDivertBackendName, nullptr,
        [this](const DatapathStartArgs& args) -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
          if (on_start) on_start();
          ++starts;
          if (fail) return std::unexpected(InterceptError::io("device gone"));
          router = args.router;
          auto dp = std::make_unique<FakeDatapath>();
          latest = dp.get();
          return dp;
        }});
    return b;
  }
};

/// A supervisor over the twins, on a hand clock; closes and prewarm starts run when the test polls `io`.
struct CaptureFixture {
  boost::asio::io_context io;
  tervik::testing::HandClock clock;
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakePrewarm> prewarm = std::make_shared<FakePrewarm>();
  FakeBackend backend;
  std::map<std::string, std::shared_ptr<FakeSessionFactory>> factories;
  std::unique_ptr<CaptureSupervisor> supervisor;

  static constexpr std::uint32_t kOwnPid = 4242;

  /// `starter`: runs the prewarm starts instead of the recording twin.
  /// `backends`: the datapath backends instead of the scripted one.
  explicit CaptureFixture(std::shared_ptr<PrewarmStarter> starter = nullptr,
                          std::optional<DatapathBackends> backends = std::nullopt) {
    CaptureSupervisorOptions o;
    o.routes = routes;
    o.processes = processes;
    o.prewarm = starter ? std::move(starter) : std::shared_ptr<PrewarmStarter>(prewarm);
    o.backends = backends ? std::move(*backends) : backend.table();
    o.own_pid = kOwnPid;
    o.clock = &clock;
    supervisor = std::make_unique<CaptureSupervisor>(io.get_executor(), std::make_shared<FakeInterfaces>(),
                                                     CaptureConfig{}, std::move(o));
  }

  static GameCaptureSpec spec_of(const std::string& game) {
    return GameCaptureSpec{game, std::make_shared<ExeRules>(game + ".exe"), {3478}, std::nullopt, 7};
  }
  std::shared_ptr<FakeSessionFactory>& factory_of(const std::string& game) {
    auto& f = factories[game];
    if (!f) f = std::make_shared<FakeSessionFactory>();
    return f;
  }
  /// Registers `game` whose executable is "<game>.exe" and excluded port 3478 (a pass follows).
  FakeSessionFactory& add_game(const std::string& game) {
    supervisor->start_game_capture(game, spec_of(game), factory_of(game));
    drain();
    return *factory_of(game);
  }
  /// Registers `game` without running a pass.
  void add_game_quietly(const std::string& game) {
    auto lock = supervisor->registry()->lock();
    auto& state = supervisor->registry()->state_locked();
    auto& entry = state.games[game];
    ++state.games_changes;
    entry.spec = spec_of(game);
    entry.session_factory = factory_of(game);
  }
  /// Runs what was posted to the runtime (closes, prewarm starts, routing decisions).
  void drain() {
    io.restart();
    io.poll();
  }
  void pass() {
    supervisor->supervise_datapath();
    drain();
  }
  GameCaptureEntry game(const std::string& id) {
    auto lock = supervisor->registry()->lock();
    return supervisor->registry()->state_locked().games.at(id);
  }
  std::shared_ptr<FakeSession> armed(const std::string& id) {
    const auto g = game(id);
    return g.armed ? std::static_pointer_cast<FakeSession>(g.armed->session) : nullptr;
  }
  std::shared_ptr<FakeSession> standby(const std::string& id) {
    const auto g = game(id);
    return g.standby ? std::static_pointer_cast<FakeSession>(g.standby->session) : nullptr;
  }
  GameRoutingContext routing() {
    return GameRoutingContext{supervisor->registry(), routes, processes, kOwnPid, &clock};
  }
  /// Routes a process of `game` (started as "/games/<game>/<game>.exe") and returns the decision.
  ProcessRouting route(std::uint32_t pid, const std::string& game, std::uint64_t start = 100) {
    processes->add(pid, "/games/" + game + "/" + game + ".exe", start);
    auto r = route_game_process(routing(), pid);
    drain();
    return r;
  }
  std::size_t routed_count() {
    auto lock = supervisor->registry()->lock();
    return supervisor->registry()->state_locked().processes.size();
  }
};

}  // namespace tervik::intercept::testing
