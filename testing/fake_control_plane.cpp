#include "testing/fake_control_plane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "common/ascii_case.hpp"

namespace tervik::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct FakeControlPlane::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, std::vector<ControlReply>> scripts;
  std::map<std::string, std::size_t> served;  // replies handed out per path
  std::vector<SeenRequest> seen;
  std::size_t connections = 0;

  ControlReply next_reply(const std::string& path) {
    std::lock_guard lock(mu);
    const auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return ControlReply{404, R"({"error":"not found"})", {}, {}};
    std::size_t& n = served[path];
    const ControlReply& reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return reply;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16u << 20);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      SeenRequest s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (const auto& field : req) s.headers[ascii_lower(field.name_string())] = std::string(field.value());
      s.body = req.body();
      const std::string path = path_of(s.target);
      {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
      }
      changed.notify_all();

      const ControlReply reply = next_reply(path);
      std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                     reply.status, reply.body.size());
      for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
      head += "\r\n";
      co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      const std::size_t sent = reply.stall_after ? std::min(*reply.stall_after, reply.body.size()) : reply.body.size();
      if (sent > 0) co_await asio::async_write(stream, asio::buffer(reply.body.data(), sent), asio::use_awaitable);
      if (reply.stall_after) {
        asio::steady_timer forever(io, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      if (!req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeControlPlane::FakeControlPlane(const IssuedCert& cert) : impl_(std::make_unique<Impl>()) {
  auto& tls = impl_->tls;
  tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeControlPlane::~FakeControlPlane() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeControlPlane::port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeControlPlane::base_url() const {
  return fmt::format("https://127.0.0.1:{}", port());
}

void FakeControlPlane::script(const std::string& path, std::vector<ControlReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(replies);
  impl_->served[path] = 0;
}

void FakeControlPlane::script_json(const std::string& path, std::string body) {
  script(path, ControlReply{200, std::move(body), {}, {}});
}

std::vector<SeenRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> FakeControlPlane::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->seen) {
    if (path_of(r.target) == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeControlPlane::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool FakeControlPlane::wait_for_requests(std::size_t n, std::chrono::milliseconds max_wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, max_wait, [&] { return impl_->seen.size() >= n; });
}

}  // namespace tervik::testing
