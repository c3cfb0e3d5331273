#pragma once
// Whether an offered release is newer than the running one. Versions are read as semantic versions when both
// are well-formed; release texts that are not ("3.1", "V3.0.2", "build 7") fall back to their first three
// runs of digits, so a sloppy manifest still orders sensibly.
#include <string_view>

namespace tervik::update {

/// True when `candidate` orders after `current`. Both are trimmed and lose every leading lower-case "v". When
/// both are SemVer 2.0.0: major, minor, patch, then pre-release precedence (none after any), then build metadata
/// identifier by identifier (numeric by value and before alphanumeric, alphanumeric in ASCII order, a prefix
/// first). Otherwise the first three digit runs of each (a run beyond 64 bits counts 0, a missing one 0).
[[nodiscard]] bool compare_versions(std::string_view current, std::string_view candidate);

}  // namespace tervik::update
