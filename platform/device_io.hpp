#pragma once
// Control devices opened by path and driven with synchronous control requests, the stand-in for
// CreateFile + DeviceIoControl. Drivers are in-process objects registered under a device path.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"

namespace tervik::platform {

/// One open handle of a driver. Calls on one handle come from one thread at a time; calls on different
/// handles may run at the same time.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  /// Returns the bytes written to `out`. An absent buffer is an empty span.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> control(std::uint32_t code, ByteSpan in,
                                                                            MutableByteSpan out) = 0;
};

class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<DeviceFile>, std::error_code> open() = 0;
};

/// An open device handle; closed when dropped.
class DeviceHandle {
 public:
  DeviceHandle() = default;
  explicit DeviceHandle(std::unique_ptr<DeviceFile> file) : file_(std::move(file)) {}
  [[nodiscard]] explicit operator bool() const noexcept { return file_ != nullptr; }
  [[nodiscard]] std::expected<std::size_t, std::error_code> control(std::uint32_t code, ByteSpan in,
                                                                    MutableByteSpan out) const {
    if (!file_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return file_->control(code, in, out);
  }
  void close() noexcept { file_.reset(); }

 private:
  std::unique_ptr<DeviceFile> file_;
};

/// Opens the device registered under `path`; "No such file or directory" when none is.
[[nodiscard]] std::expected<DeviceHandle, std::error_code> open_device(std::string_view path);

/// Keeps a driver registered under a path until dropped.
class DeviceRegistration {
 public:
  DeviceRegistration() = default;
  explicit DeviceRegistration(std::string path) : path_(std::move(path)) {}
  DeviceRegistration(DeviceRegistration&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  DeviceRegistration& operator=(DeviceRegistration&& o) noexcept;
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;
  ~DeviceRegistration() { reset(); }
  void reset() noexcept;

 private:
  std::string path_;
};

/// Registers `driver` under `path`, replacing any earlier one.
[[nodiscard]] DeviceRegistration register_device(std::string path, std::shared_ptr<DeviceDriver> driver);

}  // namespace tervik::platform
