/*
 * Turns C structures into length-prefixed byte frames and back, driven by runtime type
 * descriptors. A record ties descriptors to offsets inside its own structure; packing walks those
 * fields in order and appends to a growable buffer, and unpacking walks them again from the
 * buffer's read offset. Both directions recurse through rte_packer_push_field and
 * rte_packer_pop_field. Values popped into lists, and non-primitive words of maps and tuples, live
 * in storage blocks that carry their own descriptor, so they can be freed from the pointer alone.
 * A frame begins with its total length, prefix included, which is written after the fields. The
 * stream unpacker gathers bytes that arrive in pieces and unpacks one frame at a time.
 */
#include "engine/runtime/rte_packer.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/rte_list.h"
#include "engine/runtime/rte_platform.h"
#include "engine/runtime/rte_rbtree.h"
#include "engine/runtime/rte_string.h"
#include "engine/runtime/rte_values.h"

// Collects stream bytes from the start of buffer; the frame being waited for begins at index 0,
// and later frames may follow it.
struct rte_stream_unpacker_t {
  int state;  // 0 waiting for the prefix, 1 frame length known
  uint8_t* buffer;
  size_t capacity;
  // Count of valid bytes in buffer, which can exceed needed when more than one frame has arrived.
  size_t held;
  // In state 0 this is the prefix size; in state 1 it is the whole frame's length, prefix
  // included.
  size_t needed;
  int order;
  uint32_t length_type;
};

namespace {

// Typed storage keeps its descriptor in front of the value, padded so the value stays aligned.
const size_t kStorageHead = 16;

bool IsPrimitive(uint32_t id) { return id <= RTE_TYPE_MAX_PRIMITIVE; }

// Type 5 gives a 4-byte prefix, everything else 2. For types 3 and 5 this equals the primitive
// size of the same id, so the prefix and the inner length fields have the same width.
size_t PrefixSize(uint32_t length_type) { return length_type == 5 ? 4 : 2; }

// With another length type a buffer can still carry primitives, but pushing or popping a list,
// map, buffer, array, tuple-held container or string fails, because those need a length field.
bool HasLengthFields(uint32_t length_type) { return length_type == 3 || length_type == 5; }

// Writes `size` bytes of value, reversed for order 0.
void EncodeValue(uint64_t value, size_t size, int order, uint8_t* out) {
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // Works by shifts, so the host's byte order doesn't matter. For value 0x0102 and size 2, order
    // 0 gives the bytes 01 02 and another order gives 02 01.
    out[order == 0 ? size - 1 - i : i] = byte;
  }
}

uint64_t DecodeValue(const uint8_t* in, size_t size, int order) {
  uint64_t value = 0;
  // The cast to 64 bits comes before the shift; a byte promoted to int could not be shifted by 32
  // or more.
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(in[order == 0 ? size - 1 - i : i]) << (8 * i);
  return value;
}

// Makes room for n more bytes, at least doubling the capacity. The test is strict, so an exact fit
// grows too: with capacity 64 and length 2, n = 62 reallocates to 128. On failure the old bytes
// and capacity stay in place. Growth can move bytes, so pointers into the buffer must be taken
// afterwards.
bool Reserve(rte_packed_data_t* buffer, size_t n) {
  if (buffer->capacity - buffer->length > n) return true;
  uint64_t capacity = 2 * buffer->capacity;
  if (capacity < buffer->length + n) capacity = buffer->length + n;
  uint8_t* bytes = static_cast<uint8_t*>(rte_realloc(buffer->bytes, capacity));
  if (bytes == nullptr) return false;
  buffer->bytes = bytes;
  buffer->capacity = capacity;
  return true;
}

int PushBytes(rte_packed_data_t* buffer, const void* bytes, size_t n) {
  // An empty payload may come with a null pointer, which must not reach memcpy.
  if (n == 0) return 0;
  if (!Reserve(buffer, n)) return -1;
  memcpy(buffer->bytes + buffer->length, bytes, n);
  buffer->length += n;
  return 0;
}

int PushValue(rte_packed_data_t* buffer, uint64_t value, size_t size, int order) {
  // Eight bytes cover the widest primitive, so size must not exceed 8.
  uint8_t bytes[8];
  EncodeValue(value, size, order, bytes);
  return PushBytes(buffer, bytes, size);
}

// Reads size bytes at the offset and moves past them; when too few remain, the offset and *value
// are left alone.
int PopValue(rte_packed_data_t* buffer, size_t size, int order, uint64_t* value) {
  // The first test guards the unsigned subtraction. A buffer made from 1 byte with a 2-byte prefix
  // has length 1 and offset 2, and 1 - 2 would wrap to a huge number.
  if (buffer->length < buffer->offset || buffer->length - buffer->offset < size) return -1;
  *value = DecodeValue(buffer->bytes + buffer->offset, size, order);
  buffer->offset += size;
  return 0;
}

// Takes n as 64 bits because it comes straight from a length field, and compares it with the bytes
// left instead of adding it to the offset, which could overflow.
bool HasRoom(const rte_packed_data_t* buffer, uint64_t n) {
  return buffer->length >= buffer->offset && buffer->length - buffer->offset >= n;
}

// Adapts rte_packer_free_with_type to the tree's callback signature, which passes a uintptr_t
// word.
void FreeStorageWord(uintptr_t word) { rte_packer_free_with_type(reinterpret_cast<void*>(word)); }

