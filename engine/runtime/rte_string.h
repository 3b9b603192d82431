/*
 * Declares string, text and UUID operations whose structs are open to the caller. A string or UUID
 * can therefore live on the stack or inside another object and be passed to the init-style
 * functions, while the create and clone functions return a pointer instead. C linkage rules out
 * overloads, so variants of one operation differ by name, as with the _c_str and _case_insensitive
 * forms.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/rte_values.h"

// Growable strings with 256 inline bytes, C-string helpers, text encoders, random values and version-4 UUIDs.
extern "C" {

// Room for a C string of at most 255 characters plus its terminating zero. The value is part of
// the layout of rte_string_t, so all code that embeds or allocates that struct must be built with
// the same one.
#define RTE_STRING_INLINE_SIZE 256

// The stamp has to stay the first member, because rte_signature_get_const reads an object's first
// eight bytes. With 8-byte pointers the struct takes 8 + 8 + 256 + 8 + 8 = 288 bytes. A plain
// struct assignment copies the text pointer as it stands, leaving two strings that refer to the
// same characters.
typedef struct rte_string_t {
  uint64_t stamp;
  char* text;
  char inline_storage[RTE_STRING_INLINE_SIZE];
  uint64_t capacity;
  uint64_t length;
} rte_string_t;

// A byte array has no padding and no byte order, so the struct is exactly 16 bytes and can be
// copied or compared whole.
typedef struct rte_uuid4_t {
  uint8_t bytes[16];
} rte_uuid4_t;

void rte_string_init(rte_string_t* s);
rte_string_t* rte_string_create(void);
void rte_string_deinit(rte_string_t* s);
void rte_string_destroy(rte_string_t* s);
void rte_string_init_with_value(rte_string_t* s, const char* format, ...);
rte_string_t* rte_string_create_with_value(const char* format, ...);
void rte_string_set(rte_string_t* s, const char* format, ...);
// Treat the va_list as used up after the call; the caller that ran va_start still owes the va_end.
void rte_string_vset(rte_string_t* s, const char* format, va_list args);
void rte_string_concat(rte_string_t* s, const char* format, ...);
void rte_string_prepend(rte_string_t* s, const char* format, ...);
void rte_string_vprepend(rte_string_t* s, const char* format, va_list args);
void rte_string_copy(rte_string_t* destination, const rte_string_t* source);
void rte_string_copy_c_str(rte_string_t* destination, const char* text, size_t length);
rte_string_t* rte_string_clone(const rte_string_t* s);
void rte_string_clear(rte_string_t* s);
void rte_string_reserve(rte_string_t* s, size_t extra);
int rte_string_is_empty(const rte_string_t* s);
size_t rte_string_len(const rte_string_t* s);
const char* rte_string_get_raw_str(const rte_string_t* s);
void rte_string_to_lower(rte_string_t* s);
void rte_string_to_upper(rte_string_t* s);
int rte_string_starts_with(const rte_string_t* s, const char* prefix);
int rte_string_is_equal(const rte_string_t* a, const rte_string_t* b);
int rte_string_is_equal_c_str(const rte_string_t* a, const char* b);
int rte_string_is_equal_c_str_case_insensitive(const rte_string_t* a, const char* b);
int rte_string_contains(const rte_string_t* s, const char* needle);
// The buffer descriptor goes by value: its bytes are not duplicated, and the caller's own struct
// keeps its ownership mark.
void rte_string_hex_from_buf(rte_string_t* s, rte_buf_t buffer);

int rte_c_string_is_empty(const char* text);
int64_t rte_c_string_index_of(const char* text, const char* needle);
int rte_c_string_is_equal(const char* a, const char* b);
int rte_c_string_is_equal_with_size(const char* a, const char* b, size_t n);
int rte_c_string_is_equal_case_insensitive(const char* a, const char* b);
int rte_c_string_is_equal_with_size_case_insensitive(const char* a, const char* b, size_t n);
int rte_c_string_contains(const char* text, const char* needle);
int rte_c_string_starts_with(const char* text, const char* prefix);
int rte_c_string_is_equal_or_smaller(const char* a, const char* b);
// A forward declaration is enough for the pointer parameter below and spares users of strings the
// list header.
struct rte_list_t;
void rte_c_string_split(const char* text, const char* delimiters, struct rte_list_t* list);
void rte_c_string_uri_encode(const char* bytes, size_t length, rte_string_t* out);
void rte_c_string_uri_decode(const char* bytes, size_t length, rte_string_t* out);
void rte_c_string_escaped(const char* text, rte_string_t* out);

int rte_random_int(int min, int max);
int rte_random_string(char* buffer, size_t size);
int rte_random_hex_string(char* buffer, size_t size);
int rte_random_base64_string(char* buffer, size_t size);

void rte_uuid4_gen(rte_uuid4_t* uuid, uint64_t* state);
int rte_uuid4_gen_string(rte_string_t* out);
int rte_uuid4_to_string(const rte_uuid4_t* uuid, rte_string_t* out);
int rte_uuid4_from_string(rte_uuid4_t* uuid, const rte_string_t* text);
int rte_uuid4_is_equal(const rte_uuid4_t* a, const rte_uuid4_t* b);
void rte_uuid4_copy(rte_uuid4_t* destination, const rte_uuid4_t* source);
int rte_uuid4_is_empty(const rte_uuid4_t* uuid);
void rte_uuid4_init_to_zeros(rte_uuid4_t* uuid);

}  // extern "C"
