#include "intercept/nft/capture_slots.hpp"

#include <charconv>
#include <mutex>
#include <set>

#include "intercept/log_target.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/policy_route.hpp"

namespace tervik::intercept {

namespace {

// Process-wide on purpose: a slot names a table and a mark in the network namespace, which every capture of the
// process shares with every other process; the set only keeps this process's captures from racing each other.
struct Slots {
  std::mutex mu;
  std::set<std::uint32_t> held;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

std::expected<std::uint32_t, InterceptError> take_capture_slot() {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  // Another service in this network namespace may hold tables of ours too: their slots (and so their marks) are
  // taken as well. A listing that fails leaves the kernel to refuse a clash when the table is made.
  std::set<std::uint32_t> taken = s.held;
  if (auto tables = nft::capture_tables()) {
    for (const auto& name : *tables) {
      std::uint32_t n = 0;
      const char* digits = name.data() + nft::kTablePrefix.size();
      if (std::from_chars(digits, name.data() + name.size(), n).ec == std::errc{}) taken.insert(n);
    }
  }
  std::uint32_t slot = 1;
  while (taken.contains(slot)) ++slot;
  if (slot > nft::kMaxSlot) return std::unexpected(InterceptError::io("too many captures"));
  if (s.held.empty()) {
    if (auto r = add_policy_route(nft::capture_policy_route()); !r)
      return std::unexpected(InterceptError::io(r.error()));
  }
  s.held.insert(slot);
  return slot;
}

void give_back_capture_slot(std::uint32_t slot) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.held.erase(slot);
  if (!s.held.empty()) return;
  // Another service's live table in this namespace still needs the rule and route.
  if (auto tables = nft::capture_tables(); tables && !tables->empty()) return;
  if (auto r = remove_policy_route(nft::capture_policy_route()); !r)
    log::warn(kLogTarget, "capture route removal failed", {log::field("error", r.error())});
}

std::size_t capture_slots_in_use() {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  return s.held.size();
}

}  // namespace tervik::intercept