// A word held by a map or a tuple: the value itself for primitives, else a pointer to storage.
int PushWord(uintptr_t word, const rte_runtime_type_t* type, rte_packed_data_t* buffer, int order) {
  if (IsPrimitive(type->id)) {
    // EncodeValue takes just the low bytes of the word, so the word is cut to the primitive's
    // width.
    return PushValue(buffer, word, rte_runtime_type_get_primitive_size(type->id), order);
  }
  // For a non-primitive type the word is a pointer, and zero means there is no storage to pack.
  if (word == 0) return -1;
  return rte_packer_push_field(reinterpret_cast<const void*>(word), type, buffer, order);
}

// Pops one word for a map or a tuple; storage made here is handed back through `destroy`.
int PopWord(rte_packed_data_t* buffer, const rte_runtime_type_t* type, int order, uintptr_t* word,
            rte_rbop_destroy_t* destroy) {
  *destroy = nullptr;
  if (IsPrimitive(type->id)) {
    // A 64-bit local is large enough for any primitive. The pop writes the type's own width at its
    // start and the read below takes the same width back, so the result is right on either host
    // byte order.
    uint64_t value = 0;
    if (rte_packer_pop_field(buffer, type, &value, order) != 0) return -1;
    *word = static_cast<uintptr_t>(rte_runtime_type_primitive_read(type->id, &value));
    return 0;
  }
  // The caller receives finished storage or nothing: on a failed pop the block is freed here and
  // *destroy stays null.
  void* storage = rte_packer_create_from_type(type);
  if (storage == nullptr) return -1;
  if (rte_packer_pop_field(buffer, type, storage, order) != 0) {
    rte_packer_free_with_type(storage);
    return -1;
  }
  *word = reinterpret_cast<uintptr_t>(storage);
  *destroy = FreeStorageWord;
  return 0;
}

// A primitive word has a null destroy and owns nothing, so there is nothing to release.
void FreeWord(uintptr_t word, rte_rbop_destroy_t destroy) {
  if (destroy != nullptr) destroy(word);
}

// Writes the fields in the order they were bound, with no names or type tags, so the reader must
// bind the same types in the same order. On failure the bytes already pushed stay in the buffer.
int PushRecord(const rte_unpacked_data_t* record, rte_packed_data_t* buffer, int order) {
  for (size_t i = 0; i < record->count; ++i) {
    if (rte_packer_push_field(record->fields[i].storage, record->fields[i].type, buffer, order) != 0) return -1;
  }
  return 0;
}

// Stops at the first failing field; earlier fields keep their new values and the read offset stays
// where it got to.
int PopRecord(rte_packed_data_t* buffer, rte_unpacked_data_t* record, int order) {
  for (size_t i = 0; i < record->count; ++i) {
    if (rte_packer_pop_field(buffer, record->fields[i].type, record->fields[i].storage, order) != 0) return -1;
  }
  return 0;
}

