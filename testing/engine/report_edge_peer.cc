/*
 * Records each report frame and answers it according to the mode the test has set. on_frame parses
 * and stores the packet, then drops, queues or sends its acknowledgement; release_acks sends the
 * queued ones later. One mutex guards the settings, the packets and the queue, and replies go out
 * after it is released.
 */
#include "testing/engine/report_edge_peer.h"

#include <chrono>
#include <cstring>

namespace kelto {
namespace testing {

namespace {

uint32_t U32(const std::string& s, size_t offset) {
  uint32_t v;
  std::memcpy(&v, s.data() + offset, 4);
  return v;
}

}  // namespace

ReportEdgePeer::ReportEdgePeer(Tcp tcp, bool udp) : FramedLoopbackServer(tcp, udp) { start(); }

// Stops the server while the mutex and queues that on_frame uses still exist; the base destructor
// would run after they are gone.
ReportEdgePeer::~ReportEdgePeer() { stop(); }

void ReportEdgePeer::set_ack(Ack mode, std::set<uint32_t> chosen) {
  std::lock_guard<std::mutex> lock(mutex_);
  ack_ = mode;
  chosen_ = std::move(chosen);
}

void ReportEdgePeer::hold_acks(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void ReportEdgePeer::release_acks() {
  std::vector<std::pair<Origin, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holding stays on, so later packets queue again. Turning it off with hold_acks(false) does
    // not send what is already queued.
    held.swap(held_);
    acks_ += held.size();
  }
  for (auto& h : held) reply(h.first, h.second);
}

void ReportEdgePeer::shift_ack_time(int32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  shift_ = seconds;
}

std::vector<ReportPacket> ReportEdgePeer::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

bool ReportEdgePeer::wait_packets(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return packets_.size() >= count; });
}

size_t ReportEdgePeer::acks_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acks_;
}

void ReportEdgePeer::on_frame(const Origin& origin, const std::string& frame) {
  if (frame.size() < 20) return;
  ReportPacket p;
  p.kind = origin.kind;
  std::memcpy(&p.total, frame.data(), 2);
  p.type = static_cast<uint8_t>(frame[2]);
  p.tag_byte = static_cast<uint8_t>(frame[3]);
  p.seq = U32(frame, 4);
  p.send_time = U32(frame, 8);
  p.vid = U32(frame, 12);
  p.extra = U32(frame, 16);
  size_t offset = 20;
  if (p.type == 6 && frame.size() >= 22) {
    uint16_t length;
    std::memcpy(&length, frame.data() + 20, 2);
    // The two bytes count as a length only if they cover the rest exactly: in a 30-byte frame a
    // length of 8 puts the payload at 22, and any other value leaves it at 20.
    if (length + 22u == frame.size()) offset = 22;
  }
  p.payload = frame.substr(offset);
  if (p.tag_byte == 1) p.envelope = DecodeReportEnvelope(p.payload);
  p.raw = frame;
  std::string ack = frame.substr(0, 20);
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the acknowledgement is decided, so tests also see packets that get no answer.
    packets_.push_back(p);
    arrived_.notify_all();
    send = ack_ == Ack::kAll || (ack_ == Ack::kChosen && chosen_.count(p.seq));
    if (!send) return;
    // Unsigned wraparound makes a negative shift subtract: 1000 with a shift of -5 gives 995. A
    // held acknowledgement keeps the shift in force when its packet arrived.
    uint32_t time = p.send_time + static_cast<uint32_t>(shift_);
    std::memcpy(&ack[8], &time, 4);
    if (hold_) {
      held_.emplace_back(origin, ack);
      return;
    }
    ++acks_;
  }
  reply(origin, ack);
}

}  // namespace testing
}  // namespace kelto
