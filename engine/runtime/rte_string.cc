/*
 * Keeps a growable, zero-terminated text that starts in storage inside the struct and moves to the
 * heap when it outgrows it, and builds C-string, URI, escaping, random and UUID helpers around it.
 * Formatted writes meet in rte_string_vset and raw bytes in AppendBytes; both write at the current
 * length and make room through rte_string_reserve. The encoders append to their target without
 * clearing it, so a caller who wants a fresh result clears it first. A string must be initialised
 * before other calls, because comparing text with the inline buffer is how the code knows whether
 * there is a heap block to free.
 */
#include "engine/runtime/rte_string.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "engine/runtime/rte_list.h"
#include "engine/runtime/rte_platform.h"

namespace {

// Upper case is used for URI escapes and random hex text, lower case for buffer dumps and UUIDs.
const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// Returns -1 for a character that is no hex digit, so callers test the sign before combining two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reserves one byte more than n for the terminator. The bytes must not lie inside the string's own
// text, because growing may move that block before the copy reads it.
void AppendBytes(rte_string_t* s, const char* bytes, size_t n) {
  rte_string_reserve(s, n + 1);
  memcpy(s->text + s->length, bytes, n);
  s->length += n;
  s->text[s->length] = '\0';
}

void AppendChar(rte_string_t* s, char c) { AppendBytes(s, &c, 1); }

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 0x7F can be.
bool IsUnreserved(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

extern "C" {

// Frees nothing, so it must not be used on a string that owns a heap block. The text pointer
// refers to the struct itself, so a bytewise copy of the struct would point into the original; use
// rte_string_copy instead.
void rte_string_init(rte_string_t* s) {
  if (s == nullptr) return;
  rte_signature_set(s, RTE_STAMP_STRING);
  s->text = s->inline_storage;
  s->inline_storage[0] = '\0';
  s->capacity = RTE_STRING_INLINE_SIZE;
  s->length = 0;
}

rte_string_t* rte_string_create(void) {
  rte_string_t* s = static_cast<rte_string_t*>(rte_malloc(sizeof(rte_string_t)));
  rte_string_init(s);
  return s;
}

// Returning to the inline buffer after the free leaves an empty, usable string and makes a second
// call harmless.
void rte_string_deinit(rte_string_t* s) {
  if (s == nullptr) return;
  if (s->text != s->inline_storage) rte_free(s->text);
  s->text = s->inline_storage;
  s->inline_storage[0] = '\0';
  s->capacity = RTE_STRING_INLINE_SIZE;
  s->length = 0;
}

void rte_string_destroy(rte_string_t* s) {
  rte_string_deinit(s);
  rte_free(s);
}

void rte_string_init_with_value(rte_string_t* s, const char* format, ...) {
  rte_string_init(s);
  va_list args;
  va_start(args, format);
  rte_string_vset(s, format, args);
  va_end(args);
}

rte_string_t* rte_string_create_with_value(const char* format, ...) {
  rte_string_t* s = rte_string_create();
  va_list args;
  va_start(args, format);
  rte_string_vset(s, format, args);
  va_end(args);
  return s;
}

// The old text is cleared before formatting, so an argument that points into it would be read as
// empty.
void rte_string_set(rte_string_t* s, const char* format, ...) {
  rte_string_clear(s);
  va_list args;
  va_start(args, format);
  rte_string_vset(s, format, args);
  va_end(args);
}

// Appends in spite of its name; replacing the text is what rte_string_set adds by clearing first.
// It formats straight into the free space, and if that is too small it grows the buffer and
// formats once more.
void rte_string_vset(rte_string_t* s, const char* format, va_list args) {
  if (s == nullptr || format == nullptr) return;
  va_list again;
  // The first vsnprintf uses up args, so the second attempt needs its own copy.
  va_copy(again, args);
  size_t free_space = s->capacity - s->length;
  int n = vsnprintf(s->text + s->length, free_space, format, args);
  // The comparison is strict because n leaves out the terminator: 10 free bytes hold 9 characters,
  // so n = 10 has to take the growing path.
  if (n >= 0 && free_space > static_cast<size_t>(n)) {
    s->length += static_cast<size_t>(n);
  } else {
    // The cut-off attempt overwrote the old terminator. Restoring it drops the partial output, and
    // growing then copies a valid string.
    s->text[s->length] = '\0';
    rte_string_reserve(s, n < 0 ? s->capacity * 2 : static_cast<size_t>(n) + 1);
    n = vsnprintf(s->text + s->length, s->capacity - s->length, format, again);
    if (n > 0) s->length += static_cast<size_t>(n);
  }
  va_end(again);
}

void rte_string_concat(rte_string_t* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  rte_string_vset(s, format, args);
  va_end(args);
}

void rte_string_prepend(rte_string_t* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  rte_string_vprepend(s, format, args);
  va_end(args);
}

// Formats into a separate string and appends the old text to it, so the arguments may point into
// s, which is released only afterwards.
void rte_string_vprepend(rte_string_t* s, const char* format, va_list args) {
  if (s == nullptr || format == nullptr) return;
  rte_string_t joined;
  rte_string_init(&joined);
  rte_string_vset(&joined, format, args);
  AppendBytes(&joined, s->text, s->length);
  rte_string_deinit(s);
  // An inline result lives in this stack frame and has to be copied. A heap block changes owner
  // instead, which is why joined is not deinitialised.
  if (joined.text == joined.inline_storage) {
    memcpy(s->inline_storage, joined.inline_storage, joined.length + 1);
  } else {
    s->text = joined.text;
    s->capacity = joined.capacity;
  }
  s->length = joined.length;
}

void rte_string_copy(rte_string_t* destination, const rte_string_t* source) {
  rte_string_init(destination);
  if (source != nullptr) AppendBytes(destination, source->text, source->length);
}

// A length of 0 means the whole text, and a larger one is cut to what is there: "hello" with 3
// gives "hel", with 0 or 9 "hello". The destination is initialised here, so it must not own a heap
// block.
void rte_string_copy_c_str(rte_string_t* destination, const char* text, size_t length) {
  rte_string_init(destination);
  if (text == nullptr) return;
  size_t n = strlen(text);
  if (length != 0 && length < n) n = length;
  AppendBytes(destination, text, n);
}

rte_string_t* rte_string_clone(const rte_string_t* s) {
  if (s == nullptr) return nullptr;
  rte_string_t* copy = static_cast<rte_string_t*>(rte_malloc(sizeof(rte_string_t)));
  rte_string_copy(copy, s);
  return copy;
}

// Keeps the buffer and its capacity for reuse.
void rte_string_clear(rte_string_t* s) {
  if (s == nullptr) return;
  s->length = 0;
  s->text[0] = '\0';
}

// The extra bytes count from the current length and must include the terminator. Growth adds them
// to the whole capacity: with capacity 100 and length 95, an extra of 10 finds 5 free and grows to
// 110.
void rte_string_reserve(rte_string_t* s, size_t extra) {
  if (s == nullptr || s->capacity - s->length >= extra) return;
  size_t capacity = s->capacity + extra;
  if (s->text == s->inline_storage) {
    char* heap = static_cast<char*>(rte_malloc(capacity));
    if (heap == nullptr) return;
    // Copies length + 1 bytes to bring the terminator along; the heap branch relies on realloc to
    // keep the content.
    memcpy(heap, s->inline_storage, s->length + 1);
    s->text = heap;
  } else {
    char* heap = static_cast<char*>(rte_realloc(s->text, capacity));
    if (heap == nullptr) return;
    s->text = heap;
  }
  s->capacity = capacity;
}

int rte_string_is_empty(const rte_string_t* s) { return s == nullptr || s->text[0] == '\0'; }
// Counts up to the first zero byte and does not read the length field, so the two differ for text
// with an embedded zero.
size_t rte_string_len(const rte_string_t* s) { return s == nullptr ? 0 : strlen(s->text); }
const char* rte_string_get_raw_str(const rte_string_t* s) { return s == nullptr ? nullptr : s->text; }

void rte_string_to_lower(rte_string_t* s) {
  if (s == nullptr) return;
  for (char* p = s->text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void rte_string_to_upper(rte_string_t* s) {
  if (s == nullptr) return;
  for (char* p = s->text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// Relies on the first match being at index 0, so an empty prefix matches too.
int rte_string_starts_with(const rte_string_t* s, const char* prefix) {
  return s != nullptr && rte_c_string_index_of(s->text, prefix) == 0;
}

int rte_string_is_equal(const rte_string_t* a, const rte_string_t* b) {
  return a != nullptr && b != nullptr && strcmp(a->text, b->text) == 0;
}

int rte_string_is_equal_c_str(const rte_string_t* a, const char* b) {
  return a != nullptr && rte_c_string_is_equal(a->text, b);
}

int rte_string_is_equal_c_str_case_insensitive(const rte_string_t* a, const char* b) {
  return a != nullptr && rte_c_string_is_equal_case_insensitive(a->text, b);
}

int rte_string_contains(const rte_string_t* s, const char* needle) {
  return s != nullptr && rte_c_string_contains(s->text, needle);
}

void rte_string_hex_from_buf(rte_string_t* s, rte_buf_t buffer) {
  if (s == nullptr) return;
  for (size_t i = 0; i < buffer.size; ++i) {
    char pair[2] = {kLowerHex[buffer.data[i] >> 4], kLowerHex[buffer.data[i] & 0xF]};
    AppendBytes(s, pair, 2);
  }
}

int rte_c_string_is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Gives a byte offset, -1 when nothing matches or a pointer is null, and 0 for an empty needle.
int64_t rte_c_string_index_of(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr) return -1;
  const char* at = strstr(text, needle);
  return at == nullptr ? -1 : at - text;
}

// Null equals nothing here, not even another null; the variants below keep the same rule.
int rte_c_string_is_equal(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

int rte_c_string_is_equal_with_size(const char* a, const char* b, size_t n) {
  return a != nullptr && b != nullptr && strncmp(a, b, n) == 0;
}

int rte_c_string_is_equal_case_insensitive(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

int rte_c_string_is_equal_with_size_case_insensitive(const char* a, const char* b, size_t n) {
  return a != nullptr && b != nullptr && strncasecmp(a, b, n) == 0;
}

int rte_c_string_contains(const char* text, const char* needle) { return rte_c_string_index_of(text, needle) >= 0; }

int rte_c_string_starts_with(const char* text, const char* prefix) {
  return text != nullptr && prefix != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// Orders by length first and by bytes only at equal length, which suits decimal numbers without
// leading zeros: "9" comes before "10", although strcmp says otherwise. Equal texts give 1, a null
// gives 0.
int rte_c_string_is_equal_or_smaller(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  size_t la = strlen(a);
  size_t lb = strlen(b);
  if (la != lb) return la < lb;
  for (size_t i = 0; i < la; ++i) {
    if (a[i] != b[i]) return static_cast<signed char>(a[i]) < static_cast<signed char>(b[i]);
  }
  return 1;
}

// Each character of delimiters separates on its own, and empty pieces are dropped: ",a,;b," split
// at ",;" yields "a" and "b". With no delimiters the whole text is one piece.
void rte_c_string_split(const char* text, const char* delimiters, rte_list_t* list) {
  if (text == nullptr || delimiters == nullptr || list == nullptr) return;
  const char* p = text;
  while (*p) {
    size_t skip = strspn(p, delimiters);
    p += skip;
    size_t n = strcspn(p, delimiters);
    if (n > 0) rte_list_push_str_with_size_back(list, p, n);
    p += n;
  }
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 character such as C3 A9 becomes
// %C3%A9.
void rte_c_string_uri_encode(const char* bytes, size_t length, rte_string_t* out) {
  if (bytes == nullptr || out == nullptr) return;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (IsUnreserved(c)) {
      AppendChar(out, static_cast<char>(c));
    } else {
      char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
      AppendBytes(out, escape, 3);
    }
  }
}

void rte_c_string_uri_decode(const char* bytes, size_t length, rte_string_t* out) {
  if (bytes == nullptr || out == nullptr) return;
  for (size_t i = 0; i < length; ++i) {
    // Both digits must lie within length: "%41" becomes "A", while "%4" or "%zz" is copied as it
    // stands. A plus sign is not turned into a space.
    if (bytes[i] == '%' && i + 2 < length && HexValue(bytes[i + 1]) >= 0 && HexValue(bytes[i + 2]) >= 0) {
      AppendChar(out, static_cast<char>(HexValue(bytes[i + 1]) * 16 + HexValue(bytes[i + 2])));
      i += 2;
    } else {
      AppendChar(out, bytes[i]);
    }
  }
}

void rte_c_string_escaped(const char* text, rte_string_t* out) {
  if (text == nullptr || out == nullptr) return;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\b': AppendBytes(out, "\\b", 2); break;
      case '\t': AppendBytes(out, "\\t", 2); break;
      case '\n': AppendBytes(out, "\\n", 2); break;
      case '\f': AppendBytes(out, "\\f", 2); break;
      case '\r': AppendBytes(out, "\\r", 2); break;
      case '"': AppendBytes(out, "\\\"", 2); break;
      case '\\': AppendBytes(out, "\\\\", 2); break;
      default:
        if (c < 0x20) {
          // Six characters plus the terminator that snprintf writes.
          char escape[7];
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          AppendBytes(out, escape, 6);
        } else {
          AppendChar(out, static_cast<char>(c));
        }
    }
  }
}

// The upper bound is excluded: for -2 and 3 the span is 5, so r = 7 gives 7 % 5 = 2 and the result
// 0. An empty range or a failed random call also returns 0.
int rte_random_int(int min, int max) {
  if (max <= min) return 0;
  uint32_t r = 0;
  if (rte_random(&r, sizeof(r)) != 0) return 0;
  // The 64-bit steps keep a span wider than int from overflowing, as with a negative min and a
  // large max.
  return static_cast<int>(static_cast<int64_t>(min) + r % static_cast<uint32_t>(static_cast<int64_t>(max) - min));
}

int rte_random_string(char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return -1;
  int rc = rte_random(buffer, size - 1);
  if (rc != 0) return rc;
  for (size_t i = 0; i + 1 < size; ++i) {
    // Maps each byte to printable ASCII from 33 to 126, which leaves out the space. A byte of 4
    // gives 37, the percent sign, and is replaced by a question mark.
    char c = static_cast<char>(33 + static_cast<unsigned char>(buffer[i]) % 94);
    buffer[i] = c == '%' ? '?' : c;
  }
  buffer[size - 1] = '\0';
  return 0;
}

// Writes an even number of digits and leaves at least one zero at the end: sizes 5 and 6 both give
// 4 digits, and sizes 1 and 2 give an empty string.
int rte_random_hex_string(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  memset(buffer, 0, size);
  size_t digits = size % 2 == 1 ? size - 1 : size - 2;
  uint8_t bytes[128];
  for (size_t done = 0; done < digits;) {
    // A chunk counts random bytes, each giving two digits. For size 300 there are 298 digits, made
    // from one chunk of 128 bytes and one of 21.
    size_t chunk = (digits - done) / 2 < sizeof(bytes) ? (digits - done) / 2 : sizeof(bytes);
    if (rte_random(bytes, chunk) != 0) return -1;
    for (size_t i = 0; i < chunk; ++i) {
      buffer[done++] = kUpperHex[bytes[i] >> 4];
      buffer[done++] = kUpperHex[bytes[i] & 0xF];
    }
  }
  return 0;
}

int rte_random_base64_string(char*, size_t) { return -1; }

// Advances the state by an odd constant, so it passes through all 2^64 values before repeating,
// and then mixes a copy for the output. The result depends on the state alone, so equal seeds give
// equal UUIDs.
static uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void rte_uuid4_gen(rte_uuid4_t* uuid, uint64_t* state) {
  if (uuid == nullptr || state == nullptr) return;
  uint64_t first = SplitMix64(state);
  uint64_t second = SplitMix64(state);
  memcpy(uuid->bytes, &first, 8);
  memcpy(uuid->bytes + 8, &second, 8);
  // The high half of byte 6 becomes 4, the UUID version, and the top two bits of byte 8 become 10,
  // the variant. That leaves 122 of the 128 bits to the generator.
  uuid->bytes[6] = static_cast<uint8_t>((uuid->bytes[6] & 0x0F) | 0x40);
  uuid->bytes[8] = static_cast<uint8_t>((uuid->bytes[8] & 0x3F) | 0x80);
}

// Seeds a fresh state for each call, so no generator state is shared between callers.
int rte_uuid4_gen_string(rte_string_t* out) {
  if (out == nullptr) return 0;
  uint64_t state = 0;
  rte_uuid4_seed(&state);
  rte_uuid4_t uuid;
  rte_uuid4_gen(&uuid, &state);
  return rte_uuid4_to_string(&uuid, out);
}

int rte_uuid4_to_string(const rte_uuid4_t* uuid, rte_string_t* out) {
  if (uuid == nullptr || out == nullptr) return 0;
  for (int i = 0; i < 16; ++i) {
    char pair[2] = {kLowerHex[uuid->bytes[i] >> 4], kLowerHex[uuid->bytes[i] & 0xF]};
    AppendBytes(out, pair, 2);
    // Dashes after bytes 3, 5, 7 and 9 give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 3 || i == 5 || i == 7 || i == 9) AppendChar(out, '-');
  }
  return 1;
}

// Accepts digits of either case and does not check the version or variant bits. On a bad digit it
// returns 0 with the earlier bytes already written, so the target is usable only after a result of
// 1.
int rte_uuid4_from_string(rte_uuid4_t* uuid, const rte_string_t* text) {
  if (uuid == nullptr || text == nullptr || text->length != 36) return 0;
  const char* p = text->text;
  for (int i = 0; i < 16; ++i) {
    if (*p == '-') ++p;
    int high = HexValue(p[0]);
    int low = HexValue(p[1]);
    if (high < 0 || low < 0) return 0;
    uuid->bytes[i] = static_cast<uint8_t>(high * 16 + low);
    p += 2;
  }
  return 1;
}

int rte_uuid4_is_equal(const rte_uuid4_t* a, const rte_uuid4_t* b) {
  return a != nullptr && b != nullptr && memcmp(a->bytes, b->bytes, 16) == 0;
}

void rte_uuid4_copy(rte_uuid4_t* destination, const rte_uuid4_t* source) {
  if (destination != nullptr && source != nullptr) memcpy(destination->bytes, source->bytes, 16);
}

// A null pointer counts as empty, just like sixteen zero bytes.
int rte_uuid4_is_empty(const rte_uuid4_t* uuid) {
  if (uuid == nullptr) return 1;
  for (uint8_t b : uuid->bytes) {
    if (b != 0) return 0;
  }
  return 1;
}

void rte_uuid4_init_to_zeros(rte_uuid4_t* uuid) {
  if (uuid != nullptr) memset(uuid->bytes, 0, 16);
}

}  // extern "C"
