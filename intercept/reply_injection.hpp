#pragma once
// How replies leave a datapath, the same for every backend: the injection thread's loop, and the datapath thread
// taking out, after its batch, the replies its own sinks queued during it (inside a ReplyChannel::DrainingScope
// those woke nobody, so in ping-pong the reply costs no thread hop). A backend supplies the injector: how
// commands are gathered into one injection and sent.
#include <concepts>

#include "intercept/flow_sink.hpp"

namespace tervik::intercept {

/// A backend's injector. `add` takes one command (moving out what it keeps; it may send at once, or flush first
/// when the command does not fit), `full` is true when the batch must be flushed before the next `add`, `flush`
/// sends what was added and does nothing when nothing was.
template <class I>
concept ReplyInjector = requires(I& injector, InjectCommand& cmd) {
  injector.add(cmd);
  { injector.full() } -> std::convertible_to<bool>;
  injector.flush();
};

/// Body of an injection thread: waits for a command, then adds what else is queued, flushing at each full batch
/// and when the channel is found empty. Returns at Stop (after flushing) or when the channel is closed and empty.
template <ReplyInjector I>
void run_injection_thread(ReplyChannel& channel, I& injector) {
  InjectCommand cmd;
  while (channel.receive(cmd)) {
    for (;;) {
      if (cmd.tag == InjectCommand::Tag::Stop) {
        injector.flush();
        return;
      }
      injector.add(cmd);
      if (injector.full() || !channel.try_receive(cmd)) {
        injector.flush();
        break;
      }
    }
  }
  injector.flush();
}

/// Run by a datapath thread after its batch: takes what the channel holds until it is found empty (the replies
/// its sinks queued quietly, and any others queued meanwhile), flushing at each full batch and at the end. A
/// Stop belongs to the injection thread (it is sent only once the datapath thread has ended, so this does not
/// happen): it goes back to the end of the channel, where a stop may wait, and the drain ends.
template <ReplyInjector I>
void inject_own_replies(ReplyChannel& channel, I& injector, InjectCommand& cmd) {
  while (channel.try_receive(cmd)) {
    if (cmd.tag == InjectCommand::Tag::Stop) {
      (void)channel.try_send_with([](InjectCommand& c) {
        c.tag = InjectCommand::Tag::Stop;
        c.context.reset();
      });
      break;
    }
    injector.add(cmd);
    if (injector.full()) injector.flush();
  }
  injector.flush();
}

}  // namespace tervik::intercept
