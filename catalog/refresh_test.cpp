#include "catalog/refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include <fmt/format.h>

#include "catalog/delta.hpp"
#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/temp_dir_for_test.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/fake_catalog_fetcher.hpp"

namespace tervik::catalog {
namespace {

namespace asio = boost::asio;
using testing::CatalogSigner;
using testing::FakeFetcherFactory;

constexpr std::string_view kBase = "https://catalog.test/c/cs2/BR/";

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

std::string text_of(const std::expected<void, RefreshError>& r) {
  return r ? std::string("ok") : r.error().text;
}

std::string pointer_json(std::uint64_t generation, std::string_view sha, std::optional<std::string> delta_base = {}) {
  return fmt::format(R"({{"generation":{},"sha256":"{}"{}}})", generation, sha,
                     delta_base ? fmt::format(R"(,"delta_base":"{}")", *delta_base) : "");
}

// A delta that rebuilds `target` from `base`: the first half copied when it matches, the rest inserted.
std::string delta_json(const Bytes& base, const Bytes& target) {
  std::size_t same = 0;
  while (same < base.size() && same < target.size() && base[same] == target[same]) ++same;
  const Bytes rest(target.begin() + static_cast<std::ptrdiff_t>(same), target.end());
  return fmt::format(R"({{"base_sha256":"{}","edits":[{{"offset":0,"length":{}}},{{"data":"{}"}}]}})", sha256_hex(base),
                     same, base64_encode(rest));
}

class CatalogRefreshTest : public ::testing::Test {
 protected:
  TempDirForTest dir;
  CatalogSigner signer{1};
  FakeFetcherFactory fetchers;
  testing::FakeCatalogFetcher& server = *fetchers.fetcher;
  BlockingExecutor files{1};

