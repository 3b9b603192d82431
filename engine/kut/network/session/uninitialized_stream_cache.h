#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/kut/protocol/stream_frame.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// Frames of incoming streams whose opening frame has not arrived yet, replayed in arrival order once the stream
// exists. Entries expire after the link RTT plus five seconds. Bounded per session: beyond kMaxStreams entries or
// kMaxBytes of memory (frame headers and what the payloads keep alive) the newest frame is dropped.
class UninitializedStreamCache {
 public:
  static constexpr size_t kMaxStreams = 64;
  static constexpr size_t kMaxBytes = 1 << 20;

  class Delegate {
   public:
    virtual void OnUninitializedStreamExpired(const std::vector<uint16_t>& stream_ids) = 0;
    virtual time::Time::Delta LinkRtt() const = 0;
    virtual ~Delegate() = default;
  };

  explicit UninitializedStreamCache(Delegate* delegate) : delegate_(delegate) {}

  // False when the frame was dropped by the bound.
  bool AddCache(time::Time now, StreamFrame frame);
  std::vector<StreamFrame> TakeCache(uint16_t id);
  void OnIncomingStreamDestroyed(uint16_t id, time::Time now);
  // At most one sweep per second.
  void OnTimer(time::Time now);
  size_t size() const { return caches_.size(); }
  size_t cached_bytes() const { return cached_bytes_; }

 private:
  struct Frames {
    time::Time first_cached;
    std::vector<StreamFrame> frames;
  };
  void Remove(std::map<uint16_t, Frames>::iterator it);

  Delegate* delegate_;
  time::Time last_check_;
  std::map<uint16_t, Frames> caches_;
  size_t cached_bytes_ = 0;
};

}  // namespace kut
}  // namespace kelto
