#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace kelto::utils::crypto::internal {

// One TLS record as it arrives: the 5-byte header (type, version, big-endian body length), then the body.
struct TlsBlock {
  static constexpr size_t kHeaderSize = 5;
  // The largest body a peer may send: 2^14 bytes plus the 2048 bytes of protection expansion.
  static constexpr size_t kMaxBodySize = 16384 + 2048;

  size_t body_length = 0;      // known once the header is in
  std::vector<uint8_t> bytes;  // header and body, filled so far
  size_t read_position = 0;

  bool HeaderComplete() const { return bytes.size() >= kHeaderSize; }
  bool Complete() const { return HeaderComplete() && bytes.size() == kHeaderSize + body_length; }
  uint8_t ContentType() const { return bytes.empty() ? 0 : bytes[0]; }
};

// Incoming records for the TLS engine. Until the handshake completes every record is read in arrival order (a
// TLS 1.3 peer sends its encrypted handshake as application data); afterwards application-data records are read and
// the others are kept unread. Each queue holds at most kMaxQueuedRecords.
class TlsCache {
 public:
  static constexpr uint8_t kApplicationData = 23;
  static constexpr uint8_t kAlert = 21;
  static constexpr size_t kMaxQueuedRecords = 64;

  TlsCache() = default;

  // Appends to the record being assembled; stops when it is complete. Returns the bytes taken.
  size_t Write(const uint8_t* data, size_t len);
  // The header announces a body longer than any peer may send.
  bool Oversized() const { return current_.HeaderComplete() && current_.body_length > TlsBlock::kMaxBodySize; }
  const TlsBlock& Current() const { return current_; }
  // A plaintext alert of level fatal: body of 2 bytes, the first being 2.
  bool CurrentIsFatalAlert() const;
  // Queues the complete current record and starts a new one; false (record dropped) when its queue is full.
  bool Queue(bool handshake_complete);
  // Sorts the records left unread at completion into the application-data and the other queue.
  void OnHandshakeComplete();
  // Copies queued bytes, header included, from the queue the state reads; 0 when it is empty.
  size_t Read(uint8_t* out, size_t len, bool handshake_complete);

 private:
  std::deque<TlsBlock>& QueueFor(uint8_t content_type, bool handshake_complete);

  TlsBlock current_;
  std::deque<TlsBlock> arrival_;
  std::deque<TlsBlock> application_;
  std::deque<TlsBlock> other_;
};

}  // namespace kelto::utils::crypto::internal
