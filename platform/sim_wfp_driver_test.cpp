#include "platform/sim_wfp_driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/os_event.hpp"
#include "platform/wfp_v3_wire.hpp"
#include "testing/thread_state.hpp"
#include "testing/wait.hpp"

namespace tervik::platform {
namespace {

namespace w = wfp_wire;
using namespace std::chrono_literals;

Bytes pid_request(std::uint32_t pid, std::uint32_t flags) {
  Bytes b(w::kPidRequest, 0);
  store_le32(b.data(), pid);
  store_le32(b.data() + 4, flags);
  return b;
}

SimWfpDriver::Datagram game_datagram(std::uint32_t pid, std::uint16_t dst_port, std::uint8_t fill = 0xaa) {
  SimWfpDriver::Datagram d;
  d.pid = pid;
  d.if_index = 7;
  d.src_addr = {10, 0, 0, 2};
  d.src_port = 50000;
  d.dst_addr = {203, 0, 113, 9};
  d.dst_port = dst_port;
  d.payload = Bytes(20, fill);
  return d;
}

struct SimWfpDriverTest : ::testing::Test {
  std::shared_ptr<SimWfpDriver> driver = SimWfpDriver::create();
  DeviceRegistration reg = register_device("\\\\.\\SimTest", driver);
  DeviceHandle open() { return std::move(open_device("\\\\.\\SimTest").value()); }
};

TEST_F(SimWfpDriverTest, ExactInputSizesOrInvalidParameter) {
  DeviceHandle h = open();
  Bytes big(w::kRecvBufferSize, 0);
  struct Row {
    std::uint32_t code;
    std::size_t in, out;
  };
  const Row wrong[] = {
      {w::kRegisterPid, 15, 0},
      {w::kRegisterPid, 17, 0},
      {w::kRegisterPid, 16, 4},
      {w::kUnregisterPid, 8, 0},
      {w::kSetExcludedPorts, 131, 0},
      {w::kSetExcludedPorts, 133, 0},
      {w::kRecvBatch, 0, w::kRecvBufferSize - 1},
      {w::kRecvBatch, 4, w::kRecvBufferSize},
      {w::kInjectBatch, 15, 0},
      {w::kStopDatapath, 1, 0},
      {w::kMapRing, 23, 0},
      {w::kMapRing, 25, 0},
  };
  for (const auto& r : wrong) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.code << " in " << std::dec << r.in << " out " << r.out);
    const auto res = h.control(r.code, ByteSpan(big.data(), r.in), MutableByteSpan(big.data(), r.out));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), std::errc::invalid_argument);
  }
  // Function 0x905 is not a code of the driver.
  EXPECT_EQ(h.control(w::ctl_code(0x905), {}, {}).error(), std::errc::inappropriate_io_control_operation);

  Bytes ports(w::kExcludedPortsRequest, 0);
  store_le32(ports.data(), 65);
  EXPECT_EQ(h.control(w::kSetExcludedPorts, ports, {}).error(), std::errc::invalid_argument);
  store_le32(ports.data(), 2);
  store_le16(ports.data() + 4, 53);
  store_le16(ports.data() + 6, 443);
  ASSERT_TRUE(h.control(w::kSetExcludedPorts, ports, {}));
  EXPECT_EQ(driver->excluded_ports(), (std::vector<std::uint16_t>{53, 443}));
}

