// The READY/STOPPING datagrams a Type=notify unit waits for, sent to a real datagram socket as systemd's would be.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/temp_dir_for_test.hpp"
#include "common/unique_fd.hpp"
#include "service/service_manager_notify.hpp"

namespace tervik::service {
namespace {

// A bound datagram socket standing in for the service manager's; `name` is a path or "@abstract".
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : sock_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name.front() == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }
  // The next datagram, or "" when none is queued (the sender has returned before we look).
  [[nodiscard]] std::string next() const {
    std::array<char, 256> buf{};
    const ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  UniqueFd sock_;
  bool bound_ = false;
};

TEST(ServiceManagerNotify, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  TempDirForTest dir;
  const std::string path = (dir / "notify").string();
  const std::string abstract = "@tervik-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    const ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    const MapEnvironment env{{"NOTIFY_SOCKET", name}};
    EXPECT_FALSE(notify_service_manager(env, kNotifyReady));
    EXPECT_FALSE(notify_service_manager(env, kNotifyStopping));
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(manager.next(), "");
  }
}

TEST(ServiceManagerNotify, WithoutAManagerNothingIsSentAndABadNameIsAnError) {
  TempDirForTest dir;
  EXPECT_FALSE(notify_service_manager(MapEnvironment{}, kNotifyReady));
  EXPECT_FALSE(notify_service_manager(MapEnvironment{{"NOTIFY_SOCKET", ""}}, kNotifyReady));
  struct Row {
    const char* why;
    std::string name;
    std::errc error;
  };
  const Row rows[] = {
      {"relative name", "run/notify", std::errc::address_family_not_supported},
      {"another transport", "vsock:2:1234", std::errc::address_family_not_supported},
      {"longer than a socket address", "/" + std::string(sizeof(sockaddr_un::sun_path), 'n'),
       std::errc::address_family_not_supported},
      {"nobody listening", (dir / "gone").string(), std::errc::no_such_file_or_directory},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(notify_service_manager(MapEnvironment{{"NOTIFY_SOCKET", r.name}}, kNotifyReady),
              std::make_error_code(r.error));
  }
}

}  // namespace
}  // namespace tervik::service
