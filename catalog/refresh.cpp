#include "catalog/refresh.hpp"

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "catalog/delta.hpp"
#include "catalog/log_target.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"

namespace tervik::catalog {
namespace {

namespace asio = boost::asio;

struct CurlUrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const noexcept { curl_free(s); }
};

std::expected<std::string, RefreshError> resolve(const std::string& base, std::string_view name) {
  const auto url_error = [](CURLUcode rc) {
    return std::unexpected(RefreshError{RefreshErrorKind::Url, curl_url_strerror(rc)});
  };
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return std::unexpected(RefreshError{RefreshErrorKind::Url, "out of memory"});
  if (const auto rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) return url_error(rc);
  const std::string relative(name);
  if (const auto rc = curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0); rc != CURLUE_OK)
    return url_error(rc);
  char* raw = nullptr;
  if (const auto rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) return url_error(rc);
  std::unique_ptr<char, CurlStrFree> owned(raw);
  return std::string(raw);
}

// Steps 5 to 7 of installing: the cache file is replaced whole, so a crash leaves the old or the new object.
std::expected<void, RefreshError> write_cache_file(const std::filesystem::path& cache_file, const Bytes& bytes) {
  if (!cache_file.has_parent_path()) return std::unexpected(RefreshError::fixed(RefreshErrorKind::CacheDirectory));
  if (auto r = write_file_atomically(cache_file, bytes); !r) {
    return std::unexpected(RefreshError{RefreshErrorKind::File, file_error_text(r.error())});
  }
  return {};
}

asio::awaitable<std::expected<void, RefreshError>> try_delta(CatalogStore& store, const Pointer& pointer,
                                                             BlockingExecutor& files) {
  const std::string name = store.active->sha256 + "-" + pointer.sha256 + ".delta";
  auto delta = co_await fetch_catalog_file(store, name, kMaxDeltaFile);
  if (!delta) co_return std::unexpected(std::move(delta.error()));
  const std::string_view text(reinterpret_cast<const char*>(delta->data()), delta->size());
  auto target = apply_catalog_delta(store.active->bytes, text);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await download_catalog(store, pointer, std::move(*target), files);
}

}  // namespace

asio::awaitable<void> SteadyRefreshTimer::wait_until(MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<Bytes, RefreshError>> fetch_catalog_file(CatalogStore& store, std::string_view name,
                                                                       std::size_t limit) {
  auto url = resolve(store.base_url, name);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto body = co_await store.http_client->get(std::move(*url), limit);
  if (body && body->size() > limit) co_return std::unexpected(RefreshError::fixed(RefreshErrorKind::Size));
  co_return body;
}

asio::awaitable<std::expected<void, RefreshError>> download_catalog(CatalogStore& store, const Pointer& pointer,
                                                                    Bytes candidate, BlockingExecutor& files) {
  if (sha256_hex(candidate) != pointer.sha256) {
    co_return std::unexpected(RefreshError::fixed(RefreshErrorKind::ObjectHash));
  }
  auto catalog = reverify_catalog_object(store, candidate);
  if (!catalog) co_return std::unexpected(RefreshError{RefreshErrorKind::Object, catalog.error().to_string()});
  if (catalog->generation != pointer.generation) {
    co_return std::unexpected(RefreshError::fixed(RefreshErrorKind::GenerationMismatch));
  }
  if (const auto active = store.shared_catalog->get(); active && active->generation >= catalog->generation) {
    co_return std::unexpected(RefreshError::fixed(RefreshErrorKind::GenerationReplay));
  }
  const auto& cache_file = store.cache_file;
  auto written =
      co_await files.run_blocking([&cache_file, &candidate] { return write_cache_file(cache_file, candidate); });
  if (!written) co_return std::unexpected(std::move(written.error()));
  const auto generation = catalog->generation;
  set_active_catalog(store, std::move(candidate), std::move(*catalog));
  log::info(kLogTarget, "catalog installed",
            {log::field("game_id", store.game_id), log::field("generation", generation)});
  co_return std::expected<void, RefreshError>{};
}

asio::awaitable<std::expected<void, RefreshError>> refresh_catalog_once(CatalogStore& store, BlockingExecutor& files) {
  auto pointer_bytes = co_await fetch_catalog_file(store, kPointerName, kMaxPointerBytes);
  if (!pointer_bytes) co_return std::unexpected(std::move(pointer_bytes.error()));
  auto pointer = read_catalog_pointer(
      std::string_view(reinterpret_cast<const char*>(pointer_bytes->data()), pointer_bytes->size()));
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));

  if (store.active && store.active->sha256 == pointer->sha256) co_return std::expected<void, RefreshError>{};
  if (store.active && pointer->delta_base == store.active->sha256) {
    // Any failure here only sends the attempt on to the full object.
    if (co_await try_delta(store, *pointer, files)) co_return std::expected<void, RefreshError>{};
  }
  auto object = co_await fetch_catalog_file(store, pointer->sha256 + ".hvz", kMaxObjectFile);
  if (!object) co_return std::unexpected(std::move(object.error()));
  co_return co_await download_catalog(store, *pointer, std::move(*object), files);
}

asio::awaitable<void> run_catalog_refresh(CatalogStore store, RefreshContext context,
                                          std::chrono::milliseconds interval) {
  for (;;) {
    const auto done = co_await refresh_catalog_once(store, context.files);
    if (!done) {
      log::warn(kLogTarget, "catalog refresh failed; retaining current generation",
                {log::field("game_id", store.game_id), log::field("err", done.error().text)});
    }
    co_await context.timer.wait_until(context.clock.mono_now() + interval);
  }
}

}  // namespace tervik::catalog
