#include "client/update/launch_scripts.hpp"

#include "common/utf8.hpp"

namespace tervik::update {
namespace {

constexpr std::string_view kLauncherPiece2 =
    "' -ArgumentList '/SP- /SILENT /CLOSEAPPLICATIONS /NORESTART /NORELAUNCH=1' -Verb RunAs -PassThru; "
    "$installerPid = 0; try { if ($null -ne $p) { $installerPid = [int]$p.Id } } catch { $installerPid = 0 }; "
    "$waitScript = '$installerPid = ' + $installerPid + '; ";
constexpr std::string_view kLauncherPiece3 =
    "'; $waitEncoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($waitScript)); "
    "Start-Process -FilePath 'powershell.exe' -WindowStyle Hidden -ArgumentList @('-NoProfile', '-WindowStyle', "
    "'Hidden', '-EncodedCommand', $waitEncoded)";
constexpr std::string_view kWaiterBody =
    "'; $done = $false; for ($i = 0; $i -lt 600; $i++) { if (-not (($installerPid -gt 0 -and (Get-Process -Id "
    "$installerPid -ErrorAction SilentlyContinue)) -or (Get-Process -Name 'Halvora-Setup*' -ErrorAction "
    "SilentlyContinue))) { $done = $true; break }; Start-Sleep -Milliseconds 500 }; if ($done) { Start-Sleep "
    "-Milliseconds 800; if (Test-Path -LiteralPath $ui -PathType Leaf) { $wd = [IO.Path]::GetDirectoryName($ui); "
    "if ($wd) { Start-Process -FilePath $ui -WorkingDirectory $wd } else { Start-Process -FilePath $ui } } }";

static_assert(kLauncherPiece2.substr(17, kInstallerSwitches.size()) == kInstallerSwitches);

bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trimmed(std::string_view text) noexcept {
  return is_valid_utf8(text) ? trim_white_space(text) : text;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) noexcept {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

std::string quote_for_powershell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
  path = trimmed(path);
  if (path.size() >= 7 && path.substr(0, 4) == "\\\\?\\" && is_ascii_letter(path[4]) && path[5] == ':' &&
      path[6] == '\\') {
    path.remove_prefix(4);
  }
  return std::string(path);
}

std::string choose_relaunch_path(const std::optional<std::string>& own_path) {
  if (own_path) {
    const std::string p = strip_verbatim_prefix(*own_path);
    const bool drive = p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    const bool unc = p.starts_with("\\\\");
    const std::size_t cut = p.find_last_of("\\/");
    const std::string_view last = cut == std::string::npos ? std::string_view(p) : std::string_view(p).substr(cut + 1);
    if (p.size() > 2 && (drive || unc) && last.size() == 13 && ends_with_ignoring_case(last, "tervik-ui.exe")) return p;
  }
  return std::string(kDefaultWindowsRelaunchPath);
}

std::string choose_linux_relaunch_path(const std::optional<std::string>& own_path) {
  if (own_path && own_path->starts_with('/') && own_path->ends_with("/tervik-ui")) return *own_path;
  return std::string(kDefaultLinuxRelaunchPath);
}

std::string waiter_script(std::string_view relaunch_path) {
  return "$ui = '" + quote_for_powershell(relaunch_path) + std::string(kWaiterBody);
}

std::string launcher_script(std::string_view installer_path, std::string_view relaunch_path) {
  return "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath '" +
         quote_for_powershell(strip_verbatim_prefix(installer_path)) + std::string(kLauncherPiece2) +
         quote_for_powershell(waiter_script(relaunch_path)) + std::string(kLauncherPiece3);
}

}  // namespace tervik::update
