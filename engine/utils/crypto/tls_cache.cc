/*
 * Cuts an incoming byte stream into TLS records and hands their bytes out again through queues.
 * The caller feeds Write until the current record is complete, then Queue moves it away and starts
 * an empty one. Read drains the queue that fits the handshake state, so OnHandshakeComplete must
 * run when that state changes, or records still in the arrival queue are no longer reached.
 */
#include "engine/utils/crypto/tls_cache.h"

#include <algorithm>
#include <cstring>

namespace kelto::utils::crypto::internal {
namespace {

constexpr uint8_t kAlertLevelFatal = 2;
constexpr size_t kAlertBodySize = 2;

}  // namespace

size_t TlsCache::Write(const uint8_t* data, size_t len) {
  size_t taken = 0;
  if (!current_.HeaderComplete()) {
    size_t want = std::min(TlsBlock::kHeaderSize - current_.bytes.size(), len);
    current_.bytes.insert(current_.bytes.end(), data, data + want);
    taken += want;
    if (!current_.HeaderComplete()) return taken;
    // The length is stored high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    current_.body_length = static_cast<size_t>(current_.bytes[3]) << 8 | current_.bytes[4];
    // Tested before the reserve, so a length above 18432 neither allocates memory nor takes body
    // bytes.
    if (Oversized()) return taken;
    current_.bytes.reserve(TlsBlock::kHeaderSize + current_.body_length);
  }
  if (Oversized()) return taken;
  // Never reaches past the current record: with a body of 300 and 105 bytes held, 305 - 105 = 200
  // more are taken at most, and a complete record takes 0. The caller offers the rest again after
  // Queue.
  size_t want = std::min(TlsBlock::kHeaderSize + current_.body_length - current_.bytes.size(), len - taken);
  current_.bytes.insert(current_.bytes.end(), data + taken, data + taken + want);
  return taken + want;
}

bool TlsCache::CurrentIsFatalAlert() const {
  // Encryption adds bytes to an alert, so the exact length of 2 keeps ciphertext from being read
  // as a level.
  return current_.Complete() && current_.ContentType() == kAlert && current_.body_length == kAlertBodySize &&
         current_.bytes[TlsBlock::kHeaderSize] == kAlertLevelFatal;
}

std::deque<TlsBlock>& TlsCache::QueueFor(uint8_t content_type, bool handshake_complete) {
  if (!handshake_complete) return arrival_;
  return content_type == kApplicationData ? application_ : other_;
}

bool TlsCache::Queue(bool handshake_complete) {
  std::deque<TlsBlock>& queue = QueueFor(current_.ContentType(), handshake_complete);
  bool queued = queue.size() < kMaxQueuedRecords;
  if (queued) queue.push_back(std::move(current_));
  // Needed on both paths: a moved-from block keeps its old body_length, and a refused record must
  // not stay current.
  current_ = TlsBlock();
  return queued;
}

void TlsCache::OnHandshakeComplete() {
  for (TlsBlock& block : arrival_) {
    if (block.read_position == block.bytes.size()) continue;
    std::deque<TlsBlock>& queue = QueueFor(block.ContentType(), true);
    // A partly read application-data record takes its read_position along, so Read resumes at the
    // next byte. A record whose queue is full is dropped by the clear below.
    if (queue.size() < kMaxQueuedRecords) queue.push_back(std::move(block));
  }
  arrival_.clear();
}

size_t TlsCache::Read(uint8_t* out, size_t len, bool handshake_complete) {
  std::deque<TlsBlock>& queue = handshake_complete ? application_ : arrival_;
  size_t copied = 0;
  while (copied < len && !queue.empty()) {
    TlsBlock& front = queue.front();
    // One call may span records: with 10 bytes left in the front record and 25 wanted, it copies
    // 10, pops the record and takes 15 from the next.
    size_t count = std::min(front.bytes.size() - front.read_position, len - copied);
    std::memcpy(out + copied, front.bytes.data() + front.read_position, count);
    front.read_position += count;
    copied += count;
    if (front.read_position == front.bytes.size()) queue.pop_front();
  }
  return copied;
}

}  // namespace kelto::utils::crypto::internal
