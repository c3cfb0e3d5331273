// Reading and writing a status reply of about 64 KiB: our reader (parse alone, and parse plus decoding into
// the typed records) and writer, beside a widely used JSON library measured in the same run on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "ipc/response.hpp"
#include "json/reader.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define TERVIK_BENCH_NLOHMANN 1
#endif

namespace tervik::ipc {
namespace {

PathStatsSnapshot path(std::uint16_t id, std::uint64_t n) {
  PathStatsSnapshot p;
  p.path_id = id;
  p.state = PathState::Up;
  p.interface_name = id == 0 ? "Ethernet" : "Wi-Fi";
  p.medium = id == 0 ? InterfaceMedium::Ethernet : InterfaceMedium::WiFi;
  p.tx_frames = 1'000'000 + n;
  p.tx_bytes = 190'000'000 + n * 7;
  p.rx_frames = 990'000 + n;
  p.rx_first = 700'000 + n;
  p.rx_duplicates = 290'000 + n;
  p.probes_sent = 12'000 + n;
  p.probes_acked = 11'990;
  p.probes_lost = 10;
  p.loss_rate = 0.0008333 * static_cast<double>(n % 7);
  p.srtt_ms = 18.25 + static_cast<double>(n) / 10.0;
  p.rttvar_ms = 1.5;
  p.min_rtt_ms = 16.0;
  return p;
}

// A busy service: sessions with two paths each, until the reply reaches 64 KiB.
IpcResponse status_reply() {
  IpcResponse::Status s;
  s.version = "3.0.1";
  s.interception_backend = "wfp_v3";
  s.active_killswitches = {"570"};
  s.client_public_key = std::string(64, 'a');
  IpcResponse reply{s};
  for (std::uint64_t n = 1; encode_ipc_response(reply).size() < 64 * 1024; ++n) {
    SessionStatus st;
    st.connection_id = 0x1000 + n;
    st.pid = static_cast<std::uint32_t>(4000 + n);
    st.game_name = "Counter-Strike 2";
    st.relay_addr = SocketAddress::v4(203, 0, 113, static_cast<std::uint8_t>(n), 41100);
    st.secondary_relay_addr = SocketAddress::v4(198, 51, 100, static_cast<std::uint8_t>(n), 41100);
    st.interception_backend = "wfp_v3";
    st.uptime_ms = 3'600'000 + n;
    st.stats.tx_packets = 2'000'000 + n;
    st.stats.tx_bytes = 380'000'000 + n;
    st.stats.tx_wire_bytes = 420'000'000 + n;
    st.stats.rx_packets = 1'900'000 + n;
    st.stats.rx_bytes = 360'000'000 + n;
    st.stats.rx_wire_bytes = 400'000'000 + n;
    st.stats.rx_dropped = 12;
    st.stats.jitter_us = 812.5625 + static_cast<double>(n);
    st.stats.jitter_samples = 1'899'999 + n;
    MultipathSnapshot mp;
    mp.policy = MultipathPolicy::AdaptiveDuplication;
    mp.joint_loss_rate = 0.00012;
    mp.loss_correlation = 0.25;
    mp.logical_uplink_bps = 423'112.5;
    mp.wire_uplink_bps = 911'004.75;
    mp.paths = {path(0, n), path(1, n)};
    st.stats.multipath = mp;
    std::get<IpcResponse::Status>(reply.kind).sessions.push_back(std::move(st));
  }
  return reply;
}

const IpcResponse& reply() {
  static const IpcResponse r = status_reply();
  return r;
}
const std::string& reply_text() {
  static const std::string t = encode_ipc_response(reply());
  return t;
}

void BM_OursParse(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto doc = json::parse_json(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_OursParse);

void BM_OursReadTypedReply(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto r = read_ipc_response(text);
    if (!r) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OursReadTypedReply);

void BM_OursWriteTypedReply(benchmark::State& state) {
  const IpcResponse& r = reply();
  for (auto _ : state) {
    std::string out = encode_ipc_response(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
BENCHMARK(BM_OursWriteTypedReply);

void BM_OursWriteParsedTree(benchmark::State& state) {
  const auto doc = json::parse_json(reply_text());
  for (auto _ : state) {
    std::string out = json::to_json(*doc, 128);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
BENCHMARK(BM_OursWriteParsedTree);

#ifdef TERVIK_BENCH_NLOHMANN
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannWriteParsedTree(benchmark::State& state) {
  const auto doc = nlohmann::ordered_json::parse(reply_text());
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
BENCHMARK(BM_NlohmannWriteParsedTree);
#endif

}  // namespace
}  // namespace tervik::ipc
