#pragma once

#include <stddef.h>
#include <stdint.h>

// Typed records: a runtime type per field, packed behind a 2- or 4-byte length prefix, and a stream unpacker.
extern "C" {

enum {
  RTE_TYPE_MAX_PRIMITIVE = 11,
  RTE_TYPE_LIST = 12,
  RTE_TYPE_MAP = 13,
  RTE_TYPE_BUFFER = 14,
  RTE_TYPE_ARRAY = 15,
  RTE_TYPE_TUPLE = 16,
  RTE_TYPE_STRING = 17,
  RTE_TYPE_RECORD = 18,
};

typedef struct rte_runtime_type_t {
  uint32_t id;
  uint64_t count;
  uint32_t fixed_length;
  struct rte_runtime_type_t** subtypes;
} rte_runtime_type_t;

typedef struct rte_unpacked_field_t {
  rte_runtime_type_t* type;
  void* storage;
} rte_unpacked_field_t;

// The header at the start of a caller's record structure.
typedef struct rte_unpacked_data_t {
  rte_unpacked_field_t* fields;
  size_t count;
} rte_unpacked_data_t;

typedef struct rte_packed_data_t {
  uint64_t capacity;
  uint64_t length;  // prefix included
  uint64_t offset;
  uint8_t* bytes;
  uint32_t length_type;
} rte_packed_data_t;

typedef struct rte_stream_unpacker_t rte_stream_unpacker_t;

// Sub-type arguments: list (element type), map (key, value), array (int count, element type), tuple (int n, n types).
rte_runtime_type_t* rte_runtime_type_create(uint32_t id, ...);
void rte_runtime_type_destroy(rte_runtime_type_t* type);
rte_runtime_type_t* rte_runtime_type_clone(const rte_runtime_type_t* type);
size_t rte_runtime_type_get_primitive_size(uint32_t id);
size_t rte_runtime_type_get_generic_size(uint32_t id);
uint64_t rte_runtime_type_primitive_read(uint32_t id, const void* p);
void rte_runtime_type_primitive_write(uint32_t id, uint64_t value, void* p);

// n pairs of (rte_runtime_type_t*, size_t byte offset inside the record structure); the record owns the types.
int rte_unpacked_data_init(rte_unpacked_data_t* record, size_t n, ...);
rte_unpacked_data_t* rte_unpacked_data_create(size_t structure_size, size_t n, ...);
void rte_unpacked_data_deinit(rte_unpacked_data_t* record);
void rte_unpacked_data_destroy(rte_unpacked_data_t* record);

int rte_packer_pack(const rte_unpacked_data_t* record, rte_packed_data_t* buffer, int order);
int rte_packer_pack_with_finalize(const rte_unpacked_data_t* record, rte_packed_data_t* buffer, int order,
                                  int finalize);
int rte_packer_unpack(rte_packed_data_t* buffer, rte_unpacked_data_t* record, int order);
int rte_packer_push_field(const void* storage, const rte_runtime_type_t* type, rte_packed_data_t* buffer, int order);
int rte_packer_pop_field(rte_packed_data_t* buffer, const rte_runtime_type_t* type, void* storage, int order);
int rte_packer_push_length(rte_packed_data_t* buffer, uint64_t length, int order);
int rte_packer_pop_length(rte_packed_data_t* buffer, uint64_t* length, int order);
void* rte_packer_create_from_type(const rte_runtime_type_t* type);
void rte_packer_free_with_type(void* storage);
int rte_packer_generic_init(const rte_runtime_type_t* type, void* storage);
void rte_packer_generic_deinit(const rte_runtime_type_t* type, void* storage);

rte_packed_data_t* rte_packed_data_create(const void* bytes, size_t length, uint32_t length_type);
rte_packed_data_t* rte_packed_data_create_shadow(void* bytes, size_t capacity, size_t length, uint32_t length_type);
void rte_packed_data_destroy_shadow(rte_packed_data_t* buffer);
rte_packed_data_t* rte_packed_data_create_empty(uint32_t length_type);
int rte_packed_data_append(rte_packed_data_t* buffer, const void* bytes, size_t count, int reorder, int order);
int rte_packed_data_finalize(rte_packed_data_t* buffer, int order);
int rte_packed_data_check(const rte_packed_data_t* buffer, int order);
const uint8_t* rte_packed_data_get_data(const rte_packed_data_t* buffer);
uint64_t rte_packed_data_get_length(const rte_packed_data_t* buffer);
uint64_t rte_packed_data_get_offset(const rte_packed_data_t* buffer);
void rte_packed_data_reset(rte_packed_data_t* buffer);
void rte_packed_data_rewind(rte_packed_data_t* buffer);
void rte_packed_data_destroy(rte_packed_data_t* buffer);

rte_stream_unpacker_t* rte_stream_unpacker_create(int order, uint32_t length_type);
void rte_stream_unpacker_destroy(rte_stream_unpacker_t* unpacker);
// -1 when a frame's prefix is smaller than the prefix itself; the held bytes are dropped then.
int rte_stream_unpacker_append(rte_stream_unpacker_t* unpacker, const void* bytes, size_t count);
int rte_stream_unpacker_can_finalize(const rte_stream_unpacker_t* unpacker);
int rte_stream_unpacker_finalize(rte_stream_unpacker_t* unpacker, rte_unpacked_data_t* record);

}  // extern "C"
