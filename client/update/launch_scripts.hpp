#pragma once
// The texts that start an installer and the waiter that restarts tervik-ui after it. The Windows client hands
// two PowerShell scripts to powershell.exe; the Linux client hands one shell script to the configured
// elevation program and waits for the installer itself (launch.hpp). Every text here is built byte for byte,
// with no I/O, so quoting mistakes show up in a table test instead of on a user's machine.
#include <optional>
#include <string>
#include <string_view>

namespace tervik::update {

/// The switch line the Windows installer gets.
inline constexpr std::string_view kInstallerSwitches = "/SP- /SILENT /CLOSEAPPLICATIONS /NORESTART /NORELAUNCH=1";
inline constexpr std::string_view kDefaultWindowsRelaunchPath = "C:\\Program Files\\Halvora\\tervik-ui.exe";
inline constexpr std::string_view kDefaultLinuxRelaunchPath = "/usr/bin/tervik-ui";

/// Run elevated by /bin/sh with the installer's path as $1: starts the package installer in the background,
/// detached from our pipes, and prints its process id, so the elevation prompt is answered before this ends
/// and the installer runs on after it.
inline constexpr std::string_view kLinuxLauncherScript =
    "apt-get install -y \"$1\" </dev/null >/dev/null 2>&1 & echo $!";

/// `text` ready to stand inside a single-quoted PowerShell string: each of U+0027, U+2018, U+2019, U+201A and
/// U+201B (all single quotes to PowerShell) is written twice; nothing else changes.
[[nodiscard]] std::string quote_for_powershell(std::string_view text);

/// The path trimmed, without a leading "\\?\" when a drive path ("C:\") follows it.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view path);

/// The Windows client's restart target: its own path (verbatim prefix stripped) when that is absolute (drive or
/// UNC form), longer than two characters and ends in "tervik-ui.exe" (ASCII case ignored); else the default.
[[nodiscard]] std::string choose_relaunch_path(const std::optional<std::string>& own_path);

/// The Linux client's restart target: its own path when absolute and named "tervik-ui"; else the default.
[[nodiscard]] std::string choose_linux_relaunch_path(const std::optional<std::string>& own_path);

/// "$ui = '<relaunch, quoted>" + the waiter body.
[[nodiscard]] std::string waiter_script(std::string_view relaunch_path);

/// The launcher script: starts the installer elevated with kInstallerSwitches, then the waiter (quoted a second
/// time inside it) hidden and not elevated.
[[nodiscard]] std::string launcher_script(std::string_view installer_path, std::string_view relaunch_path);

}  // namespace tervik::update
