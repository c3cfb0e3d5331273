#include "client/curl_control_plane.hpp"

#include <curl/curl.h>

#include <memory>

namespace tervik::client {
namespace {

struct Sink {
  std::string body;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->body.size() + bytes > kMaxControlReply) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

std::expected<HttpReply, std::string> run_exchange(const HttpExchange& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_safe_header_value(name) || !is_safe_header_value(value))
      return std::unexpected(std::string("cabeçalho HTTP inválido"));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("libcurl: no easy handle"));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Sink sink;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  if (sink.over) return std::unexpected(std::string("resposta do Control Plane excede o limite"));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{static_cast<unsigned>(status), std::move(sink.body)};
}

}  // namespace

boost::asio::awaitable<std::expected<HttpReply, std::string>> CurlControlPlane::exchange(const HttpExchange& request) {
  co_return co_await blocking_.run_blocking([&request] { return run_exchange(request); });
}

}  // namespace tervik::client