TEST_F(SimWfpDriverTest, RegisteredPidsAreDivertedExcludedPortsAreNot) {
  DeviceHandle h = open();
  Bytes ports(w::kExcludedPortsRequest, 0);
  store_le32(ports.data(), 1);
  store_le16(ports.data() + 4, 53);
  ASSERT_TRUE(h.control(w::kSetExcludedPorts, ports, {}));
  ASSERT_TRUE(h.control(w::kRegisterPid, pid_request(42, 1), {}));
  EXPECT_EQ(driver->register_flags(42), 1u);

  EXPECT_EQ(driver->send_from_process(game_datagram(42, 27015)), SimWfpDriver::SendVerdict::Diverted);
  EXPECT_EQ(driver->send_from_process(game_datagram(42, 53)), SimWfpDriver::SendVerdict::ToNetwork);
  EXPECT_EQ(driver->send_from_process(game_datagram(43, 27015)), SimWfpDriver::SendVerdict::ToNetwork);

  Bytes out(w::kRecvBufferSize, 0);
  const auto n = h.control(w::kRecvBatch, {}, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, w::kBatchHeader + w::kPacketHeader + 20);
  EXPECT_EQ(load_le32(out.data() + w::kBatchCountOffset), 1u);
  EXPECT_EQ(load_le32(out.data() + w::kBatchHeader + w::kPktPid), 42u);
  EXPECT_EQ(out[w::kBatchHeader + w::kPktDstPort], 0x69);  // 27015 big-endian
  EXPECT_EQ(out[w::kBatchHeader + w::kPktDstPort + 1], 0x87);
  EXPECT_EQ(driver->take_network().size(), 2u);

  ASSERT_TRUE(h.control(w::kUnregisterPid, pid_request(42, 0), {}));
  EXPECT_FALSE(driver->is_registered(42));
  EXPECT_EQ(driver->send_from_process(game_datagram(42, 27015)), SimWfpDriver::SendVerdict::ToNetwork);
}

TEST_F(SimWfpDriverTest, InjectHonoursTheInboundFlagAndRefusesMalformedBatches) {
  DeviceHandle h = open();
  Bytes batch(w::kBatchHeader + 2 * (w::kPacketHeader + 3), 0);
  store_le32(batch.data(), w::kAbiVersion);
  store_le32(batch.data() + 4, 2);
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* p = batch.data() + w::kBatchHeader + i * (w::kPacketHeader + 3);
    store_le32(p + w::kPktIfIndex, 7);
    store_be16(p + w::kPktDstPort, static_cast<std::uint16_t>(1000 + i));
    store_le16(p + w::kPktPayloadLen, 3);
    store_le16(p + w::kPktFlags, i == 0 ? 1 : 0);
  }
  ASSERT_TRUE(h.control(w::kInjectBatch, batch, {}));
  const auto delivered = driver->take_delivered();
  const auto network = driver->take_network();
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(delivered[0].dst_port, 1000);
  EXPECT_EQ(delivered[0].if_index, 7u);
  EXPECT_EQ(network[0].dst_port, 1001);

  Bytes truncated(batch.begin(), batch.end() - 1);
  EXPECT_EQ(h.control(w::kInjectBatch, truncated, {}).error(), std::errc::invalid_argument);
  EXPECT_TRUE(driver->take_network().empty());  // nothing of a refused batch is delivered
}

TEST_F(SimWfpDriverTest, FailureInjectionPerCode) {
  DeviceHandle h = open();
  driver->fail_control(w::kRegisterPid, std::make_error_code(std::errc::permission_denied), 1);
  EXPECT_EQ(h.control(w::kRegisterPid, pid_request(1, 0), {}).error(), std::errc::permission_denied);
  EXPECT_TRUE(h.control(w::kRegisterPid, pid_request(1, 0), {}));
  driver->fail_open(std::make_error_code(std::errc::no_such_device));
  EXPECT_EQ(open_device("\\\\.\\SimTest").error(), std::errc::no_such_device);
  driver->clear_failures();
  EXPECT_TRUE(open_device("\\\\.\\SimTest"));
  EXPECT_EQ(open_device("\\\\.\\Nothing").error(), std::errc::no_such_file_or_directory);
}

struct Ring {
  std::unique_ptr<std::uint64_t[]> mem = std::make_unique<std::uint64_t[]>(w::kRingSize / 8);
  std::uint8_t* p() { return reinterpret_cast<std::uint8_t*>(mem.get()); }
  Ring() {
    store_le32(p(), w::kAbiVersion);
    store_le32(p() + 4, w::kRingSlotCount);
  }
  Bytes map_request(int fd) {
    Bytes b(w::kMapRingRequest, 0);
    store_le64(b.data(), reinterpret_cast<std::uintptr_t>(p()));
    store_le64(b.data() + 8, w::kRingSize);
    store_le64(b.data() + 16, static_cast<std::uint64_t>(fd));
    return b;
  }
};

