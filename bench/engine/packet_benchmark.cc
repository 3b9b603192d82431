// Pack and unpack of an access-point-sized message with the commons packer, against msgpack-c
// packing the same fields.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <map>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "engine/runtime/commons/stream_buffer.h"

namespace {

// Shaped like an access-point answer: ids, a token, a server list and labels.
struct Server {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint16_t weight = 0;
};

// The format carries no field names here, so operator>> below must read the fields in exactly this
// order.
kelto::commons::packer& operator<<(kelto::commons::packer& p, const Server& s) {
  return p << s.ip << s.port << s.weight;
}
kelto::commons::unpacker& operator>>(kelto::commons::unpacker& u, Server& s) {
  return u >> s.ip >> s.port >> s.weight;
}

// marshall and unmarshall mirror each other: the base packet's part first, then the same six
// fields in the same order. A field added to one must be added to the other at the same place, or
// every later field is read from the wrong bytes.
struct ApMessage : kelto::commons::packet {
  ApMessage() : packet(0, 0x0201) {}
  uint32_t request_id = 0;
  uint64_t timestamp = 0;
  std::string token;
  std::string region;
  std::vector<Server> servers;
  std::map<uint32_t, std::string> labels;
  void marshall(kelto::commons::packer& p) const override {
    packet::marshall(p);
    p << request_id << timestamp << token << region << servers << labels;
  }
  void unmarshall(kelto::commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> request_id >> timestamp >> token >> region >> servers >> labels;
  }
};

// Builds the same message on every call, so both packers work on equal input. The eight servers
// get addresses 0x0A000001 to 0x0A000008 and ports 443 to 450.
ApMessage sample() {
  ApMessage m;
  m.request_id = 42;
  m.timestamp = 1700000000123ULL;
  m.token = std::string(48, 't');
  m.region = "GLOBAL";
  for (uint32_t i = 0; i < 8; ++i) m.servers.push_back({0x0A000001u + i, static_cast<uint16_t>(443 + i), 100});
  m.labels = {{1, "edge-a"}, {2, "edge-b"}, {3, "edge-c"}};
  return m;
}

void BM_CommonsPack(benchmark::State& state) {
  ApMessage m = sample();
  for (auto _ : state) {
    // A new packer for each round makes its buffer setup part of the cost, as the msgpack
    // counterpart does with its sbuffer.
    kelto::commons::packer p;
    m.pack(p);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_CommonsPack);

void BM_CommonsUnpack(benchmark::State& state) {
  // Packed once outside the loop and kept alive through it, because every unpacker is given a
  // pointer to its data.
  kelto::commons::packer p;
  sample().pack(p);
  for (auto _ : state) {
    kelto::commons::unpacker u(p.data(), p.length());
    // A fresh message each round, so the containers start empty and their allocations are timed in
    // both unpack benchmarks.
    ApMessage m;
    u >> m;
    benchmark::DoNotOptimize(m.servers.data());
  }
}
BENCHMARK(BM_CommonsUnpack);

void msgpack_write(msgpack_packer* pk, const ApMessage& m) {
  // Fields are identified by position alone: request_id is element 2, servers 6 and labels 7.
  // BM_MsgpackUnpack uses these indexes, so a change of order here must be made there too.
  msgpack_pack_array(pk, 8);
  msgpack_pack_uint16(pk, m.server_type());
  msgpack_pack_uint16(pk, m.uri());
  msgpack_pack_uint32(pk, m.request_id);
  msgpack_pack_uint64(pk, m.timestamp);
  msgpack_pack_str_with_body(pk, m.token.data(), m.token.size());
  msgpack_pack_str_with_body(pk, m.region.data(), m.region.size());
  msgpack_pack_array(pk, m.servers.size());
  for (const auto& s : m.servers) {
    msgpack_pack_array(pk, 3);
    msgpack_pack_uint32(pk, s.ip);
    msgpack_pack_uint16(pk, s.port);
    msgpack_pack_uint16(pk, s.weight);
  }
  msgpack_pack_map(pk, m.labels.size());
  for (const auto& l : m.labels) {
    msgpack_pack_uint32(pk, l.first);
    msgpack_pack_str_with_body(pk, l.second.data(), l.second.size());
  }
}

void BM_MsgpackPack(benchmark::State& state) {
  ApMessage m = sample();
  for (auto _ : state) {
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer pk;
    // The packer keeps a pointer to buffer and appends through msgpack_sbuffer_write, so the
    // buffer must be initialised first and outlive the packer's use.
    msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
    msgpack_write(&pk, m);
    benchmark::DoNotOptimize(buffer.data);
    msgpack_sbuffer_destroy(&buffer);
  }
}
BENCHMARK(BM_MsgpackPack);

void BM_MsgpackUnpack(benchmark::State& state) {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
  msgpack_write(&pk, sample());
  for (auto _ : state) {
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    msgpack_unpack_next(&result, buffer.data, buffer.size, nullptr);
    const msgpack_object_array& root = result.data.via.array;
    ApMessage m;
    // msgpack decodes every unsigned integer into the 64-bit member, so each value is cast back to
    // its field's width.
    m.request_id = static_cast<uint32_t>(root.ptr[2].via.u64);
    m.timestamp = root.ptr[3].via.u64;
    // assign copies the characters, so the message no longer depends on result when that is
    // destroyed at the end of the round.
    m.token.assign(root.ptr[4].via.str.ptr, root.ptr[4].via.str.size);
    m.region.assign(root.ptr[5].via.str.ptr, root.ptr[5].via.str.size);
    const msgpack_object_array& servers = root.ptr[6].via.array;
    for (uint32_t i = 0; i < servers.size; ++i) {
      const msgpack_object* f = servers.ptr[i].via.array.ptr;
      m.servers.push_back({static_cast<uint32_t>(f[0].via.u64), static_cast<uint16_t>(f[1].via.u64),
                           static_cast<uint16_t>(f[2].via.u64)});
    }
    const msgpack_object_map& labels = root.ptr[7].via.map;
    for (uint32_t i = 0; i < labels.size; ++i) {
      m.labels.emplace(static_cast<uint32_t>(labels.ptr[i].key.via.u64),
                       std::string(labels.ptr[i].val.via.str.ptr, labels.ptr[i].val.via.str.size));
    }
    benchmark::DoNotOptimize(m.servers.data());
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&buffer);
}
BENCHMARK(BM_MsgpackUnpack);

// A stream of 100-byte frames fed in 1400-byte chunks; the slicer only measures each frame.
void BM_StreamBuffer(benchmark::State& state) {
  std::string stream;
  // Stops at the first size of at least 1048576 bytes, which is 10486 frames or 1048600 bytes.
  while (stream.size() < (1 << 20)) {
    std::string frame(100, 'f');
    // The first two bytes hold 100, low byte first, which is the size of the whole frame including
    // these two bytes.
    frame[0] = 100;
    frame[1] = 0;
    stream += frame;
  }
  size_t frames = 0;
  kelto::commons::stream_buffer buffer(
      [&](const char* data, size_t length) {
        int size = kelto::commons::slice_frame(data, length);
        if (size > 0) ++frames;
        return size;
      },
      1 << 16);
  for (auto _ : state) {
    // A chunk holds exactly 14 frames, and the stream is exactly 749 chunks, so no frame is split
    // between two receive calls.
    for (size_t offset = 0; offset < stream.size(); offset += 1400) {
      size_t n = std::min<size_t>(1400, stream.size() - offset);
      buffer.receive(stream.data() + offset, n);
    }
  }
  // The count runs on over all iterations and is used here so that the counting cannot be
  // optimised away.
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamBuffer);

}  // namespace

BENCHMARK_MAIN();
