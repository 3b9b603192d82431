// Feeds a peer's byte stream to the public stream unpacker in pieces and finalizes every complete frame into a
// record. The first bytes choose the byte order, the length width and the record's field types (lists, maps,
// tuples, buffers, arrays, strings and primitives, nested a few levels), so every reader of the packer is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/runtime/rte_packer.h"

namespace {

// Reads the schema bytes one at a time; zero once they run out.
struct Cursor {
  const uint8_t* data;
  size_t size;
  uint8_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

rte_runtime_type_t* MakeType(Cursor* in, int depth) {
  uint8_t pick = in->Next();
  // Deep nesting adds nothing the first levels do not show; primitives end it.
  uint32_t id = depth >= 3 ? pick % (RTE_TYPE_MAX_PRIMITIVE + 1) : pick % RTE_TYPE_RECORD;
  switch (id) {
    case RTE_TYPE_LIST:
      return rte_runtime_type_create(id, MakeType(in, depth + 1));
    case RTE_TYPE_MAP: {
      rte_runtime_type_t* key = MakeType(in, depth + 1);
      return rte_runtime_type_create(id, key, MakeType(in, depth + 1));
    }
    case RTE_TYPE_ARRAY: {
      int length = in->Next() % 8;
      return rte_runtime_type_create(id, length, rte_runtime_type_create(in->Next() % (RTE_TYPE_MAX_PRIMITIVE + 1)));
    }
    case RTE_TYPE_TUPLE: {
      // A tuple holds at least one slot: an empty one reads no bytes, so a list of them would be bounded by its
      // declared count alone, a schema no caller writes.
      int n = 1 + in->Next() % 3;
      rte_runtime_type_t* a = MakeType(in, depth + 1);
      if (n == 1) return rte_runtime_type_create(id, n, a);
      rte_runtime_type_t* b = MakeType(in, depth + 1);
      if (n == 2) return rte_runtime_type_create(id, n, a, b);
      return rte_runtime_type_create(id, n, a, b, MakeType(in, depth + 1));
    }
    default:
      return rte_runtime_type_create(id);
  }
}

// A record of up to four fields, each in a slot that fits every generic value (a string keeps its short text inline).
constexpr size_t kSlot = 512;
struct alignas(16) Storage {
  rte_unpacked_data_t header;
  alignas(16) uint8_t slots[4][kSlot];
};

bool MakeRecord(Cursor* in, Storage* record) {
  rte_runtime_type_t* t[4] = {};
  size_t n = 1 + in->Next() % 4;
  for (size_t i = 0; i < n; ++i) t[i] = MakeType(in, 0);
  for (size_t i = 0; i < n; ++i) {
    if (t[i] == nullptr) {
      for (rte_runtime_type_t* type : t) rte_runtime_type_destroy(type);
      return false;
    }
  }
  const size_t base = offsetof(Storage, slots);
  int rc = -1;
  switch (n) {
    case 1: rc = rte_unpacked_data_init(&record->header, 1, t[0], base); break;
    case 2: rc = rte_unpacked_data_init(&record->header, 2, t[0], base, t[1], base + kSlot); break;
    case 3:
      rc = rte_unpacked_data_init(&record->header, 3, t[0], base, t[1], base + kSlot, t[2], base + 2 * kSlot);
      break;
    default:
      rc = rte_unpacked_data_init(&record->header, 4, t[0], base, t[1], base + kSlot, t[2], base + 2 * kSlot, t[3],
                                  base + 3 * kSlot);
      break;
  }
  return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t schema_size = data[1] % 16;
  data += 2;
  size -= 2;
  if (schema_size > size) return 0;
  Cursor schema{data, schema_size};
  data += schema_size;
  size -= schema_size;

  static Storage record;
  std::memset(&record, 0, sizeof(record));
  if (!MakeRecord(&schema, &record)) return 0;
  const int order = mode & 1;
  const uint32_t length_type = (mode & 2) ? 5 : 3;
  // The bytes arrive in pieces of a size the input picks, from one byte up.
  const size_t piece = 1 + ((mode >> 2) % 16) * ((mode >> 6) + 1);

  rte_stream_unpacker_t* unpacker = rte_stream_unpacker_create(order, length_type);
  while (size > 0) {
    size_t n = size < piece ? size : piece;
    rte_stream_unpacker_append(unpacker, data, n);
    data += n;
    size -= n;
    // A frame the record cannot take stays in front of the stream; nothing after it finalizes.
    while (rte_stream_unpacker_can_finalize(unpacker)) {
      if (rte_stream_unpacker_finalize(unpacker, &record.header) != 0) break;
    }
  }
  rte_stream_unpacker_destroy(unpacker);
  rte_unpacked_data_deinit(&record.header);
  return 0;
}
