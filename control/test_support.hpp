#pragma once
// For the tests of this folder: a fake control plane with a certificate of the test CA, the environment the
// service reads pointing at it (bearer, CA, relay credential files in a temp folder), and an I/O thread on which
// the client's calls run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>

#include "common/env.hpp"
#include "control/client.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/test_ca.hpp"

namespace tervik::control {

inline const std::string kTestBearer = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

class ControlPlaneRig {
 public:
  ControlPlaneRig() : ControlPlaneRig(ca_holder().issue_loopback_server()) {}
  explicit ControlPlaneRig(const testing::IssuedCert& server_cert)
      : plane(server_cert), work_(boost::asio::make_work_guard(io)) {
    const auto client = ca.issue_client();
    env = MapEnvironment{
        {"TERVIK_V2_CONTROL_URL", plane.base_url() + "/ignored/base/path"},
        {"TERVIK_V2_CLIENT_CERT_FILE", dir.write("client.pem", client.cert_pem).string()},
        {"TERVIK_V2_CLIENT_KEY_FILE", dir.write("client.key", client.key_pem).string()},
        {"TERVIK_V2_RELAY_CA_FILE", dir.write("relay-ca.pem", ca.cert_pem()).string()},
        {"TERVIK_V2_BEARER_FILE", dir.write("bearer", kTestBearer + "\n").string()},
        {"TERVIK_V2_CONTROL_CA_FILE", dir.write("control-ca.pem", ca.cert_pem()).string()},
    };
    thread_ = std::thread([this] { io.run(); });
  }
  ~ControlPlaneRig() {
    client_.reset();
    work_.reset();
    io.stop();
    thread_.join();
  }

  /// The client the service would build from `env` (asserts that it builds).
  ControlPlaneClient& client(ClientOptions options = {}) {
    if (!client_) {
      auto settings = read_control_plane_settings(env);
      if (!settings || !*settings) throw std::runtime_error("settings: " + (settings ? "absent" : settings.error()));
      auto built = ControlPlaneClient::create(std::move(**settings), io.get_executor(), std::move(options));
      if (!built) throw std::runtime_error("client: " + built.error());
      client_ = std::move(*built);
    }
    return *client_;
  }
  std::shared_ptr<ControlPlaneClient> shared_client() {
    client();
    return client_;
  }

  /// Runs an awaitable on the I/O thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future).get();
  }

  static testing::TestCa& ca_holder() {
    static testing::TestCa shared_ca;
    return shared_ca;
  }

  testing::TestCa& ca = ca_holder();
  testing::TempDir dir;
  testing::FakeControlPlane plane;
  MapEnvironment env;
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<ControlPlaneClient> client_;
  std::thread thread_;
};

}  // namespace tervik::control
