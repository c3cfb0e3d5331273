#pragma once
// Small file operations for settings and credentials: atomic replacement through a temporary
// sibling, in-place rewrites, exclusive creation, whole-file reads. Failures are the system's error.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/bytes.hpp"

namespace tervik {

using FileResult = std::expected<void, std::error_code>;

/// The target with its extension replaced by "tmp": ca.pem gives ca.tmp, "name" gives name.tmp.
[[nodiscard]] std::filesystem::path temporary_sibling(const std::filesystem::path& target);

/// Creates the parent folder of path and its missing ancestors. Nothing to do for a path without a
/// parent folder.
[[nodiscard]] FileResult create_parent_folders(const std::filesystem::path& path);

/// Replaces target with bytes so that a reader sees either the old or the new content, never a mix:
/// the parent chain is created, a stale temporary sibling removed, the sibling created exclusively
/// with mode, written, flushed to the device and renamed over the target; the folder is then flushed
/// too. On failure the temporary sibling is removed and the target is untouched.
[[nodiscard]] FileResult write_file_atomically(const std::filesystem::path& target, ByteSpan bytes, mode_t mode = 0644);

/// Replaces target with bytes through the named temporary file `tmp`, never following a link at either: a
/// stale `tmp` is removed, `tmp` created exclusively with mode, written, flushed and renamed over the target.
/// When that rename fails, the bytes are written to the target in place instead (create or truncate) and `tmp`
/// is removed; when writing `tmp` fails, nothing else is tried. The parent folder is not created.
[[nodiscard]] FileResult write_file_through(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                            ByteSpan bytes, mode_t mode = 0644);

/// Every function here that writes opens its files without following a symbolic link: a link where a file of
/// ours should be fails with std::errc::too_many_symbolic_link_levels (see file_error_text with a path).

/// Rewrites target in place (create or truncate), sets its mode to exactly mode, writes, flushes. When
/// writing fails after the file was truncated, it is left empty rather than holding part of bytes.
[[nodiscard]] FileResult rewrite_file(const std::filesystem::path& target, ByteSpan bytes, mode_t mode);

/// Creates target as a new file (failing if it exists) with exactly mode, writes and flushes. On a
/// write failure the new file is removed again.
[[nodiscard]] FileResult create_new_file(const std::filesystem::path& target, ByteSpan bytes, mode_t mode);

/// Whether a read goes through a symbolic link. Files the service writes in its own folders are read with
/// Refuse: a link planted there would hand it another file's content (as a token, a key).
enum class Links : std::uint8_t { Follow, Refuse };

/// The whole content of a file.
[[nodiscard]] std::expected<Bytes, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                                    Links links = Links::Follow);

/// The whole content of a file as text; a content that is not valid UTF-8 fails with
/// std::errc::illegal_byte_sequence.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_text(const std::filesystem::path& path,
                                                                         Links links = Links::Follow);

/// True for the error of a symbolic link met where none is followed.
[[nodiscard]] bool is_link_refused(const std::error_code& ec) noexcept;

/// True when path names a regular file, following symbolic links.
[[nodiscard]] bool is_regular_file_at(const std::filesystem::path& path) noexcept;

/// The text of a file error: the system's message. A content that is not UTF-8 reads
/// "stream did not contain valid UTF-8".
[[nodiscard]] std::string file_error_text(const std::error_code& ec);
/// The same naming the file; a refused link reads "<path> is a symbolic link; not followed".
[[nodiscard]] std::string file_error_text(const std::error_code& ec, const std::filesystem::path& path);

}  // namespace tervik
