#include "client/update/launch_scripts.hpp"

#include <gtest/gtest.h>

#include "client/update/installer_trust.hpp"

namespace tervik::update {
namespace {

TEST(PowerShellQuoting, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\plain\\path.exe", "C:\\plain\\path.exe"},
      {"O'Brien", "O''Brien"},
      {"\u2018a\u2019b\u201Ac\u201Bd", "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd"},
      {"\u201C\u201D \"double\" $x `t", "\u201C\u201D \"double\" $x `t"},  // double quotes and specials stay
      {"''", "''''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_for_powershell(c.in), c.out);
  }
}

TEST(VerbatimPrefix, DropsOnlyBeforeADrivePath) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Program Files\\x.exe", "C:\\Program Files\\x.exe"},
      {"  \\\\?\\d:\\a  ", "d:\\a"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\C:/a", "\\\\?\\C:/a"},
      {"\\\\?\\1:\\a", "\\\\?\\1:\\a"},
      {"C:\\a", "C:\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_verbatim_prefix(c.in), c.out);
  }
}

TEST(RelaunchPath, UsesTheOwnPathOnlyWhenItIsTheClient) {
  const std::string fallback = "C:\\Program Files\\Halvora\\tervik-ui.exe";
  struct Case {
    std::optional<std::string> own;
    std::string chosen;
  };
  const Case cases[] = {
      {"\\\\?\\D:\\Apps\\Halvora\\TERVIK-UI.EXE", "D:\\Apps\\Halvora\\TERVIK-UI.EXE"},
      {"d:/apps/tervik-ui.exe", "d:/apps/tervik-ui.exe"},
      {"\\\\server\\share\\tervik-ui.exe", "\\\\server\\share\\tervik-ui.exe"},
      {"D:\\Apps\\other.exe", fallback},
      {"D:\\Apps\\my-tervik-ui.exe", fallback},
      {"Apps\\tervik-ui.exe", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own.value_or("(none)"));
    EXPECT_EQ(choose_relaunch_path(c.own), c.chosen);
  }
  EXPECT_EQ(choose_linux_relaunch_path("/opt/halvora/bin/tervik-ui"), "/opt/halvora/bin/tervik-ui");
  EXPECT_EQ(choose_linux_relaunch_path("/opt/halvora/bin/client_tests"), "/usr/bin/tervik-ui");
  EXPECT_EQ(choose_linux_relaunch_path("tervik-ui"), "/usr/bin/tervik-ui");
  EXPECT_EQ(choose_linux_relaunch_path(std::nullopt), "/usr/bin/tervik-ui");
}

TEST(LaunchScripts, AreBuiltByteForByte) {
  const std::string waiter_body =
      "'; $done = $false; for ($i = 0; $i -lt 600; $i++) { if (-not (($installerPid -gt 0 -and (Get-Process -Id "
      "$installerPid -ErrorAction SilentlyContinue)) -or (Get-Process -Name 'Halvora-Setup*' -ErrorAction "
      "SilentlyContinue))) { $done = $true; break }; Start-Sleep -Milliseconds 500 }; if ($done) { Start-Sleep "
      "-Milliseconds 800; if (Test-Path -LiteralPath $ui -PathType Leaf) { $wd = [IO.Path]::GetDirectoryName($ui); if "
      "($wd) { Start-Process -FilePath $ui -WorkingDirectory $wd } else { Start-Process -FilePath $ui } } }";
  const std::string relaunch = "C:\\Halvora's\\tervik-ui.exe";
  const std::string waiter = waiter_script(relaunch);
  EXPECT_EQ(waiter, "$ui = 'C:\\Halvora''s\\tervik-ui.exe" + waiter_body);

  const std::string launcher = launcher_script("\\\\?\\C:\\Temp\\it\u2019s\\Halvora-Setup-3.0.2.exe", relaunch);
  std::string quoted_waiter;
  for (const char c : waiter) quoted_waiter += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string expected =
      "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath "
      "'C:\\Temp\\it\u2019\u2019s\\Halvora-Setup-3.0.2.exe"
      "' -ArgumentList '/SP- /SILENT /CLOSEAPPLICATIONS /NORESTART /NORELAUNCH=1' -Verb RunAs -PassThru; "
      "$installerPid = 0; try { if ($null -ne $p) { $installerPid = [int]$p.Id } } catch { $installerPid = 0 }; "
      "$waitScript = '$installerPid = ' + $installerPid + '; " +
      quoted_waiter +
      "'; $waitEncoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($waitScript)); "
      "Start-Process -FilePath 'powershell.exe' -WindowStyle Hidden -ArgumentList @('-NoProfile', '-WindowStyle', "
      "'Hidden', '-EncodedCommand', $waitEncoded)";
  EXPECT_EQ(launcher, expected);
  // The relaunch path's apostrophe: doubled in the waiter, doubled again inside the launcher.
  EXPECT_NE(launcher.find("C:\\Halvora''''s\\tervik-ui.exe"), std::string::npos);

  EXPECT_EQ(thumbprint_query_command("C:\\a'b.exe"),
            "(Get-AuthenticodeSignature -LiteralPath 'C:\\a''b.exe').SignerCertificate.GetCertHashString('SHA256')");
}

}  // namespace
}  // namespace tervik::update
