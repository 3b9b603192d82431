#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/network/session/session_interface.h"
#include "engine/kut/protocol/stream_frame.h"

namespace kelto {
namespace testing {

// Makes a kut session send again a stream frame it sent before, as a spurious retransmission overtaken by the
// stream's end would arrive: an old one, the last one, or one past the end. Records, per stream id the frames carry (a
// one-way outgoing stream, or the outgoing half of a pair), the first kKeptFirst frames the connection took and the
// last one. Runs on the session's thread.
class SessionPeer {
 public:
  static constexpr size_t kKeptFirst = 32;

  // Records the frames `session` (a kut Session) writes from now on.
  static void RecordSentFrames(kut::SessionInterface* session);
  // Frames written on stream `id` since recording began; 0 when not recording.
  static size_t SentFrameCount(kut::SessionInterface* session, uint16_t id);
  // Writes the index-th frame of stream `id` again (index below kKeptFirst); false when there is none or the
  // connection refused it.
  static bool SendAgain(kut::SessionInterface* session, uint16_t id, size_t index);
  // Writes the last frame of stream `id` again.
  static bool SendLastAgain(kut::SessionInterface* session, uint16_t id);
  // Writes a frame that would follow the last one of reliable stream `id`: the next sequence number, at the offset
  // after the last frame's bytes, carrying `payload`.
  static bool SendPastEnd(kut::SessionInterface* session, uint16_t id, const std::string& payload);
  // As a peer that ends its side over a hole: on reliable stream or pair `id`, writes a frame one past the next (the
  // next sequence number and kGapBytes bytes never sent), carrying `payload`, then the stream's close with `code`
  // at once, not waiting for every byte acknowledged as the stream's own end does. False when either was refused.
  static constexpr uint64_t kGapBytes = 1000;
  static bool SendPastGapAndClose(kut::SessionInterface* session, uint16_t id, const std::string& payload,
                                  kut::ErrorCode code);

 private:
  // The session's hook on every stream frame its connection took.
  static std::function<void(const kut::StreamFrame&)>& Hook(kut::SessionInterface* session);
};

}  // namespace testing
}  // namespace kelto