  CatalogStore open() {
    auto store = open_catalog_store("https://catalog.test/c", "cs2", "BR", dir.path(), signer.key(), std::nullopt,
                                    fetchers.factory());
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  std::filesystem::path cache_file() const { return dir.path() / "cs2" / "BR" / "active.hvz"; }
  Bytes object(std::uint64_t generation) const { return signer.object(testing::region_object_json(generation)); }

  // Serves the object under its digest and points at it.
  std::string publish(const Bytes& obj, std::uint64_t generation, std::optional<std::string> delta_base = {}) {
    const std::string sha = sha256_hex(obj);
    server.put(std::string(kBase) + sha + ".hvz", obj);
    server.put(std::string(kBase) + "latest.json", pointer_json(generation, sha, std::move(delta_base)));
    return sha;
  }
  // A store whose active catalog is the object of generation 1 (installed by a first refresh).
  CatalogStore store_at_generation_1(Bytes& first) {
    first = object(1);
    publish(first, 1);
    auto store = open();
    EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
    server.clear_requests();
    return store;
  }
  Bytes cache_bytes() const {
    auto b = read_file_bytes(cache_file());
    return b ? *b : Bytes{};
  }
  static std::uint64_t generation_of(const CatalogStore& s) {
    const auto c = s.shared_catalog->get();
    return c ? c->generation : 0;
  }
  std::vector<std::string> urls(std::initializer_list<std::string> names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(std::string(kBase) + n);
    return out;
  }
};

TEST_F(CatalogRefreshTest, FirstRefreshTakesTheFullObject) {
  const Bytes first = object(1);
  // Even with a delta published, a store without an active object never asks for one.
  const std::string sha = publish(first, 1, std::string(64, 'a'));
  auto store = open();
  EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
  EXPECT_EQ(server.requests(), urls({"latest.json", sha + ".hvz"}));
  EXPECT_EQ(cache_bytes(), first);
  EXPECT_EQ(generation_of(store), 1u);
  ASSERT_TRUE(store.active);
  EXPECT_EQ(store.active->sha256, sha);
}

TEST_F(CatalogRefreshTest, PointerAtTheActiveObjectChangesNothing) {
  Bytes first;
  auto store = store_at_generation_1(first);
  server.put(std::string(kBase) + "latest.json", pointer_json(99, sha256_hex(first)));
  EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
  EXPECT_EQ(server.requests(), urls({"latest.json"}));
  EXPECT_EQ(generation_of(store), 1u);
}

TEST_F(CatalogRefreshTest, DeltaPathRebuildsTheNextObject) {
  Bytes first;
  auto store = store_at_generation_1(first);
  const Bytes second = object(2);
  const std::string sha1 = sha256_hex(first);
  const std::string sha2 = sha256_hex(second);
  server.put(std::string(kBase) + "latest.json", pointer_json(2, sha2, sha1));
  server.put(std::string(kBase) + sha1 + "-" + sha2 + ".delta", delta_json(first, second));

  EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
  EXPECT_EQ(server.requests(), urls({"latest.json", sha1 + "-" + sha2 + ".delta"}));
  EXPECT_EQ(generation_of(store), 2u);
  EXPECT_EQ(cache_bytes(), second);
  EXPECT_EQ(store.active->sha256, sha2);
}

TEST_F(CatalogRefreshTest, FailedDeltaFallsBackToTheFullObject) {
  struct Row {
    const char* why;
    std::function<std::optional<std::string>(const Bytes& base, const Bytes& target)> delta;  // nullopt: 404
  };
  const auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const Row rows[] = {
      {"no delta file", [](const Bytes&, const Bytes&) { return std::nullopt; }},
      {"base digest in upper case",
       [&](const Bytes& base, const Bytes& target) {
         std::string d = delta_json(base, target);
         const std::string sha = sha256_hex(base);
         d.replace(d.find(sha), sha.size(), upper(sha));
         return std::optional(d);
       }},
      {"insert without padding",
       [](const Bytes& base, const Bytes&) {
         return std::optional(fmt::format(R"({{"base_sha256":"{}","edits":[{{"data":"qg"}}]}})", sha256_hex(base)));
       }},
      {"copy past the base",
       [](const Bytes& base, const Bytes&) {
         return std::optional(fmt::format(R"({{"base_sha256":"{}","edits":[{{"offset":0,"length":{}}}]}})",
                                          sha256_hex(base), base.size() + 1));
       }},
      {"rebuilds other bytes",
       [](const Bytes& base, const Bytes&) {
         return std::optional(fmt::format(R"({{"base_sha256":"{}","edits":[]}})", sha256_hex(base)));
       }},
      {"not JSON", [](const Bytes&, const Bytes&) { return std::optional<std::string>("{"); }},
  };
  std::uint64_t generation = 1;
  Bytes first;
  auto store = store_at_generation_1(first);
  Bytes active = first;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const Bytes next = object(++generation);
    const std::string from = sha256_hex(active);
    const std::string to = publish(next, generation, from);
    const std::string delta_url = std::string(kBase) + from + "-" + to + ".delta";
    if (auto d = r.delta(active, next)) {
      server.put(delta_url, *d);
    } else {
      server.remove(delta_url);
    }
    server.clear_requests();
    log::CaptureSink logs;
    EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
    EXPECT_EQ(server.requests(), urls({"latest.json", from + "-" + to + ".delta", to + ".hvz"}));
    EXPECT_EQ(generation_of(store), generation);
    EXPECT_EQ(cache_bytes(), next);
    EXPECT_FALSE(logs.find("catalog refresh failed; retaining current generation")) << logs.text();
    const auto installed = logs.find("catalog installed");
    ASSERT_TRUE(installed) << logs.text();
    EXPECT_EQ(installed->field("generation"), std::to_string(generation));
    active = next;
  }
}

TEST_F(CatalogRefreshTest, FailedAttemptsKeepTheActiveGeneration) {
  Bytes first;
  auto store = store_at_generation_1(first);
  const std::string pointer_url = std::string(kBase) + "latest.json";
  CatalogSigner other{9};
  struct Row {
    const char* why;
    std::function<void()> serve;
    std::string error;
  };
  const auto serve_object = [&](const Bytes& obj, std::uint64_t pointer_generation) {
    return [&, obj, pointer_generation] { publish(obj, pointer_generation); };
  };
  const auto tampered = [&] {
    Bytes b = object(2);
    b.back() ^= 1;
    return b;
  }();
  const Bytes same_generation = signer.object(testing::region_object_json(1, "cs2", "BR") + " ");
  const Row rows[] = {
      {"pointer one byte too long",
       [&] { server.put(pointer_url, pointer_json(2, std::string(64, 'a')) + std::string(2048, ' ')); },
       "catalog size"},
      {"pointer with trailing text", [&] { server.put(pointer_url, pointer_json(2, std::string(64, 'a')) + " x"); },
       "trailing characters at line 1 column 94"},
      {"pointer digest of 63", [&] { server.put(pointer_url, pointer_json(2, std::string(63, 'a'))); },
       "catalog digest"},
      {"no pointer", [&] { server.remove(pointer_url); }, "HTTP status 404 for url (" + pointer_url + ")"},
      {"upper-case digest",
       [&] {
         const Bytes obj = object(2);
         std::string sha = sha256_hex(obj);
         for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         server.put(std::string(kBase) + sha + ".hvz", obj);
         server.put(pointer_url, pointer_json(2, sha));
       },
       "catalog object hash"},
      {"object missing", [&] { server.put(pointer_url, pointer_json(2, std::string(64, 'e'))); },
       "HTTP status 404 for url (" + std::string(kBase) + std::string(64, 'e') + ".hvz)"},
      {"generation differs from the pointer", serve_object(object(3), 2), "catalog generation mismatch"},
      {"same generation, other bytes", serve_object(same_generation, 1), "catalog generation replay"},
      {"tampered object", serve_object(tampered, 2), "invalid catalog signature"},
      {"another signer", serve_object(other.object(testing::region_object_json(2)), 2), "invalid catalog signature"},
      {"another region", serve_object(signer.object(testing::region_object_json(2, "cs2", "EU")), 2),
       "invalid catalog: profile, region, version or source digest"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    r.serve();
    EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), r.error);
    EXPECT_EQ(generation_of(store), 1u);
    EXPECT_EQ(store.active->bytes, first);
    EXPECT_EQ(cache_bytes(), first);
  }