// Reads n pairs of descriptor and size_t offset. Offsets count from the start of the record, so
// the user's structure must begin with rte_unpacked_data_t. The stored pointers lead into that
// same structure, so it must not be moved or copied while bound.
int BindRecord(rte_unpacked_data_t* record, size_t n, va_list args) {
  record->count = 0;
  // Asks for at least one entry, since calloc of zero bytes may return null and would look like a
  // failure.
  record->fields = static_cast<rte_unpacked_field_t*>(calloc(n == 0 ? 1 : n, sizeof(rte_unpacked_field_t)));
  if (record->fields == nullptr) return -1;
  for (size_t i = 0; i < n; ++i) {
    rte_runtime_type_t* type = va_arg(args, rte_runtime_type_t*);
    // The argument is read as size_t, so callers must pass that type; a plain int literal would be
    // undefined behaviour.
    size_t offset = va_arg(args, size_t);
    record->fields[i].type = type;
    record->fields[i].storage = reinterpret_cast<uint8_t*>(record) + offset;
  }
  record->count = n;
  // A second pass gives the fields a defined start: primitives are zeroed and containers
  // initialised. A nested record is left alone, because it has to be bound through its own init
  // call.
  for (size_t i = 0; i < n; ++i) {
    rte_unpacked_field_t& field = record->fields[i];
    if (field.type == nullptr) continue;
    if (IsPrimitive(field.type->id)) {
      memset(field.storage, 0, rte_runtime_type_get_primitive_size(field.type->id));
    } else if (field.type->id != RTE_TYPE_RECORD) {
      rte_packer_generic_init(field.type, field.storage);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The arguments after id depend on it: one subtype for a list, key then value for a map, an int
// length and an element type for an array, an int count and that many subtypes for a tuple. The
// new type owns the subtypes it was given, and they are destroyed here if creation fails, so
// callers must not free them either way.
rte_runtime_type_t* rte_runtime_type_create(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  rte_runtime_type_t** subtypes = nullptr;
  uint64_t count = 0;
  uint32_t fixed_length = 0;
  bool ok = id <= RTE_TYPE_RECORD;
  if (id == RTE_TYPE_LIST || id == RTE_TYPE_MAP || id == RTE_TYPE_ARRAY || id == RTE_TYPE_TUPLE) {
    if (id == RTE_TYPE_LIST) count = 1;
    if (id == RTE_TYPE_MAP) count = 2;
    if (id == RTE_TYPE_ARRAY) {
      int n = va_arg(args, int);
      fixed_length = n < 0 ? 0 : static_cast<uint32_t>(n);
      count = 1;
    }
    if (id == RTE_TYPE_TUPLE) {
      int n = va_arg(args, int);
      count = n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    subtypes = static_cast<rte_runtime_type_t**>(calloc(count == 0 ? 1 : count, sizeof(rte_runtime_type_t*)));
    // Runs through the arguments even when the subtype table could not be allocated, so that each
    // subtype passed in is still destroyed and not leaked.
    for (uint64_t i = 0; i < count; ++i) {
      rte_runtime_type_t* sub = va_arg(args, rte_runtime_type_t*);
      if (subtypes != nullptr) {
        subtypes[i] = sub;
      } else {
        rte_runtime_type_destroy(sub);
      }
      if (sub == nullptr) ok = false;
    }
    if (subtypes == nullptr) ok = false;
    // Array elements are stored inline at their primitive size, so a container can't be an element
    // type. Testing ok first ensures subtypes[0] exists.
    if (ok && id == RTE_TYPE_ARRAY && !IsPrimitive(subtypes[0]->id)) ok = false;
  }
  va_end(args);
  rte_runtime_type_t* type = static_cast<rte_runtime_type_t*>(rte_malloc(sizeof(rte_runtime_type_t)));
  if (type == nullptr) ok = false;
  if (!ok) {
    // Some entries may be null here, which rte_runtime_type_destroy accepts.
    for (uint64_t i = 0; subtypes != nullptr && i < count; ++i) rte_runtime_type_destroy(subtypes[i]);
    rte_free(subtypes);
    rte_free(type);
    return nullptr;
  }
  type->id = id;
  type->count = count;
  type->fixed_length = fixed_length;
  type->subtypes = subtypes;
  return type;
}

// Frees the whole descriptor tree, children before the table that holds them. A descriptor
// therefore has one owner; sharing a subtype between two parents would free it twice.
void rte_runtime_type_destroy(rte_runtime_type_t* type) {
  if (type == nullptr) return;
  for (uint64_t i = 0; i < type->count; ++i) rte_runtime_type_destroy(type->subtypes[i]);
  rte_free(type->subtypes);
  rte_free(type);
}

// Makes a deep copy that shares nothing with the source, so either can be destroyed first. Returns
// null if any level fails, after freeing what was built.
rte_runtime_type_t* rte_runtime_type_clone(const rte_runtime_type_t* type) {
  if (type == nullptr) return nullptr;
  rte_runtime_type_t* copy = static_cast<rte_runtime_type_t*>(rte_malloc(sizeof(rte_runtime_type_t)));
  if (copy == nullptr) return nullptr;
  *copy = *type;
  // The struct copy above also copied the source's table pointer; it is cleared so the clone never
  // refers to the source's children.
  copy->subtypes = nullptr;
  if (type->subtypes != nullptr) {
    copy->subtypes = static_cast<rte_runtime_type_t**>(calloc(type->count == 0 ? 1 : type->count, sizeof(void*)));
    if (copy->subtypes == nullptr) {
      rte_free(copy);
      return nullptr;
    }
    for (uint64_t i = 0; i < type->count; ++i) {
      copy->subtypes[i] = rte_runtime_type_clone(type->subtypes[i]);
      if (copy->subtypes[i] == nullptr) {
        // Cuts the count to the children cloned so far: if child 2 of 3 fails (i = 1), destroy
        // visits just the first.
        copy->count = i;
        rte_runtime_type_destroy(copy);
        return nullptr;
      }
    }
  }
  return copy;
}

size_t rte_runtime_type_get_primitive_size(uint32_t id) {
  // Indexed directly by id, so raising RTE_TYPE_MAX_PRIMITIVE needs a matching entry. Other ids
  // give 0, which sends the primitive read and write functions to their default branch.
  static const size_t kSizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 8, 4, 8, 1};
  return id <= RTE_TYPE_MAX_PRIMITIVE ? kSizes[id] : 0;
}

// Size of the container's own head, without its elements. Records give 0, as their size depends on
// the structure around them.
size_t rte_runtime_type_get_generic_size(uint32_t id) {
  switch (id) {
    case RTE_TYPE_LIST: return sizeof(rte_list_t);
    case RTE_TYPE_MAP: return sizeof(rte_rbtree_t);
    case RTE_TYPE_BUFFER: return sizeof(rte_buf_t);
    case RTE_TYPE_ARRAY: return sizeof(rte_array_t);
    case RTE_TYPE_TUPLE: return sizeof(rte_tuple_t);
    case RTE_TYPE_STRING: return sizeof(rte_string_t);
    default: return 0;
  }
}

// Widens without sign extension: a 2-byte pattern FF FF comes back as 65535. The wider cases use
// memcpy, so p need not be aligned. A null p or a non-primitive id gives 0.
uint64_t rte_runtime_type_primitive_read(uint32_t id, const void* p) {
  if (p == nullptr) return 0;
  switch (rte_runtime_type_get_primitive_size(id)) {
    case 1: return *static_cast<const uint8_t*>(p);
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    case 8: { uint64_t v; memcpy(&v, p, 8); return v; }
    default: return 0;
  }
}

void rte_runtime_type_primitive_write(uint32_t id, uint64_t value, void* p) {
  if (p == nullptr) return;
  // Reduced to 0 or 1 before narrowing; otherwise 256 would be cut to the byte 0 and turn from
  // true into false.
  if (id == 11) value = value != 0;
  switch (rte_runtime_type_get_primitive_size(id)) {
    case 1: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(value); break;
    case 2: { uint16_t v = static_cast<uint16_t>(value); memcpy(p, &v, 2); break; }
    case 4: { uint32_t v = static_cast<uint32_t>(value); memcpy(p, &v, 4); break; }
    case 8: memcpy(p, &value, 8); break;
    default: break;
  }
}

// Binds a structure the caller already owns, such as one on the stack. Descriptors bound here are
// destroyed by rte_unpacked_data_deinit, so each field needs its own descriptor object.
int rte_unpacked_data_init(rte_unpacked_data_t* record, size_t n, ...) {
  if (record == nullptr) return -1;
  va_list args;
  va_start(args, n);
  int rc = BindRecord(record, n, args);
  va_end(args);
  return rc;
}

rte_unpacked_data_t* rte_unpacked_data_create(size_t structure_size, size_t n, ...) {
  // The record head sits at the start of the structure, so a smaller size could not hold it.
  if (structure_size < sizeof(rte_unpacked_data_t)) return nullptr;
  // Zeroed memory gives members that aren't bound as fields a defined value too.
  rte_unpacked_data_t* record = static_cast<rte_unpacked_data_t*>(calloc(1, structure_size));
  if (record == nullptr) return nullptr;
  va_list args;
  va_start(args, n);
  int rc = BindRecord(record, n, args);
  va_end(args);
  if (rc != 0) {
    rte_free(record);
    return nullptr;
  }
  return record;
}

// Releases field contents, descriptors and the field table, but not the structure itself. Clearing
// fields afterwards makes a second call do nothing. A nested record's contents aren't released
// here; it needs its own deinit.
void rte_unpacked_data_deinit(rte_unpacked_data_t* record) {
  if (record == nullptr || record->fields == nullptr) return;
  for (size_t i = 0; i < record->count; ++i) {
    rte_unpacked_field_t& field = record->fields[i];
    if (field.type != nullptr && !IsPrimitive(field.type->id) && field.type->id != RTE_TYPE_RECORD) {
      // The descriptor tells which container to release, so this has to come before the descriptor
      // is destroyed.
      rte_packer_generic_deinit(field.type, field.storage);
    }
    rte_runtime_type_destroy(field.type);
  }
  rte_free(record->fields);
  record->fields = nullptr;
  record->count = 0;
}

// For records from rte_unpacked_data_create; one bound with rte_unpacked_data_init belongs to its
// caller and takes just the deinit.
void rte_unpacked_data_destroy(rte_unpacked_data_t* record) {
  rte_unpacked_data_deinit(record);
  rte_free(record);
}

int rte_packer_pack(const rte_unpacked_data_t* record, rte_packed_data_t* buffer, int order) {
  return rte_packer_pack_with_finalize(record, buffer, order, 1);
}

// A finalize of 0 leaves the prefix unwritten so more data can follow; the caller then has to
// finalize before sending. A record with no fields is refused. Example: one 2-byte field holding
// 7, length type 3, order 0, empty buffer: the frame is 00 04 00 07.
int rte_packer_pack_with_finalize(const rte_unpacked_data_t* record, rte_packed_data_t* buffer, int order,
                                  int finalize) {
  if (record == nullptr || record->count == 0 || buffer == nullptr || buffer->bytes == nullptr) return -1;
  if (PushRecord(record, buffer, order) != 0) return -1;
  return finalize ? rte_packed_data_finalize(buffer, order) : 0;
}

// Reads from the current offset, so unpacking the same buffer twice needs a rewind between. The
// prefix isn't compared with the length here, which is the job of rte_packed_data_check, and bytes
// left after the last field are not an error.
int rte_packer_unpack(rte_packed_data_t* buffer, rte_unpacked_data_t* record, int order) {
  if (buffer == nullptr || buffer->bytes == nullptr || record == nullptr || record->count == 0) return -1;
  return PopRecord(buffer, record, order);
}

int rte_packer_push_length(rte_packed_data_t* buffer, uint64_t length, int order) {
  if (buffer == nullptr || !HasLengthFields(buffer->length_type)) return -1;
  size_t size = rte_runtime_type_get_primitive_size(buffer->length_type);
  // Refuses a length the field can't hold: with 2 bytes, 65535 >> 16 is 0 and passes, while 65536
  // >> 16 is 1 and fails. The size test comes first because shifting a 64-bit value by 64 is
  // undefined.
  if (size < 8 && length >> (8 * size) != 0) return -1;
  return PushValue(buffer, length, size, order);
}

// Returns the count as written, without comparing it to the bytes left. Buffers and strings do
// that with HasRoom; lists and maps fail when an element can't be popped.
int rte_packer_pop_length(rte_packed_data_t* buffer, uint64_t* length, int order) {
  if (buffer == nullptr || length == nullptr || !HasLengthFields(buffer->length_type)) return -1;
  return PopValue(buffer, rte_runtime_type_get_primitive_size(buffer->length_type), order, length);
}

// Appends one value in the layout its descriptor gives. Apart from records and tuples, containers
// put a length field first. A failure part way leaves the bytes already pushed, so the buffer
// shouldn't be sent after -1.
int rte_packer_push_field(const void* storage, const rte_runtime_type_t* type, rte_packed_data_t* buffer, int order) {
  if (storage == nullptr || type == nullptr || buffer == nullptr) return -1;
  uint32_t id = type->id;
  if (IsPrimitive(id)) {
    uint64_t value = rte_runtime_type_primitive_read(id, storage);
    if (id == 11) value = value != 0;
    return PushValue(buffer, value, rte_runtime_type_get_primitive_size(id), order);
  }
  switch (id) {
    case RTE_TYPE_RECORD:
      return PushRecord(static_cast<const rte_unpacked_data_t*>(storage), buffer, order);
    case RTE_TYPE_LIST: {
      const rte_list_t* list = static_cast<const rte_list_t*>(storage);
      // The count goes out before the elements, so list->size must match the number of nodes
      // reached from front.
      if (rte_packer_push_length(buffer, list->size, order) != 0) return -1;
      for (rte_listnode_t* node = list->front; node != nullptr; node = node->next) {
        // Nodes must be pointer nodes whose payload is laid out as the element type says; a null
        // payload fails the pack.
        void* element = rte_ptr_listnode_get(node);
        if (element == nullptr || rte_packer_push_field(element, type->subtypes[0], buffer, order) != 0) return -1;
      }
      return 0;
    }
    case RTE_TYPE_MAP: {
      const rte_rbtree_t* tree = static_cast<const rte_rbtree_t*>(storage);
      if (rte_packer_push_length(buffer, tree->size, order) != 0) return -1;
      // Entries go out in tree order, each key directly followed by its value, which is the order
      // the reader pops them.
      for (rte_rbnode_t* node = rte_rbtree_first(tree); node != nullptr; node = rte_rbtree_next(node)) {
        if (PushWord(node->key, type->subtypes[0], buffer, order) != 0) return -1;
        if (PushWord(node->value, type->subtypes[1], buffer, order) != 0) return -1;
      }
      return 0;
    }
    case RTE_TYPE_BUFFER: {
      const rte_buf_t* buf = static_cast<const rte_buf_t*>(storage);
      if (rte_packer_push_length(buffer, buf->size, order) != 0) return -1;
      return PushBytes(buffer, buf->data, buf->size);
    }
    case RTE_TYPE_ARRAY: {
      const rte_array_t* array = static_cast<const rte_array_t*>(storage);
      // The array may hold more elements than the type's fixed length, but not fewer.
      if (array->count < type->fixed_length) return -1;
      // The reader insists on the fixed length, so only that many elements go out.
      if (rte_packer_push_length(buffer, type->fixed_length, order) != 0) return -1;
      for (uint32_t i = 0; i < type->fixed_length; ++i) {
        if (rte_packer_push_field(array->elements + i * array->element_size, type->subtypes[0], buffer, order) != 0) {
          return -1;
        }
      }
      return 0;
    }
    case RTE_TYPE_TUPLE: {
      const rte_tuple_t* tuple = static_cast<const rte_tuple_t*>(storage);
      // No count is written for a tuple; both sides take it from the type, so a mismatch can't be
      // expressed on the wire.
      if (tuple->count != type->count) return -1;
      for (size_t i = 0; i < tuple->count; ++i) {
        if (PushWord(tuple->slots[i].value, type->subtypes[i], buffer, order) != 0) return -1;
      }
      return 0;
    }
    case RTE_TYPE_STRING: {
      const rte_string_t* s = static_cast<const rte_string_t*>(storage);
      // With s->length 3, text "abc", length type 3 and order 0, the bytes are 00 03 61 62 63.
      if (rte_packer_push_length(buffer, s->length, order) != 0) return -1;
      return PushBytes(buffer, s->text, s->length);
    }
    default:
      return -1;
  }
}

// Reads one value into storage that must already be initialised for its type, since containers are
// cleared or compared before being filled. On failure the storage may have been emptied or partly
// overwritten, and the buffer offset is not put back.
int rte_packer_pop_field(rte_packed_data_t* buffer, const rte_runtime_type_t* type, void* storage, int order) {
  if (storage == nullptr || type == nullptr || buffer == nullptr) return -1;
  uint32_t id = type->id;
  if (IsPrimitive(id)) {
    uint64_t value = 0;
    if (PopValue(buffer, rte_runtime_type_get_primitive_size(id), order, &value) != 0) return -1;
    rte_runtime_type_primitive_write(id, value, storage);
    return 0;
  }
  uint64_t length = 0;
  switch (id) {
    case RTE_TYPE_RECORD:
      return PopRecord(buffer, static_cast<rte_unpacked_data_t*>(storage), order);
    case RTE_TYPE_LIST: {
      rte_list_t* list = static_cast<rte_list_t*>(storage);
      // The length is popped before the clear, so a missing length field leaves the old elements
      // in place.
      if (rte_packer_pop_length(buffer, &length, order) != 0) return -1;
      rte_list_clear(list);
      for (uint64_t i = 0; i < length; ++i) {
        void* element = rte_packer_create_from_type(type->subtypes[0]);
        if (element == nullptr || rte_packer_pop_field(buffer, type->subtypes[0], element, order) != 0) {
          // The element isn't in the list yet, so it is freed separately. It may be null if
          // creation failed, which the free function accepts.
          rte_packer_free_with_type(element);
          rte_list_clear(list);
          return -1;
        }
        // From here the list owns the element. The free function finds the type in front of the
        // storage, so no type needs to be kept beside the node.
        rte_list_push_ptr_back(list, element, rte_packer_free_with_type);
      }
      return 0;
    }
    case RTE_TYPE_MAP: {
      rte_rbtree_t* tree = static_cast<rte_rbtree_t*>(storage);
      if (rte_packer_pop_length(buffer, &length, order) != 0) return -1;
      rte_rbtree_clear(tree);
      for (uint64_t i = 0; i < length; ++i) {
        uintptr_t key = 0;
        uintptr_t value = 0;
        rte_rbop_destroy_t key_destroy = nullptr;
        rte_rbop_destroy_t value_destroy = nullptr;
        if (PopWord(buffer, type->subtypes[0], order, &key, &key_destroy) != 0) {
          rte_rbtree_clear(tree);
          return -1;
        }
        if (PopWord(buffer, type->subtypes[1], order, &value, &value_destroy) != 0) {
          // The key is still held only by this loop, so clearing the tree would not release it.
          FreeWord(key, key_destroy);
          rte_rbtree_clear(tree);
          return -1;
        }
        // A result of 0 hands key and value to the tree along with their destroy callbacks;
        // otherwise both still belong to this loop.
        if (rte_rbtree_ptr_insert(tree, key, value, nullptr, key_destroy, value_destroy) != 0) {
          // A repeated key keeps the first entry.
          FreeWord(key, key_destroy);
          FreeWord(value, value_destroy);
        }
      }
      return 0;
    }
    case RTE_TYPE_BUFFER: {
      rte_buf_t* buf = static_cast<rte_buf_t*>(storage);
      if (rte_packer_pop_length(buffer, &length, order) != 0) return -1;
      if (length == 0) return 0;
      // Checked before the old contents are released, so a length beyond the remaining bytes
      // leaves the buffer value as it was.
      if (!HasRoom(buffer, length)) return -1;
      rte_buf_deinit(buf);
      if (rte_buf_init_with_buffer(buf, buffer->bytes + buffer->offset, length, 1) != 0) return -1;
      buffer->offset += length;
      return 0;
    }
    case RTE_TYPE_ARRAY: {
      rte_array_t* array = static_cast<rte_array_t*>(storage);
      if (rte_packer_pop_length(buffer, &length, order) != 0) return -1;
      // The count on the wire must equal the fixed length exactly, and the array must have room
      // for it, since elements are written straight into its existing memory.
      if (length != type->fixed_length || array->count < length) return -1;
      for (uint64_t i = 0; i < length; ++i) {
        if (rte_packer_pop_field(buffer, type->subtypes[0], array->elements + i * array->element_size, order) != 0) {
          return -1;
        }
      }
      return 0;
    }
    case RTE_TYPE_TUPLE: {
      rte_tuple_t* tuple = static_cast<rte_tuple_t*>(storage);
      // The slots are indexed up to the type's count below, so a tuple of another size is rebuilt
      // first.
      if (tuple->count != type->count) {
        rte_tuple_deinit(tuple);
        if (rte_tuple_init(tuple, type->count) != 0) return -1;
      }
      for (size_t i = 0; i < tuple->count; ++i) {
        uintptr_t word = 0;
        rte_rbop_destroy_t destroy = nullptr;
        if (PopWord(buffer, type->subtypes[i], order, &word, &destroy) != 0) {
          rte_tuple_deinit(tuple);
          return -1;
        }
        if (tuple->slots[i].destroy != nullptr) tuple->slots[i].destroy(reinterpret_cast<void*>(tuple->slots[i].value));
        // Tuple callbacks take a void pointer while PopWord's take a word, so a non-null callback
        // is swapped for the equivalent free function. Primitive slots get none.
        rte_tuple_set(tuple, static_cast<int64_t>(i), word, destroy != nullptr ? rte_packer_free_with_type : nullptr);
      }
      return 0;
    }
    case RTE_TYPE_STRING: {
      rte_string_t* s = static_cast<rte_string_t*>(storage);
      if (rte_packer_pop_length(buffer, &length, order) != 0) return -1;
      rte_string_clear(s);
      if (length == 0) return 0;
      // The length is checked against the bytes left before any text is read; by then the old text
      // has already been cleared.
      if (!HasRoom(buffer, length)) return -1;
      rte_string_concat(s, "%.*s", static_cast<int>(length), reinterpret_cast<const char*>(buffer->bytes + buffer->offset));
      buffer->offset += length;
      return 0;
    }
    default:
      return -1;
  }
}

// Allocates a block of head plus value and returns the address of the value, 16 bytes in. Release
// it with rte_packer_free_with_type, since the returned pointer isn't the start of the allocation.
// Records are refused because their size and field offsets aren't in the descriptor.
void* rte_packer_create_from_type(const rte_runtime_type_t* type) {
  if (type == nullptr || type->id >= RTE_TYPE_RECORD) return nullptr;
  // A primitive gets 8 bytes whatever its width, enough for the widest one.
  size_t size = IsPrimitive(type->id) ? 8 : rte_runtime_type_get_generic_size(type->id);
  uint8_t* block = static_cast<uint8_t*>(calloc(1, kStorageHead + size));
  if (block == nullptr) return nullptr;
  // The block keeps its own copy of the type, so it can outlive the descriptor the caller passed
  // in.
  rte_runtime_type_t* clone = rte_runtime_type_clone(type);
  if (clone == nullptr) {
    rte_free(block);
    return nullptr;
  }
  memcpy(block, &clone, sizeof(clone));
  void* storage = block + kStorageHead;
  if (!IsPrimitive(type->id)) rte_packer_generic_init(clone, storage);
  return storage;
}

// Accepts null or a pointer from rte_packer_create_from_type; for any other pointer the 16 bytes
// in front would not hold a descriptor.
void rte_packer_free_with_type(void* storage) {
  if (storage == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(storage) - kStorageHead;
  rte_runtime_type_t* type;
  memcpy(&type, block, sizeof(type));
  // Contents go first, since releasing them needs both the descriptor and the block. Nested
  // elements are freed through their own callbacks.
  if (!IsPrimitive(type->id)) rte_packer_generic_deinit(type, storage);
  rte_runtime_type_destroy(type);
  rte_free(block);
}

// Sets up an empty container in raw storage. Needs the full descriptor and not just the id,
// because arrays and tuples take their sizes from it. Primitives and records return -1.
int rte_packer_generic_init(const rte_runtime_type_t* type, void* storage) {
  if (type == nullptr || storage == nullptr) return -1;
  switch (type->id) {
    case RTE_TYPE_LIST: rte_list_init(static_cast<rte_list_t*>(storage)); return 0;
    case RTE_TYPE_MAP: rte_rbtree_init(static_cast<rte_rbtree_t*>(storage), nullptr, nullptr); return 0;
    case RTE_TYPE_BUFFER: return rte_buf_init(static_cast<rte_buf_t*>(storage), 0);
    case RTE_TYPE_ARRAY:
      return rte_array_init(static_cast<rte_array_t*>(storage), rte_runtime_type_get_primitive_size(type->subtypes[0]->id),
                            type->fixed_length);
    case RTE_TYPE_TUPLE: return rte_tuple_init(static_cast<rte_tuple_t*>(storage), type->count);
    case RTE_TYPE_STRING: rte_string_init(static_cast<rte_string_t*>(storage)); return 0;
    default: return -1;
  }
}

// Counterpart of rte_packer_generic_init; it releases what the container holds but not the
// storage, which belongs to a record or a block.
void rte_packer_generic_deinit(const rte_runtime_type_t* type, void* storage) {
  if (type == nullptr || storage == nullptr) return;
  switch (type->id) {
    case RTE_TYPE_LIST: rte_list_clear(static_cast<rte_list_t*>(storage)); break;
    case RTE_TYPE_MAP: rte_rbtree_clear(static_cast<rte_rbtree_t*>(storage)); break;
    case RTE_TYPE_BUFFER: rte_buf_deinit(static_cast<rte_buf_t*>(storage)); break;
    case RTE_TYPE_ARRAY: rte_array_deinit(static_cast<rte_array_t*>(storage)); break;
    case RTE_TYPE_TUPLE: rte_tuple_deinit(static_cast<rte_tuple_t*>(storage)); break;
    case RTE_TYPE_STRING: rte_string_deinit(static_cast<rte_string_t*>(storage)); break;
    default: break;
  }
}

// Copies received bytes into a buffer of its own, with reading set to start after the prefix. Null
// bytes are accepted only with length 0.
rte_packed_data_t* rte_packed_data_create(const void* bytes, size_t length, uint32_t length_type) {
  size_t prefix = PrefixSize(length_type);
  if (bytes == nullptr && length > 0) return nullptr;
  rte_packed_data_t* buffer = static_cast<rte_packed_data_t*>(rte_malloc(sizeof(rte_packed_data_t)));
  if (buffer == nullptr) return nullptr;
  // At least the prefix fits, so rte_packed_data_finalize can write it even for shorter input.
  buffer->capacity = length < prefix ? prefix : length;
  buffer->bytes = static_cast<uint8_t*>(calloc(1, buffer->capacity));
  if (buffer->bytes == nullptr) {
    rte_free(buffer);
    return nullptr;
  }
  if (length > 0) memcpy(buffer->bytes, bytes, length);
  buffer->length = length;
  buffer->offset = prefix;
  buffer->length_type = length_type;
  return buffer;
}

// Wraps memory the caller owns without copying it, so that memory must outlive the wrapper.
// Release it with rte_packed_data_destroy_shadow, which leaves the bytes alone;
// rte_packed_data_destroy would free them as well.
rte_packed_data_t* rte_packed_data_create_shadow(void* bytes, size_t capacity, size_t length, uint32_t length_type) {
  rte_packed_data_t* buffer = static_cast<rte_packed_data_t*>(rte_malloc(sizeof(rte_packed_data_t)));
  if (buffer == nullptr) return nullptr;
  buffer->capacity = capacity;
  buffer->length = length;
  buffer->offset = PrefixSize(length_type);
  buffer->bytes = static_cast<uint8_t*>(bytes);
  buffer->length_type = length_type;
  return buffer;
}

void rte_packed_data_destroy_shadow(rte_packed_data_t* buffer) { rte_free(buffer); }

rte_packed_data_t* rte_packed_data_create_empty(uint32_t length_type) {
  rte_packed_data_t* buffer = static_cast<rte_packed_data_t*>(rte_malloc(sizeof(rte_packed_data_t)));
  if (buffer == nullptr) return nullptr;
  buffer->bytes = static_cast<uint8_t*>(calloc(1, 64));
  if (buffer->bytes == nullptr) {
    rte_free(buffer);
    return nullptr;
  }
  buffer->capacity = 64;
  // Length starts past the prefix, which reserves those bytes: the first value lands after them
  // and finalize fills them in later.
  buffer->length = buffer->offset = PrefixSize(length_type);
  buffer->length_type = length_type;
  return buffer;
}

// Adds raw bytes and rewrites the prefix at once, so no separate finalize is needed. Reversal
// happens only when reorder is set and order is 0: the input 07 00 is then stored as 00 07. It
// reverses the whole run, so such a call should pass a single value.
int rte_packed_data_append(rte_packed_data_t* buffer, const void* bytes, size_t count, int reorder, int order) {
  if (buffer == nullptr || (bytes == nullptr && count > 0)) return -1;
  if (!Reserve(buffer, count)) return -1;
  // Taken after Reserve, because growing may have moved the bytes.
  uint8_t* out = buffer->bytes + buffer->length;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) out[i] = reorder && order == 0 ? in[count - 1 - i] : in[i];
  buffer->length += count;
  return rte_packed_data_finalize(buffer, order);
}

// Writes the total length, prefix included, over the first bytes. It can be repeated, and must be
// after later pushes, since those don't touch the prefix.
int rte_packed_data_finalize(rte_packed_data_t* buffer, int order) {
  if (buffer == nullptr) return -1;
  size_t prefix = PrefixSize(buffer->length_type);
  if (buffer->capacity < prefix) return -1;
  EncodeValue(buffer->length, prefix, order, buffer->bytes);
  return 0;
}

// Returns 0 when the prefix matches the buffer's length exactly, so a truncated frame or one with
// extra bytes gives -1. The order must be the one used for packing.
int rte_packed_data_check(const rte_packed_data_t* buffer, int order) {
  if (buffer == nullptr) return -1;
  size_t prefix = PrefixSize(buffer->length_type);
  if (buffer->length < prefix) return -1;
  return DecodeValue(buffer->bytes, prefix, order) == buffer->length ? 0 : -1;
}

// The pointer starts at the prefix and belongs to the buffer; a later push may move the bytes and
// leave it dangling.
const uint8_t* rte_packed_data_get_data(const rte_packed_data_t* buffer) {
  return buffer == nullptr ? nullptr : buffer->bytes;
}
uint64_t rte_packed_data_get_length(const rte_packed_data_t* buffer) { return buffer == nullptr ? 0 : buffer->length; }
uint64_t rte_packed_data_get_offset(const rte_packed_data_t* buffer) { return buffer == nullptr ? 0 : buffer->offset; }

// Prepares the buffer for packing a new frame while keeping its memory. Old bytes aren't cleared,
// so the prefix is stale until the next finalize.
void rte_packed_data_reset(rte_packed_data_t* buffer) {
  if (buffer != nullptr) buffer->length = buffer->offset = PrefixSize(buffer->length_type);
}

// Moves just the read position back to the first value, so the same frame can be unpacked again.
void rte_packed_data_rewind(rte_packed_data_t* buffer) {
  if (buffer != nullptr) buffer->offset = PrefixSize(buffer->length_type);
}

void rte_packed_data_destroy(rte_packed_data_t* buffer) {
  if (buffer == nullptr) return;
  rte_free(buffer->bytes);
  rte_free(buffer);
}

rte_stream_unpacker_t* rte_stream_unpacker_create(int order, uint32_t length_type) {
  rte_stream_unpacker_t* unpacker = static_cast<rte_stream_unpacker_t*>(rte_malloc(sizeof(rte_stream_unpacker_t)));
  if (unpacker == nullptr) return nullptr;
  unpacker->buffer = static_cast<uint8_t*>(rte_malloc(64));
  if (unpacker->buffer == nullptr) {
    rte_free(unpacker);
    return nullptr;
  }
  unpacker->state = 0;
  unpacker->capacity = 64;
  unpacker->held = 0;
  // No frame length is known yet, so the first goal is just the prefix.
  unpacker->needed = PrefixSize(length_type);
  unpacker->order = order;
  unpacker->length_type = length_type;
  return unpacker;
}

void rte_stream_unpacker_destroy(rte_stream_unpacker_t* unpacker) {
  if (unpacker == nullptr) return;
  rte_free(unpacker->buffer);
  rte_free(unpacker);
}

// Reads the next frame's prefix when enough bytes are held; -1 (and the held bytes dropped) for an impossible one.
static int ParsePrefix(rte_stream_unpacker_t* unpacker) {
  size_t prefix = PrefixSize(unpacker->length_type);
  // In state 1 the prefix has been read already, and later appends must not parse it again.
  // Returning 0 here means no error, not that a frame is ready.
  if (unpacker->state != 0 || unpacker->held < prefix) return 0;
  size_t needed = static_cast<size_t>(DecodeValue(unpacker->buffer, prefix, unpacker->order));
  // The length counts the prefix itself, so with a 2-byte prefix a value of 0 or 1 can't describe
  // a frame.
  if (needed < prefix) {
    unpacker->held = 0;
    unpacker->needed = prefix;
    return -1;
  }
  unpacker->needed = needed;
  unpacker->state = 1;
  return 0;
}

// Accepts any split of the stream: part of a prefix, or several frames at once. A return of 0 says
// the bytes were taken; rte_stream_unpacker_can_finalize tells whether a frame is complete.
int rte_stream_unpacker_append(rte_stream_unpacker_t* unpacker, const void* bytes, size_t count) {
  if (unpacker == nullptr || (bytes == nullptr && count > 0)) return -1;
  if (unpacker->capacity - unpacker->held < count) {
    size_t capacity = 2 * unpacker->capacity;
    // Doubling may not be enough: with capacity 64, held 60 and count 10 it becomes 128, but with
    // count 200 it has to be 260.
    if (capacity < unpacker->held + count) capacity = unpacker->held + count;
    uint8_t* grown = static_cast<uint8_t*>(rte_realloc(unpacker->buffer, capacity));
    if (grown == nullptr) return -1;
    unpacker->buffer = grown;
    unpacker->capacity = capacity;
  }
  if (count > 0) memcpy(unpacker->buffer + unpacker->held, bytes, count);
  unpacker->held += count;
  return ParsePrefix(unpacker);
}

// True once the prefix has been read and the whole frame is held; bytes of following frames may be
// held as well.
int rte_stream_unpacker_can_finalize(const rte_stream_unpacker_t* unpacker) {
  return unpacker != nullptr && unpacker->state == 1 && unpacker->held >= unpacker->needed;
}

// Unpacks the first held frame into record, then shifts the remaining bytes to the front. Several
// frames may be waiting, so callers can repeat this while rte_stream_unpacker_can_finalize is
// true.
int rte_stream_unpacker_finalize(rte_stream_unpacker_t* unpacker, rte_unpacked_data_t* record) {
  if (!rte_stream_unpacker_can_finalize(unpacker)) return -1;
  // A stack view over the held bytes, without a copy. Its length is the frame's and not the held
  // count, so unpacking can't run on into the next frame.
  rte_packed_data_t frame;
  frame.capacity = unpacker->needed;
  frame.length = unpacker->needed;
  frame.offset = PrefixSize(unpacker->length_type);
  frame.bytes = unpacker->buffer;
  frame.length_type = unpacker->length_type;
  if (rte_packer_unpack(&frame, record, unpacker->order) != 0) return -1;
  // The leftover bytes can overlap their destination, which memmove allows and memcpy doesn't.
  memmove(unpacker->buffer, unpacker->buffer + unpacker->needed, unpacker->held - unpacker->needed);
  unpacker->held -= unpacker->needed;
  unpacker->state = 0;
  unpacker->needed = PrefixSize(unpacker->length_type);
  // The next prefix may already be held, and without this call it would wait for another append.
  // With two 4-byte frames held, 4 bytes remain, needed becomes 4 and the second frame is ready at
  // once.
  ParsePrefix(unpacker);
  return 0;
}

}  // extern "C"