TEST_F(SimWfpDriverTest, RingNeverPassesConsumerPlus256AndWrapsIndices) {
  DeviceHandle h = open();
  Ring ring;
  // Start both indices just below the wrap.
  store_le32(ring.p() + w::kRingProducerOffset, 0xFFFFFFF0u);
  store_le32(ring.p() + w::kRingConsumerOffset, 0xFFFFFFF0u);
  auto event = Event::create();
  ASSERT_TRUE(event);
  Bytes bad = ring.map_request(event->fd());
  store_le64(bad.data() + 8, w::kRingSize - 8);
  EXPECT_EQ(h.control(w::kMapRing, bad, {}).error(), std::errc::invalid_argument);
  ASSERT_TRUE(h.control(w::kMapRing, ring.map_request(event->fd()), {}));
  ASSERT_TRUE(h.control(w::kRegisterPid, pid_request(42, 0), {}));

  int diverted = 0, full = 0;
  for (int i = 0; i < 300; ++i) {
    const auto v = driver->send_from_process(game_datagram(42, 27015, static_cast<std::uint8_t>(i)));
    diverted += v == SimWfpDriver::SendVerdict::Diverted;
    full += v == SimWfpDriver::SendVerdict::RingFull;
  }
  EXPECT_EQ(diverted, 256);
  EXPECT_EQ(full, 44);
  EXPECT_EQ(load_le32(ring.p() + w::kRingProducerOffset), 0xFFFFFFF0u + 256u);  // wrapped past 0
  EXPECT_TRUE(event->consume());
  // Index 0xFFFFFFF0 sits in slot 240; index 0x100000000 (wrapped to 0) in slot 0.
  const std::uint8_t* slot240 = ring.p() + w::kRingSlotsOffset + 240 * w::kRingSlotSize;
  const std::uint8_t* slot0 = ring.p() + w::kRingSlotsOffset;
  EXPECT_EQ(slot240[w::kPacketHeader], 0);
  EXPECT_EQ(slot0[w::kPacketHeader], 16);
  EXPECT_EQ(driver->ring_free_slots(), 0u);

  store_le32(ring.p() + w::kRingConsumerOffset, 0xFFFFFFF0u + 10);  // the service consumed ten
  EXPECT_EQ(driver->ring_free_slots(), 10u);
  EXPECT_EQ(driver->send_from_process(game_datagram(42, 27015)), SimWfpDriver::SendVerdict::Diverted);
}

TEST_F(SimWfpDriverTest, TheRingEventIsTheDriversOwnReferenceNotTheServicesDescriptorNumber) {
  DeviceHandle h = open();
  Ring ring;
  ASSERT_TRUE(h.control(w::kRegisterPid, pid_request(42, 0), {}));
  std::optional<Event> first(Event::create().value());
  const int number = first->fd();
  ASSERT_TRUE(h.control(w::kMapRing, ring.map_request(number), {}));
  // The service lets go of its descriptor while the ring stays mapped, and the number goes to a new event.
  first.reset();
  auto reused = Event::create();
  ASSERT_TRUE(reused);
  ASSERT_EQ(reused->fd(), number) << "the lowest free descriptor number was not reused";

  EXPECT_EQ(driver->send_from_process(game_datagram(42, 27015)), SimWfpDriver::SendVerdict::Diverted);
  const SimWfpDriver::Datagram burst[] = {game_datagram(42, 27015), game_datagram(42, 27016)};
  EXPECT_EQ(driver->send_burst_from_process(burst), 2u);
  EXPECT_FALSE(reused->consume()) << "a send signalled whatever now holds the old descriptor number";
  EXPECT_EQ(load_le32(ring.p() + w::kRingProducerOffset), 3u);
}

