#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/network_address.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/simple_linked_hash_map.h"
#include "engine/kut/base/small_map.h"
#include "engine/kut/protocol/control_frame.h"

namespace kelto::kut {

// Reliable delivery of control frames: numbers each with a 16-bit id, buffers it until acked, sends
// it when the connection allows, hands it out for piggybacking, resends it when lost, and lets a
// newer window update of a stream replace the older one.
class ControlFrameManager {
 public:
  class Delegate {
   public:
    virtual bool CanSendControlFrame() = 0;
    virtual void OnNeedToSendControlFrame(ControlFrame frame) = 0;
    virtual ~Delegate() = default;
  };

  static constexpr size_t kMaxBufferedFrames = 1000;

  explicit ControlFrameManager(Delegate* delegate) : delegate_(delegate) {}
  virtual ~ControlFrameManager() = default;

  // False (and logged) when the buffer is full of frames never sent: the frame is refused.
  bool WriteOrBufferControlFrame(ControlFrame frame);
  bool OnControlFrameAcked(const ControlFrame& frame);
  bool OnControlFrameIdAcked(uint16_t id);
  void OnControlFrameLost(const ControlFrame& frame);
  void OnCanWrite();
  bool WillingToWrite() const { return !pending_retransmissions_.empty() || HasBufferedFrames(); }
  bool HasBufferedFrames() const;
  // An empty control frame (and a log line) when none is ready.
  ControlFrame GetNextFrameForPiggybacking();
  ControlFrame NextPendingRetransmission() const;
  void OnControlFrameSent(const ControlFrame& frame);
  bool CheckIfControlFrameAlreadyAcked(uint16_t id) const;

  uint16_t least_unacked() const { return least_unacked_; }
  uint16_t least_unsent() const { return least_unsent_; }
  size_t buffered_slots() const { return buffered_.size(); }

 private:
  void WriteBufferedFrames();
  void WritePendingRetransmission();
  // The slot of id, or null when the id is outside the buffer.
  const Optional<ControlFrame>* Slot(uint16_t id) const;

  CircularDeque<Optional<ControlFrame>> buffered_;
  uint16_t next_id_ = 0;
  uint16_t least_unacked_ = 0;
  uint16_t least_unsent_ = 0;
  SimpleLinkedHashMap<uint16_t, bool> pending_retransmissions_;
  Delegate* delegate_;
  SmallMap<std::map<uint16_t, uint16_t>, 8> window_update_frames_;
};

// The key under which builders find a connection: a connection id or the peer's address.
class ConnectionKey {
 public:
  explicit ConnectionKey(const NetworkAddress& address) : is_address_(true), address_(address) {}
  explicit ConnectionKey(uint64_t connection_id) : connection_id_(connection_id) {}

  uint64_t GetHash() const { return is_address_ ? address_.GetHash() : connection_id_; }
  bool operator==(const ConnectionKey& o) const;
  bool operator!=(const ConnectionKey& o) const { return !(*this == o); }
  std::string ToDebugString() const;

 private:
  bool is_address_ = false;
  uint64_t connection_id_ = 0;
  NetworkAddress address_;
};

}  // namespace kelto::kut
