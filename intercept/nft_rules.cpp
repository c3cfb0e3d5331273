#include "intercept/nft_rules.hpp"

#include <nftables/libnftables.h>

#include <memory>

#include <fmt/format.h>

namespace tervik::intercept::nft {

namespace {

struct CtxFree {
  void operator()(nft_ctx* c) const noexcept { nft_ctx_free(c); }
};

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string table_name(std::uint32_t slot) {
  return fmt::format("{}{}", kTablePrefix, slot);
}

std::string ruleset_text(const CaptureRuleSpec& spec) {
  const std::string table = table_name(spec.slot);
  const std::uint32_t mark = divert_mark(spec.slot);
  std::string match = "meta nfproto ipv4 meta l4proto udp";
  if (!spec.include_loopback) match += " ip daddr != 127.0.0.0/8";
  if (spec.destination) {
    const auto& a = spec.destination->addr;
    match += fmt::format(" ip daddr {}.{}.{}.{} udp dport {}", a[0], a[1], a[2], a[3], spec.destination->port);
  }
  std::string out;
  // Creating then deleting the table first makes the transaction replace a leftover of the same name.
  out += fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
  out += fmt::format("table inet {} {{\n", table);
  out += "  chain output {\n";
  out += "    type route hook output priority mangle; policy accept;\n";
  out += fmt::format("    meta mark {:#x} accept\n", kOwnMark);
  if (!spec.source_ports.empty()) {
    std::string ports;
    for (const auto p : spec.source_ports) ports += fmt::format("{}{}", ports.empty() ? "" : ", ", p);
    out += fmt::format("    {} udp sport {{ {} }} meta mark set {:#x} counter\n", match, ports, mark);
  }
  if (spec.cgroup) {
    out += fmt::format("    {} socket cgroupv2 level {} \"{}\" meta mark set {:#x} counter\n", match,
                       spec.cgroup->level, spec.cgroup->nft_path, mark);
  }
  out += "  }\n";
  out += "  chain prerouting {\n";
  out += "    type filter hook prerouting priority mangle; policy accept;\n";
  out +=
      fmt::format("    meta nfproto ipv4 meta l4proto udp meta mark {:#x} tproxy ip to 127.0.0.1:{} counter accept\n",
                  mark, spec.listener_port);
  out += "  }\n";
  out += "}\n";
  return out;
}

std::expected<std::string, std::string> run_nft(const std::string& commands) {
  std::unique_ptr<nft_ctx, CtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return std::unexpected(std::string("libnftables context unavailable"));
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    std::string err = trim_end(nft_ctx_get_error_buffer(ctx.get()));
    if (err.empty()) err = "nftables transaction failed";
    return std::unexpected(std::move(err));
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

std::expected<void, std::string> install_capture_table(const CaptureRuleSpec& spec) {
  auto r = run_nft(ruleset_text(spec));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> remove_capture_table(std::uint32_t slot) {
  const std::string t = table_name(slot);
  auto r = run_nft(fmt::format("add table inet {0}\ndelete table inet {0}\n", t));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::vector<std::string> capture_tables_in_listing(std::string_view listing) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    auto end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kInet = "table inet ";
    if (!line.starts_with(kInet)) continue;
    line.remove_prefix(kInet.size());
    if (const auto sp = line.find_first_of(" {"); sp != std::string_view::npos) line = line.substr(0, sp);
    if (line.starts_with(kTablePrefix) && line.size() > kTablePrefix.size()) out.emplace_back(line);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> capture_tables() {
  auto r = run_nft("list tables inet");
  if (!r) return std::unexpected(r.error());
  return capture_tables_in_listing(*r);
}

std::expected<std::size_t, std::string> remove_capture_tables() {
  auto tables = capture_tables();
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) return 0;
  std::string cmd;
  for (const auto& t : *tables) cmd += fmt::format("delete table inet {}\n", t);
  auto r = run_nft(cmd);
  if (!r) return std::unexpected(r.error());
  return tables->size();
}

std::expected<std::string, std::string> list_capture_tables() {
  auto tables = capture_tables();
  if (!tables) return std::unexpected(tables.error());
  std::string out;
  for (const auto& t : *tables) {
    auto r = run_nft(fmt::format("list table inet {}", t));
    if (!r) return std::unexpected(r.error());
    out += *r;
  }
  return trim_end(std::move(out));
}

}  // namespace tervik::intercept::nft
