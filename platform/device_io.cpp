#include "platform/device_io.hpp"

#include <map>
#include <mutex>

namespace tervik::platform {
namespace {

// Process-wide on purpose: this is the stand-in for the system's device namespace, one per machine, where a
// driver is found by its path exactly as the real one is.
struct Devices {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceDriver>, std::less<>> by_path;
};

Devices& devices() {
  static Devices d;
  return d;
}

}  // namespace

std::expected<DeviceHandle, std::error_code> open_device(std::string_view path) {
  std::shared_ptr<DeviceDriver> driver;
  {
    auto& d = devices();
    std::lock_guard lock(d.mutex);
    const auto it = d.by_path.find(path);
    if (it == d.by_path.end()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    driver = it->second;
  }
  auto file = driver->open();
  if (!file) return std::unexpected(file.error());
  return DeviceHandle(std::move(*file));
}

DeviceRegistration& DeviceRegistration::operator=(DeviceRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void DeviceRegistration::reset() noexcept {
  if (path_.empty()) return;
  auto& d = devices();
  std::lock_guard lock(d.mutex);
  d.by_path.erase(path_);
  path_.clear();
}

DeviceRegistration register_device(std::string path, std::shared_ptr<DeviceDriver> driver) {
  auto& d = devices();
  std::lock_guard lock(d.mutex);
  d.by_path[path] = std::move(driver);
  return DeviceRegistration(std::move(path));
}

}  // namespace tervik::platform
