#pragma once
// The prewarm's relays over QUIC: each planned ingress admitted as a relay session on the prewarm's interface, with
// its own outstanding-probe table and a reader task that matches probe replies until the session is closed. The
// reader runs on the admitting coroutine's executor, which must be a single thread or a strand: a reply is then
// never queued between the prober's look at the queue and its wait.
#include <memory>

#include "quic/relay_entry_source.hpp"
#include "supervision/first_leg_prewarm.hpp"

namespace tervik::supervision {

class QuicPrewarmRelays final : public PrewarmRelays {
 public:
  /// `source` must outlive every admission.
  explicit QuicPrewarmRelays(quic::RelayEntrySource& source) : source_(source) {}
  /// Admits the path in its role (explore paths as standby). Errors: the admission's text.
  boost::asio::awaitable<std::expected<std::unique_ptr<PrewarmLink>, std::string>> admit(
      const PathInterface& interface, const control::PathPlan& path) override;

 private:
  quic::RelayEntrySource& source_;
};

}  // namespace tervik::supervision
