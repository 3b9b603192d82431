/*
 * Acts as sender and receiver of numbered frames over one connection and logs what that connection
 * reports. The queue holds only sequence and size pairs; SendPending builds the frames when it
 * hands them over, so a lost frame goes back to the queue as a pair and is built again. The first
 * four payload bytes identify a frame on both sides. Attach has to come before sending, since
 * without a connection the queue just waits.
 */
#include "testing/engine/kut/test_session.h"

#include <algorithm>
#include <cstring>
#include <list>

namespace kelto::testing {

// Sizes below 4 are raised so the sequence number fits: size 1 gives a 4-byte payload, size 100
// gives the number and 96 bytes of filler.
kut::StreamFrame TestSession::MakeFrame(uint16_t stream_id, uint32_t sequence, uint32_t size) {
  std::string bytes(size < 4 ? 4 : size, 'k');
  std::memcpy(&bytes[0], &sequence, 4);
  kut::StreamFrame frame(stream_id, 0);
  frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
  return frame;
}

void TestSession::Queue(uint32_t count, uint32_t size) {
  for (uint32_t i = 0; i < count; ++i) pending_.emplace_back(next_sequence_++, size);
}

void TestSession::SendPending() {
  size_t sent = 0;
  while (sent < pending_.size() && connection_ != nullptr) {
    // The last group may be short: 5 pending frames in groups of 2 go as 2, 2 and 1. If that last
    // one is refused, `sent` stays 4 and one entry is left for the next call.
    size_t count = std::min(group_, pending_.size() - sent);
    std::vector<kut::StreamFrame> frames;
    for (size_t i = 0; i < count; ++i) {
      frames.push_back(MakeFrame(kStreamId, pending_[sent + i].first, pending_[sent + i].second));
    }
    // Pointers are taken only once `frames` is complete, because a growing vector moves its
    // elements and would leave them dangling.
    std::list<const kut::StreamFrame*> group;
    for (const kut::StreamFrame& frame : frames) group.push_back(&frame);
    if (!connection_->SendStreamDataGroup(group)) break;
    sent += count;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void TestSession::OnCanWrite(unsigned int* queueing_bytes) {
  SendPending();
  if (queueing_bytes != nullptr) {
    unsigned int bytes = 0;
    for (const auto& frame : pending_) bytes += frame.second;
    *queueing_bytes = bytes;
  }
}

void TestSession::OnFrameAckedInBulk(uint16_t stream_id, const kut::StreamFrameList& frames, const Time::Delta&,
                                     Time) {
  acked_streams.push_back(stream_id);
  acked_frames += frames.size();
}

void TestSession::OnFrameLostInBulk(uint16_t stream_id, const kut::StreamFrameList& frames) {
  lost_streams.push_back(stream_id);
  lost_frames += frames.size();
  // Losses on other streams are counted but not resent, as their payloads carry no number from
  // this queue.
  if (stream_id != kStreamId) return;
  // Resent under their own numbers, ahead of new data.
  std::vector<std::pair<uint32_t, uint32_t>> again;
  for (const kut::StreamFrame* frame : frames) {
    memory::MemSliceSpan single = frame->payload().ToSingleBlock();
    uint32_t sequence = 0;
    if (single.length() >= 4) std::memcpy(&sequence, single[0].data(), 4);
    again.emplace_back(sequence, frame->payload().length());
  }
  // Inserted as one block to keep their order: losses 3 and 5 ahead of waiting 7 and 8 give 3, 5,
  // 7, 8.
  pending_.insert(pending_.begin(), again.begin(), again.end());
  if (resend_lost_at_once_) SendPending();
}

void TestSession::OnStreamFrameReceived(const kut::StreamFrame& frame) {
  memory::MemSliceSpan single = frame.payload().ToSingleBlock();
  std::string bytes = single.empty() ? std::string()
                                     : std::string(reinterpret_cast<const char*>(single[0].data()), single.length());
  received_payloads.push_back(bytes);
  if (frame.stream_id() == kStreamId && bytes.size() >= 4) {
    uint32_t sequence = 0;
    std::memcpy(&sequence, bytes.data(), 4);
    // A count above 1 shows that the same frame was delivered more than once.
    ++received[sequence];
  }
}

void TestSession::OnStreamClosed(uint16_t stream_id, kut::Source source, kut::ErrorCode code,
                                 const std::string& reason) {
  events.push_back("stream closed " + std::to_string(stream_id) + " " + kut::Utils::SourceToString(static_cast<int>(source)) +
                   " " + kut::Utils::ErrorCodeToString(code) + " " + reason);
}

void TestSession::OnConnectionClosed(kut::Source source, kut::ErrorCode code, const std::string& reason) {
  events.push_back("connection closed " + kut::Utils::SourceToString(static_cast<int>(source)) + " " +
                   kut::Utils::ErrorCodeToString(code) + " " + reason);
}

void TestSession::OnRemoteAddressChanged(const kut::NetworkAddress& old_address,
                                         const kut::NetworkAddress& new_address) {
  events.push_back("address " + old_address.ToDebugString() + " -> " + new_address.ToDebugString());
}

void ConnectionRouter::OnPacketReceived(kut::NetworkInterface*, const kut::NetworkAddress& self,
                                        const kut::NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  // Datagrams that arrive before a connection is set are dropped and enter neither count.
  if (connection_ == nullptr) return;
  memory::MemSliceSpan single = datagram.ToSingleBlock();
  memory::MemSlice slice = single.empty() ? memory::MemSlice() : single[0];
  if (connection_->OnPacketReceived(self, peer, slice)) {
    ++accepted_;
  } else {
    ++refused_;
  }
}

void ConnectionRouter::OnPacketSent(kut::NetworkInterface*, const kut::NetworkAddress& self,
                                    const kut::NetworkAddress& peer, const memory::MemSliceSpan& datagram) {
  if (connection_ != nullptr) connection_->OnPacketSent(self, peer, datagram);
}

}  // namespace kelto::testing
