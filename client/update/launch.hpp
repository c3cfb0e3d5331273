#pragma once
// Starting a verified installer on Linux, and the waiter that restarts tervik-ui once it has finished.
//
// The launcher (an elevation program running kLinuxLauncherScript) answers the elevation prompt, starts the
// package installer in the background, prints the installer's process id and ends; we wait for it without a
// time limit, so a declined prompt is a failure the page can show while the client stays open. The waiter is
// a detached process of ours: it holds a pidfd of the installer (so a recycled id is never mistaken for it),
// gives up after wait_limit, and otherwise starts the relaunch path from its folder.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "client/update/launch_scripts.hpp"

namespace tervik::update {

struct LaunchConfig {
  /// The launcher program and its first arguments; the installer's path is appended.
  std::vector<std::string> launcher{"pkexec", "/bin/sh", "-c", std::string(kLinuxLauncherScript), "halvora-update"};
  /// Folders searched, in order, for launcher[0] when it holds no "/" (the PATH of the client's environment).
  std::string search_path;
  std::string relaunch_path{kDefaultLinuxRelaunchPath};
  std::chrono::milliseconds wait_limit{300'000};  // then the waiter ends without a restart
  std::chrono::milliseconds settle{800};          // after the installer's end, before the restart
};

struct Launched {
  pid_t installer_pid = 0;  // as the launcher printed it; 0 when it printed none
};

/// Runs the launcher and waits for it (blocks: call on the blocking pool), then starts the waiter.
/// Errors: "Falha ao iniciar o instalador de atualização: " + the system's text when the launcher or the waiter
/// cannot be started; "Atualização cancelada ou permissão de administrador recusada" when the launcher ends
/// with another status than 0 (most often a declined elevation prompt).
[[nodiscard]] std::expected<Launched, std::string> launch_installer(const LaunchConfig& config,
                                                                    const std::string& installer_path);

/// What a waiter needs, prepared before it is forked: nothing in it allocates.
struct WaiterPlan {
  int installer_pidfd = -1;  // -1: no installer to wait for
  const char* relaunch_path = nullptr;
  const char* relaunch_folder = nullptr;
  int wait_limit_ms = 300'000;
  int settle_ms = 800;
};

/// How run_waiter ended when it did not start the relaunch path (exec replaces the process then).
enum class WaiterEnd : int { GaveUp = 3, NothingToStart = 4, StartFailed = 5 };

/// The waiter's body, for a freshly forked process: only async-signal-safe calls.
[[nodiscard]] WaiterEnd run_waiter(const WaiterPlan& plan) noexcept;

}  // namespace tervik::update
