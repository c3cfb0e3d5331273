#pragma once
// Run-time loading of the divert engine's library. On this platform the "library" is a marker file that names
// the entry points it exports; loading it binds those names to the simulated engine. The file has to exist at the
// path given; nothing is searched for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/sim_divert.hpp"

namespace tervik::platform {

inline constexpr std::string_view kDivertLibraryMagic = "tervik-sim-divert";

/// The entry points; a missing export is a null pointer.
struct DivertLibrary {
  std::filesystem::path path;
  DivertRawHandle (*open)(const char*, DivertLayer, std::int16_t, std::uint64_t) = nullptr;
  bool (*recv)(DivertRawHandle, void*, std::uint32_t, std::uint32_t*, DivertAddress*) = nullptr;
  bool (*send)(DivertRawHandle, const void*, std::uint32_t, std::uint32_t*, const DivertAddress*) = nullptr;
  bool (*shutdown)(DivertRawHandle, DivertShutdownHow) = nullptr;
  bool (*close)(DivertRawHandle) = nullptr;
  bool (*calc_checksums)(void*, std::uint32_t, DivertAddress*, std::uint64_t) = nullptr;
};

/// Loads the library file at `path` (which must be absolute). Errors carry the reason as text.
[[nodiscard]] std::expected<std::shared_ptr<const DivertLibrary>, std::string> load_divert_library(
    const std::filesystem::path& path);

/// Writes a library file exporting the named entry points (tests and installers of the simulation).
bool write_divert_library_for_test(const std::filesystem::path& path, std::initializer_list<std::string_view> exports);

/// Fills the IPv4 header checksum and, for UDP, the UDP checksum of a raw packet.
bool divert_helper_calc_checksums(void* packet, std::uint32_t length, DivertAddress* addr, std::uint64_t flags);

}  // namespace tervik::platform
