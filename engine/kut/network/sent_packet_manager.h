#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/network/ack_collector.h"
#include "engine/kut/network/packet_writer_interface.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class Clock;
class CongestionFeedbackManager;
class ControlFrameManager;
struct CrypterPair;
class ForgedProtocolSerializer;
class OutgoingPacketStream;
class SendAlgorithmInterface;

// The connection's packer and writer: puts frames into data packets built in place in the outgoing
// packet stream, piggybacks control frames, acks and feedback, seals and sends them, and queues
// frames while the connection processes acks or the congestion controller holds writing back.
class SentPacketManager {
 public:
  class Delegate {
   public:
    virtual void OnPacketSent(Time now, DataPacket* packet) = 0;
    virtual void OnWriteBlocked() = 0;
    virtual void OnCanWrite(Time now) = 0;
    // A sealed packet could not be built (the encrypter refused); nothing was sent.
    virtual void OnSealFailed(Time now) = 0;
    virtual ~Delegate() = default;
  };

  SentPacketManager(Delegate* delegate, const Clock* clock, base::Alarm* send_alarm, AckCollector* ack_collector,
                    CongestionFeedbackManager* feedback, ControlFrameManager* control, PacketNumber first_packet_number,
                    std::unique_ptr<PacketWriterInterface> writer, OutgoingPacketStream* stream, CrypterPair* crypters,
                    bool one_rtt_finished, Optional<uint64_t> connection_id);

  void SendFrame(Time now, Frame frame);
  void SendStreamFrameGroup(const std::list<const StreamFrame*>& frames);
  void WriteFrame(Time now, Frame frame);
  // False when the packet could not be serialized or sent; the packet's record is then dropped
  // unless the send was already reported.
  bool WritePacket(Time now, DataPacket* packet);
  bool CanWrite(Time now, HasRetransmittableData retransmittable);
  // True when the queue is empty afterwards.
  bool FlushQueuedFrames(Time now);
  void WriteIfNotBlocked();
  void Clear() { queued_frames_.clear(); }
  void OnConnectionMigration(const NetworkAddress& peer);
  void SetCongestionControlLimit(bool limit);
  void OnOneRttHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, CrypterPair* crypters);

  void set_send_algorithm(SendAlgorithmInterface* algorithm) { send_algorithm_ = algorithm; }
  void set_disguise_serializer(ForgedProtocolSerializer* serializer) { disguise_ = serializer; }
  void set_congestion_feedback_manager(CongestionFeedbackManager* manager) { feedback_ = manager; }
  void set_control_frame_manager(ControlFrameManager* manager) { control_ = manager; }
  void set_head_room(uint32_t head_room) { head_room_ = head_room; }
  void set_queue_frames(bool queue) { queue_frames_ = queue; }
  bool queue_frames() const { return queue_frames_; }
  size_t queued_frames() const { return queued_frames_.size(); }
  PacketNumber next_packet_number() const { return next_packet_number_; }
  PacketWriterInterface* writer() const { return writer_.get(); }
  bool one_rtt_finished() const { return one_rtt_finished_; }

 private:
  // A new packet in the outgoing stream, stamped with the next packet number.
  DataPacket* OpenPacket();
  void AddStreamFrame(DataPacket* packet, StreamFrame frame);

  Delegate* delegate_;
  const Clock* clock_;
  std::unique_ptr<PacketWriterInterface> writer_;
  base::Alarm* send_alarm_;
  SendAlgorithmInterface* send_algorithm_ = nullptr;
  AckCollector* ack_collector_;
  CongestionFeedbackManager* feedback_;
  ControlFrameManager* control_;
  OutgoingPacketStream* stream_;
  ForgedProtocolSerializer* disguise_ = nullptr;
  CircularDeque<Frame> queued_frames_;
  CrypterPair* crypters_;
  uint32_t head_room_ = 0;
  PacketNumber next_packet_number_;
  Optional<uint64_t> connection_id_;
  memory::MemSliceSpan serialized_;
  // Datagram buffers, reused once the writer and the peer side have let go of them.
  DatagramBufferPool buffers_;
  bool congestion_control_limit_ = true;
  bool queue_frames_ = false;
  bool one_rtt_finished_;
};

}  // namespace kelto::kut