TEST_F(SimWfpDriverTest, AProducerStillSignallingTheRingEventHoldsNoDriverLock) {
  DeviceHandle h = open();
  Ring ring;
  ASSERT_TRUE(h.control(w::kRegisterPid, pid_request(42, 0), {}));
  // A pipe filled to the brim stands in for the event: the producer's signal blocks until the test reads.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto fill_pipe = [&] {
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::uint8_t fill[4096] = {};
    while (::write(pipe_fds[1], fill, sizeof fill) > 0) {
    }
    while (::write(pipe_fds[1], fill, 1) > 0) {
    }
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);
  };
  ASSERT_TRUE(h.control(w::kMapRing, ring.map_request(pipe_fds[1]), {}));

  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "single send");
    fill_pipe();
    const std::uint32_t before = load_le32(ring.p() + w::kRingProducerOffset);
    std::thread producer([&] {
      const SimWfpDriver::Datagram d = game_datagram(42, 27015);
      if (burst) {
        EXPECT_EQ(driver->send_burst_from_process(std::span(&d, 1)), 1u);
      } else {
        EXPECT_EQ(driver->send_from_process(d), SimWfpDriver::SendVerdict::Diverted);
      }
    });
    // The slot is published before the event is set; from then on the producer is in (or past) the signal.
    while (
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(ring.p() + w::kRingProducerOffset)).load() ==
        before) {
      std::this_thread::yield();
    }
    // What a woken datapath does first: inject, which needs the driver lock.
    auto inject = std::async(std::launch::async, [&] {
      Bytes batch(w::kBatchHeader, 0);
      store_le32(batch.data(), w::kAbiVersion);
      return h.control(w::kInjectBatch, batch, {}).has_value();
    });
    const bool injected_meanwhile = inject.wait_for(10s) == std::future_status::ready;
    std::uint8_t drain[8192];
    ASSERT_GT(::read(pipe_fds[0], drain, sizeof drain), 0);  // lets the producer's signal through
    producer.join();
    EXPECT_TRUE(injected_meanwhile) << "the inject waited for the producer's signal";
    EXPECT_TRUE(inject.get());
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(SimWfpDriverTest, BlockedReceiveReturnsOnStopAndFourHandlesWorkConcurrently) {
  DeviceHandle h1 = open(), h2 = open(), h3 = open(), h4 = open();
  EXPECT_EQ(driver->open_handle_count(), 4u);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> receiver_tid{0};
  std::error_code recv_error;
  std::thread receiver([&] {
    receiver_tid = ::gettid();
    Bytes out(w::kRecvBufferSize, 0);
    const auto r = h1.control(w::kRecvBatch, {}, out);
    recv_error = r ? std::error_code{} : r.error();
    returned = true;
  });
  std::thread injector([&] {
    Bytes batch(w::kBatchHeader, 0);
    store_le32(batch.data(), w::kAbiVersion);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(h2.control(w::kInjectBatch, batch, {}));
  });
  std::thread registrar([&] {
    for (std::uint32_t pid = 1; pid <= 100; ++pid) ASSERT_TRUE(h3.control(w::kRegisterPid, pid_request(pid, 0), {}));
  });
  injector.join();
  registrar.join();
  // Anything diverted to it would wake it: until it sleeps again it shows as running, and with something to take
  // it returns.
  ASSERT_TRUE(testing::eventually(
      [&] { return returned || (receiver_tid != 0 && testing::thread_state(receiver_tid.load()) == 'S'); }));
  EXPECT_FALSE(returned);  // still blocked: nothing was diverted to it
  ASSERT_TRUE(h4.control(w::kStopDatapath, {}, {}));
  receiver.join();
  EXPECT_EQ(recv_error, std::errc::operation_canceled);
  EXPECT_TRUE(driver->registered_pids().empty());  // capture ended
  h1.close();
  EXPECT_EQ(driver->open_handle_count(), 3u);
}

}  // namespace
}  // namespace tervik::platform
