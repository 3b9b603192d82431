#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/network/clock.h"

namespace kelto {
namespace kut {

// Hands out the ids of outgoing streams (odd from 1 on a server, even from 2 on a client, in batches of 50) and takes
// them back; a retired id is handed out again no earlier than ten seconds later while fresh ids remain.
class StreamIdManager {
 public:
  explicit StreamIdManager(Perspective perspective);
  bool GetAvailableStreamId(uint16_t* id, time::Time now);
  void OnStreamIdRetired(uint16_t id, time::Time now);
  uint16_t max_stream_id() const { return max_stream_id_; }
  size_t available_count() const { return available_.size(); }
  // The last id a side of `perspective` hands out fresh: from then on it hands out retired ids at once.
  static uint16_t LastFreshId(Perspective perspective);

 private:
  void MaybeExpandMaxStreamId(time::Time now);
  void DoExpandMaxStreamId(uint32_t count);

  uint16_t max_stream_id_;
  CircularDeque<std::pair<uint16_t, time::Time>> available_;
};

// Recently destroyed incoming ids, so that late frames for them are dropped instead of opening a new stream. An id is
// also remembered for the peer's id-reuse wait from when its stream began to end (the peer retires the id no earlier):
// until then a frame under it is a late copy, never a new stream.
class TimeWaitStreams {
 public:
  class Delegate {
   public:
    virtual time::Time::Delta LinkRtt() const = 0;
    virtual ~Delegate() = default;
  };

  TimeWaitStreams(Delegate* delegate, const Clock* clock) : delegate_(delegate), clock_(clock) {}
  void OnIncomingStreamDestroyed(uint16_t id, time::Time now) { OnIncomingStreamDestroyed(id, now, now); }
  // `ended`: when the stream began to end, at or before `now`.
  void OnIncomingStreamDestroyed(uint16_t id, time::Time ended, time::Time now);
  bool IsTimeWaitStream(uint16_t id);
  // The peer may not open a new stream under `id` yet: it ended less than the id-reuse wait ago.
  bool IsReuseWaitStream(uint16_t id);
  void OnTimer(time::Time now);
  size_t size() const { return ended_.size(); }

 private:
  struct Ended {
    time::Time ended;
    time::Time destroyed;
  };
  time::Time Deadline(time::Time destroyed) const;
  // Forgets the id once both waits are over; true when it did.
  bool MaybeForget(std::map<uint16_t, Ended>::iterator it, time::Time now);

  Delegate* delegate_;
  const Clock* clock_;
  time::Time last_sweep_;
  std::map<uint16_t, Ended> ended_;
};

}  // namespace kut
}  // namespace kelto
