#include "engine/runtime/commons/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace kelto {
namespace memory {

size_t WholePages(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size == 0 ? page : (size + page - 1) / page * page);
}

void* MapPages(size_t size) {
  void* pages = mmap(nullptr, WholePages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void UnmapPages(void* pages, size_t size) {
  if (pages != nullptr) munmap(pages, WholePages(size));
}

PageBuffer::PageBuffer(size_t size) : size_(WholePages(size)), data_(static_cast<char*>(MapPages(size))) {
  if (data_ == nullptr) throw std::bad_alloc();
}

PageBuffer::~PageBuffer() { UnmapPages(data_, size_); }

}  // namespace memory
}  // namespace kelto
