// Micro-benchmarks of the tool's per-record work, set against the system calls a record
// costs on each link. They answer two questions: does any in-process step (CRC, frame
// build, bit reversal, the reply scan through the ring) matter next to one system call, and
// which system calls of a send are worth saving.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/resources.h"
#include "link/link.h"
#include "link/serial_posix.h"
#include "protocol/download.h"
#include "protocol/txn.h"

namespace {

// ---- In-process work ---------------------------------------------------------------------

void BM_Crc8(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  for (auto _ : state) {
    uint8_t crc = crc8(0x12, bytes.data(), static_cast<uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc8)->Arg(8)->Arg(255);

void BM_BuildCommandFrame(benchmark::State& state) {
  payload_length = static_cast<uint32_t>(state.range(0));
  for (uint32_t i = 0; i < payload_length; ++i) payload_buffer[i] = static_cast<uint8_t>(i);
  uint8_t frame[264];
  for (auto _ : state) {
    uint32_t length = build_command_frame(frame, 0x12345678, 0x05);
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_BuildCommandFrame)->Arg(8)->Arg(255);

// The download decodes every body byte once: the mandated multiply-and-mask reversal against
// a 256-byte table.
void BM_BitReverseFormula(benchmark::State& state) {
  std::vector<uint8_t> body(255);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    for (uint8_t& b : body) b = bit_reverse(b);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * 255);
}
BENCHMARK(BM_BitReverseFormula);

void BM_BitReverseTable(benchmark::State& state) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = bit_reverse(static_cast<uint8_t>(i));
  std::vector<uint8_t> body(255);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    for (uint8_t& b : body) b = table[b];
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * 255);
}
BENCHMARK(BM_BitReverseTable);

// A link in memory: every send is answered with the same bytes, handed out one at a time
// through the ring as the real links do.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::vector<uint8_t> reply) : reply_(std::move(reply)) {}
  bool send(const uint8_t*, uint32_t) override {
    pos_ = 0;
    return true;
  }
  bool receive_byte(uint8_t* dst) override {
    if (pos_ == reply_.size()) return false;
    *dst = reply_[pos_++];
    return true;
  }

 private:
  std::vector<uint8_t> reply_;
  size_t pos_ = 0;
};

// One record attempt (send and reply scan) for a 9-byte record; Arg = stray bytes ahead of
// the acknowledgement, which the scan must slide over.
void BM_SendRecordScan(benchmark::State& state) {
  std::vector<uint8_t> reply(static_cast<size_t>(state.range(0)), 0x00);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x30 + i % 64);
  const uint8_t first = 0x21;
  const uint8_t ack[6] = {first, 1, 2, 3, 4, reply_check_9[first]};
  reply.insert(reply.end(), ack, ack + 6);
  MemoryTransport transport(reply);
  link_reset();
  link_set_transport(&transport);
  const uint8_t body[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (auto _ : state) {
    if (!send_record(body, 9, 5, reply_check_9)) state.SkipWithError("scan failed");
  }
  link_reset();
}
BENCHMARK(BM_SendRecordScan)->Arg(0)->Arg(32);

// The progress counter every record prints, unbuffered as the tool's standard output is.
void BM_ProgressCounter(benchmark::State& state) {
  FILE* out = std::fopen("/dev/null", "w");
  std::setvbuf(out, nullptr, _IONBF, 0);
  unsigned count = 0;
  for (auto _ : state) std::fprintf(out, "%04u\b\b\b\b", ++count);
  std::fclose(out);
}
BENCHMARK(BM_ProgressCounter);

// Start-up: one look-up of a built-in resource that is not there (title and option text are
// looked up on every run), in this program's own file.
void BM_BuiltinLookupAbsent(benchmark::State& state) {
  LoadedBuffer buffer;
  for (auto _ : state) benchmark::DoNotOptimize(builtin_load("NOSUCHSECTION", &buffer));
}
BENCHMARK(BM_BuiltinLookupAbsent);

// ---- System calls a record costs on the network link ----------------------------------------

struct UdpPair {
  int a = -1, b = -1;
  UdpPair() {
    a = socket(AF_INET, SOCK_DGRAM, 0);
    b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(b, reinterpret_cast<sockaddr*>(&addr), &size);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~UdpPair() {
    close(a);
    close(b);
  }
};

// Asked on every send (the socket's type decides between send and sendto).
void BM_GetsockoptSoType(benchmark::State& state) {
  UdpPair pair;
  for (auto _ : state) {
    int type = 0;
    socklen_t size = sizeof type;
    getsockopt(pair.a, SOL_SOCKET, SO_TYPE, &type, &size);
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_GetsockoptSoType);

// The discard of stale bytes before a send, when there are none (the usual case).
void BM_RecvDontwaitEmpty(benchmark::State& state) {
  UdpPair pair;
  uint8_t buffer[64];
  for (auto _ : state) {
    ssize_t n = recv(pair.a, buffer, sizeof buffer, MSG_DONTWAIT);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RecvDontwaitEmpty);

// The wait for a reply that is already there.
void BM_PollReady(benchmark::State& state) {
  UdpPair pair;
  const uint8_t byte = 1;
  send(pair.a, &byte, 1, 0);
  for (auto _ : state) {
    pollfd p = {pair.b, POLLIN, 0};
    benchmark::DoNotOptimize(poll(&p, 1, 100));
  }
}
BENCHMARK(BM_PollReady);

// One datagram out and read back on the same host: the floor of a send plus a receive.
void BM_UdpSendRecv(benchmark::State& state) {
  UdpPair pair;
  uint8_t record[9] = {};
  uint8_t buffer[64];
  for (auto _ : state) {
    send(pair.a, record, sizeof record, 0);
    benchmark::DoNotOptimize(recv(pair.b, buffer, sizeof buffer, 0));
  }
}
BENCHMARK(BM_UdpSendRecv);

// ---- System calls a record costs on the serial link (a pty) ---------------------------------

struct Pty {
  int master = -1;
  std::unique_ptr<SerialDevice> device = serial_posix_device();
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    device->open(ptsname(master));
  }
  ~Pty() {
    device->close();
    close(master);
  }
};

// A parity switch: the settings applied and read back (twice per send).
void BM_PtyParitySwitch(benchmark::State& state) {
  Pty pty;
  bool mark = false;
  for (auto _ : state) {
    mark = !mark;
    if (!pty.device->apply(mark ? Parity::mark : Parity::space))
      state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_PtyParitySwitch);

void BM_PtyPurge(benchmark::State& state) {
  Pty pty;
  for (auto _ : state) pty.device->purge();
}
BENCHMARK(BM_PtyPurge);

// One byte written and drained, as for the marked first byte (without the 381 us wait).
void BM_PtyWriteDrain(benchmark::State& state) {
  Pty pty;
  uint8_t sink[4096];
  const uint8_t byte = 0x12;
  for (auto _ : state) {
    pty.device->write(&byte, 1);
    pty.device->drain(100381);
    state.PauseTiming();
    [[maybe_unused]] ssize_t n = read(pty.master, sink, sizeof sink);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PtyWriteDrain);

}  // namespace

BENCHMARK_MAIN();
