#include "intercept/nft/nft_rules.hpp"

#include <nftables/libnftables.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "intercept/log_target.hpp"

namespace tervik::intercept::nft {

namespace {

struct CtxFree {
  void operator()(nft_ctx* c) const noexcept { nft_ctx_free(c); }
};

constexpr std::string_view kNoContext = "libnftables context unavailable";
// The kernel's texts, as libnftables prints them, for an unknown table flag and for another socket's table.
constexpr std::string_view kNotSupported = "Operation not supported";
constexpr std::string_view kNotPermitted = "Operation not permitted";

// A context keeps one netlink socket until it is freed.
nft_ctx* new_context() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return nullptr;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return ctx;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Both buffers are read after every command: reading one rewinds it, so a context used again starts clean.
std::expected<std::string, std::string> run_in(nft_ctx* ctx, const std::string& commands) {
  const int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
  std::string out = nft_ctx_get_output_buffer(ctx);
  std::string err = trim_end(nft_ctx_get_error_buffer(ctx));
  if (rc != 0) {
    if (err.empty()) err = "nftables transaction failed";
    return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace

std::string table_name(std::uint32_t slot) {
  return fmt::format("{}{}", kTablePrefix, slot);
}

std::string ruleset_text(const CaptureRuleSpec& spec, bool owned, bool ours_in_place) {
  const std::string table = table_name(spec.slot);
  const std::uint32_t mark = divert_mark(spec.slot);
  std::string match = "meta nfproto ipv4 meta l4proto udp";
  if (!spec.include_loopback) match += " ip daddr != 127.0.0.0/8";
  if (spec.destination) {
    const auto& a = spec.destination->addr;
    match += fmt::format(" ip daddr {}.{}.{}.{} udp dport {}", a[0], a[1], a[2], a[3], spec.destination->port);
  }
  std::string out;
  if (ours_in_place) {
    out += fmt::format("delete table inet {}\n", table);
  } else {
    // Creating then deleting the table first makes the transaction replace a leftover of the same name.
    out += fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
  }
  out += fmt::format("table inet {} {{\n", table);
  if (owned) out += "  flags owner;\n";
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
  std::unique_ptr<nft_ctx, CtxFree> ctx(new_context());
  if (!ctx) return std::unexpected(std::string(kNoContext));
  return run_in(ctx.get(), commands);
}

std::expected<std::unique_ptr<CaptureTable>, std::string> CaptureTable::open(std::uint32_t slot) {
  nft_ctx* ctx = new_context();
  if (ctx == nullptr) return std::unexpected(std::string(kNoContext));
  return std::unique_ptr<CaptureTable>(new CaptureTable(slot, ctx));
}

void CaptureTable::CtxFree::operator()(nft_ctx* c) const noexcept {
  nft_ctx_free(c);
}

CaptureTable::~CaptureTable() {
  if (auto r = remove(); !r)
    log::warn(kLogTarget, "capture table removal failed",
              {log::field("table", table_name(slot_)), log::field("error", r.error())});
}

std::expected<void, std::string> CaptureTable::install(const CaptureRuleSpec& spec) {
  if (owned_) {
    auto r = run_in(ctx_.get(), ruleset_text(spec, true, installed_));
    if (r) {
      installed_ = true;
      return {};
    }
    // A kernel without owned tables refuses the unknown flag; anything else is the answer.
    if (installed_ || r.error().find(kNotSupported) == std::string::npos) return std::unexpected(r.error());
    owned_ = false;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      log::warn(kLogTarget,
                "this kernel has no owned nftables tables: a crash leaves the capture's diversion until the "
                "service starts again",
                {log::field("error", r.error())});
  }
  auto r = run_in(ctx_.get(), ruleset_text(spec, false, false));
  if (!r) return std::unexpected(r.error());
  installed_ = true;
  return {};
}

std::expected<void, std::string> CaptureTable::remove() {
  if (!installed_) return {};
  // Owned, the table is deleted by its name alone: the add that tolerates a missing table would clear its flag.
  const std::string t = table_name(slot_);
  auto r = run_in(ctx_.get(), owned_ ? fmt::format("delete table inet {}\n", t)
                                     : fmt::format("add table inet {0}\ndelete table inet {0}\n", t));
  if (!r) return std::unexpected(r.error());
  installed_ = false;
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

std::expected<StaleTables, std::string> remove_capture_tables() {
  auto tables = capture_tables();
  if (!tables) return std::unexpected(tables.error());
  StaleTables out;
  // One transaction per table: the kernel refuses to delete a table a live socket owns, and that refusal must
  // leave the others' removal standing.
  for (const auto& t : *tables) {
    auto r = run_nft(fmt::format("delete table inet {}\n", t));
    if (r) {
      ++out.removed;
    } else if (r.error().find(kNotPermitted) != std::string::npos) {
      ++out.live;
    } else {
      return std::unexpected(r.error());
    }
  }
  return out;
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
