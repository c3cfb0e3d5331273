#pragma once
// A program of the build installed under a game's executable name, for capture tests that recognise a game by its
// image path: a real copy (the system reports a process's image by its resolved path, so a symbolic link would
// show the original's name), made executable.
#include <filesystem>
#include <string>

namespace tervik::testing {

/// Copies `program` to `folder`/`relative` (e.g. "bin/game.exe"), creating the folders; the copy's path. Aborts
/// the test program when it cannot.
std::filesystem::path install_game_executable(const std::filesystem::path& program, const std::filesystem::path& folder,
                                              const std::string& relative);

}  // namespace tervik::testing
