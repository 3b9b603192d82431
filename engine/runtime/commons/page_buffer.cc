#include "engine/runtime/commons/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace kelto {
namespace memory {

namespace {
std::atomic<RoomRefusal> g_refusal{nullptr};
}  // namespace

size_t WholePages(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size == 0 ? page : (size + page - 1) / page * page);
}

size_t PagesRoom(size_t size) {
  if (kPagesFromSanitizerHeap) return size == 0 ? 1 : size;
  return WholePages(size);
}

void* AllocatePages(size_t size) {
  if (RoomRefusedForTesting(RoomSource::kPages, size)) return nullptr;
  if (kPagesFromSanitizerHeap) return std::calloc(1, PagesRoom(size));
  void* pages = mmap(nullptr, PagesRoom(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, size_t size) {
  if (pages == nullptr) return;
  if (kPagesFromSanitizerHeap) {
    std::free(pages);
  } else {
    munmap(pages, PagesRoom(size));
  }
}

void SetRoomRefusalForTesting(RoomRefusal refusal) { g_refusal.store(refusal, std::memory_order_release); }

bool RoomRefusedForTesting(RoomSource source, size_t size) {
  RoomRefusal refusal = g_refusal.load(std::memory_order_acquire);
  return refusal != nullptr && refusal(source, size);
}

PageBuffer::PageBuffer(size_t size) : data_(static_cast<char*>(AllocatePages(size))) {
  size_ = data_ != nullptr ? PagesRoom(size) : 0;
}

PageBuffer::~PageBuffer() { FreePages(data_, size_); }

}  // namespace memory
}  // namespace kelto