  // A pointer of exactly the limit is read.
  const Bytes second = object(2);
  const std::string sha2 = sha256_hex(second);
  server.put(std::string(kBase) + sha2 + ".hvz", second);
  std::string exact = pointer_json(2, sha2);
  exact.resize(kMaxPointerBytes, ' ');
  server.put(pointer_url, exact);
  EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "ok");
  EXPECT_EQ(generation_of(store), 2u);
}

TEST_F(CatalogRefreshTest, UnwritableCacheKeepsTheActiveCatalog) {
  Bytes first;
  auto store = store_at_generation_1(first);
  // A file where the cache folder should be: refused even for root.
  const auto blocked = dir.path() / "blocked";
  ASSERT_TRUE(write_file_atomically(blocked, Bytes{1}));
  store.cache_file = blocked / "BR" / "active.hvz";
  publish(object(2), 2);
  const auto r = run(refresh_catalog_once(store, files));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshErrorKind::File);
  EXPECT_EQ(r.error().text, "Not a directory");
  EXPECT_EQ(generation_of(store), 1u);
  EXPECT_EQ(store.active->bytes, first);

  store.cache_file = "active.hvz";
  EXPECT_EQ(text_of(run(refresh_catalog_once(store, files))), "catalog cache directory");
}

// The task's schedule: an attempt at once, the next one 240 s after the previous ended.
class HandClock final : public Clock {
 public:
  [[nodiscard]] MonoTime mono_now() const override { return now; }
  [[nodiscard]] std::uint64_t unix_ms() const override { return 0; }
  MonoTime now{};
};

class ScriptedTimer final : public RefreshTimer {
 public:
  ScriptedTimer(HandClock& clock, asio::io_context& io, std::size_t waits) : clock_(clock), io_(io), waits_(waits) {}
  asio::awaitable<void> wait_until(MonoTime deadline) override {
    deadlines.push_back(deadline);
    if (deadlines.size() == waits_) {
      io_.stop();  // the test has seen enough; the task stays parked here until the context goes
      asio::steady_timer forever(co_await asio::this_coro::executor, MonoTime::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    clock_.now = deadline;
  }
  std::vector<MonoTime> deadlines;

 private:
  HandClock& clock_;
  asio::io_context& io_;
  std::size_t waits_;
};

TEST_F(CatalogRefreshTest, TaskSchedulesFromTheEndOfEachAttempt) {
  HandClock clock;
  server.put(std::string(kBase) + "latest.json", "not json");  // first attempt fails at the pointer
  auto store = open();
  const auto shared = store.shared_catalog;

  log::CaptureSink logs;
  asio::io_context io;
  ScriptedTimer timer(clock, io, 3);
  const Bytes first = object(1);
  // Every request takes 3 seconds of the hand-set clock; the object appears during the second attempt.
  server.on_request([&](const std::string& url) {
    clock.now += std::chrono::seconds(3);
    if (timer.deadlines.size() == 1 && url.ends_with("latest.json")) publish(first, 1);
  });
  asio::co_spawn(io, run_catalog_refresh(std::move(store), RefreshContext{clock, timer, files}), asio::detached);
  io.run();

  const auto t0 = MonoTime{};
  ASSERT_EQ(timer.deadlines.size(), 3u);
  // Attempt 1: one request (3 s), fails; attempt 2 at 243 s: pointer and object (6 s); attempt 3 at 489 s: pointer.
  EXPECT_EQ(timer.deadlines[0], t0 + std::chrono::seconds(3 + 240));
  EXPECT_EQ(timer.deadlines[1], t0 + std::chrono::seconds(243 + 6 + 240));
  EXPECT_EQ(timer.deadlines[2], t0 + std::chrono::seconds(489 + 3 + 240));
  ASSERT_NE(shared->get(), nullptr);
  EXPECT_EQ(shared->get()->generation, 1u);

  std::vector<log::Event> events;
  for (const auto& e : logs.events()) {
    if (e.level == log::Level::warn) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 1u) << logs.text();
  EXPECT_EQ(events[0].message, "catalog refresh failed; retaining current generation");
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].field("game_id"), "cs2");
  EXPECT_EQ(events[0].field("err"), "expected ident at line 1 column 2");
}

TEST_F(CatalogRefreshTest, TaskWaitsTheChosenIntervalAfterEachAttempt) {
  HandClock clock;
  server.put(std::string(kBase) + "latest.json", "not json");
  server.on_request([&](const std::string&) { clock.now += std::chrono::seconds(3); });
  asio::io_context io;
  ScriptedTimer timer(clock, io, 2);
  asio::co_spawn(io, run_catalog_refresh(open(), RefreshContext{clock, timer, files}, std::chrono::seconds(5)),
                 asio::detached);
  io.run();

  ASSERT_EQ(timer.deadlines.size(), 2u);
  EXPECT_EQ(timer.deadlines[0], MonoTime{} + std::chrono::seconds(3 + 5));
  EXPECT_EQ(timer.deadlines[1], MonoTime{} + std::chrono::seconds(8 + 3 + 5));
}

}  // namespace
}  // namespace tervik::catalog
