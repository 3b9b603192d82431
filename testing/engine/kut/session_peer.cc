#include "testing/engine/kut/session_peer.h"

#include <map>
#include <memory>
#include <vector>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/network/session/bidirectional_stream.h"
#include "engine/kut/network/session/session.h"

namespace kelto {
namespace testing {
namespace {

// A frame whose payload owns a copy of the bytes, so nothing the writer does to its buffers later reaches it.
kut::StreamFrame CopyOf(const kut::StreamFrame& frame) {
  kut::StreamFrame copy = frame;
  const std::vector<uint8_t> bytes = frame.payload().ToRawBuffer();
  copy.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
  return copy;
}

struct Sent {
  std::vector<kut::StreamFrame> first;
  kut::StreamFrame last;
  size_t count = 0;
};

// Kept inside the session's hook, so the record lives and dies with the session.
struct Recorder {
  std::shared_ptr<std::map<uint16_t, Sent>> sent = std::make_shared<std::map<uint16_t, Sent>>();
  void operator()(const kut::StreamFrame& frame) const {
    // A meta-only frame (a stream's periodic meta, sent whenever time allows) carries no stream bytes: what is kept
    // is what a peer sends again or past.
    if (frame.payload().empty()) return;
    Sent& stream = (*sent)[frame.stream_id()];
    kut::StreamFrame copy = CopyOf(frame);
    if (stream.first.size() < SessionPeer::kKeptFirst) stream.first.push_back(copy);
    stream.last = std::move(copy);
    ++stream.count;
  }
};

kut::Session* SessionOf(kut::SessionInterface* session) { return static_cast<kut::Session*>(session); }

const Sent* SentOn(const std::function<void(const kut::StreamFrame&)>& hook, uint16_t id) {
  const Recorder* recorder = hook.target<Recorder>();
  if (recorder == nullptr) return nullptr;
  auto it = recorder->sent->find(id);
  return it == recorder->sent->end() || it->second.count == 0 ? nullptr : &it->second;
}

bool Write(kut::SessionInterface* session, const kut::StreamFrame& frame) {
  kut::ConnectionInterface* connection = SessionOf(session)->connection();
  return connection != nullptr && connection->SendStreamData(CopyOf(frame));
}

}  // namespace

std::function<void(const kut::StreamFrame&)>& SessionPeer::Hook(kut::SessionInterface* session) {
  return SessionOf(session)->frame_written_;
}

void SessionPeer::RecordSentFrames(kut::SessionInterface* session) { Hook(session) = Recorder(); }

size_t SessionPeer::SentFrameCount(kut::SessionInterface* session, uint16_t id) {
  const Sent* sent = SentOn(Hook(session), id);
  return sent == nullptr ? 0 : sent->count;
}

bool SessionPeer::SendAgain(kut::SessionInterface* session, uint16_t id, size_t index) {
  const Sent* sent = SentOn(Hook(session), id);
  if (sent == nullptr || index >= sent->first.size()) return false;
  return Write(session, sent->first[index]);
}

bool SessionPeer::SendLastAgain(kut::SessionInterface* session, uint16_t id) {
  const Sent* sent = SentOn(Hook(session), id);
  return sent != nullptr && Write(session, sent->last);
}

namespace {

// A frame of reliable stream `id` after its last one sent, `skipped` sequence numbers and `skipped_bytes` bytes on.
bool WriteAfterLast(kut::SessionInterface* session, const Sent* sent, uint16_t id, const std::string& payload,
                    uint16_t skipped, uint64_t skipped_bytes) {
  if (sent == nullptr) return false;
  // The reliable streams' header: a u16 sequence number, then the payload's stream offset as a VarInt62.
  const std::vector<uint8_t> last = sent->last.payload().ToRawBuffer();
  kut::DataReader reader(last.data(), last.size());
  uint16_t seq = 0;
  uint64_t offset = 0;
  if (!reader.ReadValue(&seq) || !reader.ReadVarInt62(&offset)) return false;
  offset += reader.BytesRemaining() + skipped_bytes;
  std::vector<uint8_t> bytes(2 + kut::DataWriter::GetVarInt62Len(offset) + payload.size());
  kut::DataWriter writer(bytes.size(), bytes.data());
  writer.WriteValue(static_cast<uint16_t>(seq + 1 + skipped));
  writer.WriteVarInt62(offset);
  writer.WriteBytes(payload.data(), payload.size());
  kut::StreamFrame frame(id, 0);
  frame.set_payload(memory::MemSliceSpan(bytes.data(), bytes.size()));
  return Write(session, frame);
}

}  // namespace

bool SessionPeer::SendPastEnd(kut::SessionInterface* session, uint16_t id, const std::string& payload) {
  return WriteAfterLast(session, SentOn(Hook(session), id), id, payload, 0, 0);
}

bool SessionPeer::SendPastGapAndClose(kut::SessionInterface* session, uint16_t id, const std::string& payload,
                                      kut::ErrorCode code) {
  kut::Session* own = SessionOf(session);
  auto pair = own->bidirectional_.find(id);
  const uint16_t sending = pair == own->bidirectional_.end() ? id : pair->second->outgoing()->stream_id();
  kut::ConnectionInterface* connection = own->connection();
  if (!WriteAfterLast(session, SentOn(Hook(session), sending), sending, payload, 1, kGapBytes) ||
      connection == nullptr) {
    return false;
  }
  connection->CloseStream(sending, code, "ended over a hole");
  return true;
}

}  // namespace testing
}  // namespace kelto
