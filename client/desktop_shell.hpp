#pragma once
// The window and the tray icon of tervik-ui. Built only when GTK 3, WebKitGTK 4.1 and AppIndicator are
// present (TERVIK_UI_WINDOW); without them tervik-ui runs only with --no-window.
#include <filesystem>
#include <optional>
#include <string>

namespace tervik::client {

struct DesktopShellOptions {
  std::string page_url;                              // the bridge's page with this launch's key
  std::optional<std::filesystem::path> data_folder;  // the web engine's data; none: its default
  bool test_hooks = false;                           // SIGUSR1 picks "Sair", SIGUSR2 closes the window
};

/// Runs the window and the tray on the calling thread until "Sair" (0) or SIGINT/SIGTERM (0). Returns
/// non-zero, with the reason on standard error, when the display, the window or the tray cannot be made.
/// Lines on standard output tell a watcher what happened: "window shown", "page loaded", "window hidden".
[[nodiscard]] int run_desktop_shell(int& argc, char**& argv, const DesktopShellOptions& options);

}  // namespace tervik::client
