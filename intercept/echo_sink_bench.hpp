#pragma once
// Flow sinks for the datapath benchmarks: every datagram is answered at once with itself, so a run measures
// capture, routing and reply injection without any tunnel behind them.
#include <memory>
#include <utility>

#include "intercept/flow_sink.hpp"

namespace tervik::intercept::bench {

class EchoSink final : public FlowSink {
 public:
  explicit EchoSink(ReplyPath p) : path_(std::move(p)) {}
  bool route_flow_packet(ByteSpan payload) override {
    (void)path_.inject_reply(payload);
    return true;
  }
  bool flow_is_direct() override { return false; }

 private:
  ReplyPath path_;
};

class EchoFactory final : public FlowSinkFactory {
 public:
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey&, ReplyPath p) override {
    return std::make_unique<EchoSink>(std::move(p));
  }
  void note_flow_destination(const FlowKey&) override {}
};

}  // namespace tervik::intercept::bench
