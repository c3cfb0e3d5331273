#pragma once
// The echo command: a UDP responder that sends every datagram straight back to its sender, unchanged or with
// "ECHO src=<sender> " in front. The datapath benchmark starts it on loopback and learns its port from the
// announcement line; on another machine it serves as a remote target.
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <string_view>

#include "bench/options.hpp"

namespace tervik::bench {

inline constexpr std::string_view kDefaultEchoBind = "0.0.0.0:7777";
inline constexpr std::size_t kEchoReceiveBytes = 65'536;

/// The sender's address as the prefix writes it: 127.0.0.1:50000, [::1]:50000, [fe80::1%2]:50000.
[[nodiscard]] std::string echo_address_text(const sockaddr* addr);

/// Binds, announces ("ECHO_PORT <port>" on `out` with --announce, else a banner on `err`) and serves until the
/// process ends. Returns only when it cannot start, with "bind <address>: <reason>" or the local-address error.
[[nodiscard]] std::string run_echo(const BenchOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tervik::bench
