/*
 * Packs C structs into length-prefixed bytes and unpacks them again, from whole buffers and from a
 * stream. Each record starts with a header and is created from a list of runtime types and field
 * offsets, which the packer follows to reach the fields. Packing and unpacking must use the same
 * byte order and length flags, and the expected bytes for host order assume a little-endian
 * machine. Malformed input must fail without leaving list or map entries behind, and a stream must
 * recover after a bad prefix.
 */
#include "engine/runtime/rte_packer.h"

#include <gtest/gtest.h>

#include <stddef.h>

#include <string>
#include <vector>

#include "engine/runtime/rte_list.h"
#include "engine/runtime/rte_rbtree.h"
#include "engine/runtime/rte_string.h"

namespace {

const uint32_t kLength16 = 3;  // 2-byte lengths and prefix
const int kHostOrder = 1;

std::vector<uint8_t> Bytes(const rte_packed_data_t* buffer) {
  return std::vector<uint8_t>(buffer->bytes, buffer->bytes + buffer->length);
}

// u16 a, u16 b, string c, string d, map u32 -> string e.
struct Record {
  // Stays the first member: the struct is created and passed around through a pointer to this
  // header.
  rte_unpacked_data_t header;
  uint16_t a;
  uint16_t b;
  rte_string_t c;
  rte_string_t d;
  rte_rbtree_t e;
};

Record* NewRecord() {
  // The count 5 must match the number of type and offset pairs that follow, since variadic
  // arguments carry no count. Here 3 is a 16-bit field, 17 a string and 13 a map, which takes its
  // key and value types.
  return reinterpret_cast<Record*>(rte_unpacked_data_create(
      sizeof(Record), 5, rte_runtime_type_create(3), offsetof(Record, a), rte_runtime_type_create(3),
      offsetof(Record, b), rte_runtime_type_create(17), offsetof(Record, c), rte_runtime_type_create(17),
      offsetof(Record, d),
      rte_runtime_type_create(13, rte_runtime_type_create(4), rte_runtime_type_create(17)), offsetof(Record, e)));
}

TEST(RtePackerTest, RecordPacksToItsGoldenBytesAndBack) {
  Record* record = NewRecord();
  record->b = 31;
  rte_packed_data_t* buffer = rte_packed_data_create_empty(kLength16);
  // The prefix counts itself: 2 + 2 for a + 2 for b + three empty 2-byte lengths = 12. Field a was
  // not set, so the bytes also show that a new record starts at zero.
  ASSERT_EQ(0, rte_packer_pack(&record->header, buffer, kHostOrder));
  // prefix 12 | a 0 | b 31 | c "" | d "" | e {} (all little-endian)
  EXPECT_EQ((std::vector<uint8_t>{0x0C, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
            Bytes(buffer));

  rte_string_set(&record->c, "hi");
  rte_string_t* value = rte_string_create_with_value("v");
  // The test does not free the value itself; the function given here does that for the map.
  rte_rbtree_ptr_insert(&record->e, 0, reinterpret_cast<uintptr_t>(value), nullptr, nullptr,
                        [](uintptr_t p) { rte_string_destroy(reinterpret_cast<rte_string_t*>(p)); });
  // Empties the buffer so the second packing starts from its beginning. The new total is 2 + 2 + 2
  // + 4 for "hi" + 2 + 2 for the map count + 4 for the key + 3 for "v" = 21, or 0x15.
  rte_packed_data_reset(buffer);
  ASSERT_EQ(0, rte_packer_pack(&record->header, buffer, 0));
  // big-endian: prefix 21 | 0 | 31 | "hi" | "" | {0: "v"}
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x15, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x02, 'h', 'i', 0x00, 0x00, 0x00, 0x01,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'v'}),
            Bytes(buffer));

  Record* copy = NewRecord();
  // Packing and unpacking share one offset, so it must go back to the start before reading.
  rte_packed_data_rewind(buffer);
  ASSERT_EQ(0, rte_packer_unpack(buffer, &copy->header, 0));
  EXPECT_EQ(31, copy->b);
  EXPECT_STREQ("hi", copy->c.text);
  ASSERT_EQ(1u, rte_rbtree_size(&copy->e));
  EXPECT_STREQ("v", reinterpret_cast<rte_string_t*>(rte_rbtree_first(&copy->e)->value)->text);
  // Nothing is left over: the reader consumed exactly what the packer wrote.
  EXPECT_EQ(buffer->length, buffer->offset);
  rte_packed_data_destroy(buffer);
  rte_unpacked_data_destroy(&record->header);
  rte_unpacked_data_destroy(&copy->header);
}

struct ListRecord {
  rte_unpacked_data_t header;
  rte_list_t items;  // list of u32
  rte_rbtree_t map;  // u8 -> u8
  rte_buf_t blob;
  rte_array_t fixed;  // 2 x u16
};

ListRecord* NewListRecord() {
  return reinterpret_cast<ListRecord*>(rte_unpacked_data_create(
      sizeof(ListRecord), 4, rte_runtime_type_create(12, rte_runtime_type_create(5)), offsetof(ListRecord, items),
      rte_runtime_type_create(13, rte_runtime_type_create(1), rte_runtime_type_create(1)), offsetof(ListRecord, map),
      rte_runtime_type_create(14), offsetof(ListRecord, blob),
      rte_runtime_type_create(15, 2, rte_runtime_type_create(3)), offsetof(ListRecord, fixed)));
}

int UnpackBytes(std::vector<uint8_t> bytes, ListRecord* record) {
  // Fills in the low byte of the prefix on the by-value copy, so the case tables can leave it 0.
  // The input must not be empty and must be shorter than 256 bytes.
  bytes[0] = static_cast<uint8_t>(bytes.size());
  rte_packed_data_t* buffer = rte_packed_data_create(bytes.data(), bytes.size(), kLength16);
  int rc = rte_packer_unpack(buffer, &record->header, kHostOrder);
  rte_packed_data_destroy(buffer);
  return rc;
}

TEST(RtePackerTest, BadInputFailsAndOddShapesBehave) {
  // After the two prefix bytes come the list count, map count, blob length and array count, each
  // in two bytes and followed by its data. In the first case the count says 65535 but only one
  // 4-byte item follows. In the second, key 7 comes with 1 and then 2, and the map keeps 1. In the
  // last, the blob claims 9 bytes where one is left.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
    size_t items;
    size_t map_size;
  } cases[] = {
      {"list count far above the bytes", {0, 0, 0xFF, 0xFF, 1, 0, 0, 0}, -1, 0, 0},
      {"duplicate map key keeps the first", {0, 0, 0, 0, 2, 0, 7, 1, 7, 2, 0, 0, 2, 0, 5, 0, 6, 0}, 0, 0, 1},
      {"array length differs from its fixed length", {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 2, 0, 3, 0}, -1, 0, 0},
      {"buffer longer than the bytes", {0, 0, 0, 0, 0, 0, 9, 0, 1}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    ListRecord* record = NewListRecord();
    EXPECT_EQ(c.rc, UnpackBytes(c.bytes, record)) << c.name;
    EXPECT_EQ(c.items, rte_list_size(&record->items)) << c.name;
    EXPECT_EQ(c.map_size, rte_rbtree_size(&record->map)) << c.name;
    if (c.map_size == 1) {
      EXPECT_EQ(1u, rte_rbtree_first(&record->map)->value) << c.name;
    }
    rte_unpacked_data_destroy(&record->header);
  }
  EXPECT_EQ(nullptr, rte_runtime_type_create(19));
  // A fixed array of strings is refused, while one of 16-bit numbers is accepted in NewListRecord.
  EXPECT_EQ(nullptr, rte_runtime_type_create(15, 2, rte_runtime_type_create(17)));
}

TEST(RtePackerTest, TruncatedPrimitiveFailsAndLeavesTheOffset) {
  struct One {
    rte_unpacked_data_t header;
    uint32_t value;
  };
  One* record = reinterpret_cast<One*>(
      rte_unpacked_data_create(sizeof(One), 1, rte_runtime_type_create(5), offsetof(One, value)));
  // The prefix 5 agrees with the size, but only three bytes remain for a four-byte value.
  const uint8_t bytes[] = {5, 0, 1, 2, 3};
  rte_packed_data_t* buffer = rte_packed_data_create(bytes, sizeof(bytes), kLength16);
  EXPECT_EQ(-1, rte_packer_unpack(buffer, &record->header, kHostOrder));
  // The offset stays just behind the prefix, as the incomplete value consumes nothing.
  EXPECT_EQ(2u, rte_packed_data_get_offset(buffer));
  rte_packed_data_destroy(buffer);
  rte_unpacked_data_destroy(&record->header);
}

struct Pair {
  rte_unpacked_data_t header;
  uint8_t first;
  // The compiler may pad before this member, but the packed frame has no gap: 2 + 1 + 2 = 5 bytes.
  uint16_t second;
};

Pair* NewPair() {
  return reinterpret_cast<Pair*>(rte_unpacked_data_create(sizeof(Pair), 2, rte_runtime_type_create(1),
                                                           offsetof(Pair, first), rte_runtime_type_create(3),
                                                           offsetof(Pair, second)));
}

TEST(RteStreamUnpackerTest, FramesArriveByteByByteAndTwoAtOnce) {
  const std::vector<uint8_t> frame_a = {5, 0, 1, 0x34, 0x12};
  const std::vector<uint8_t> frame_b = {5, 0, 2, 0x78, 0x56};
  rte_stream_unpacker_t* unpacker = rte_stream_unpacker_create(kHostOrder, kLength16);
  Pair* pair = NewPair();
  for (size_t i = 0; i < frame_a.size(); ++i) {
    // Checked before each append, so the frame must stay incomplete through its fourth byte.
    EXPECT_FALSE(rte_stream_unpacker_can_finalize(unpacker)) << i;
    ASSERT_EQ(0, rte_stream_unpacker_append(unpacker, &frame_a[i], 1));
  }
  ASSERT_EQ(0, rte_stream_unpacker_finalize(unpacker, &pair->header));
  EXPECT_EQ(0x1234, pair->second);

  std::vector<uint8_t> both = frame_a;
  both.insert(both.end(), frame_b.begin(), frame_b.end());
  ASSERT_EQ(0, rte_stream_unpacker_append(unpacker, both.data(), both.size()));
  // Takes only the first frame; the bytes of the second stay queued for the next call.
  ASSERT_EQ(0, rte_stream_unpacker_finalize(unpacker, &pair->header));
  EXPECT_EQ(1, pair->first);
  ASSERT_TRUE(rte_stream_unpacker_can_finalize(unpacker));
  ASSERT_EQ(0, rte_stream_unpacker_finalize(unpacker, &pair->header));
  EXPECT_EQ(2, pair->first);
  EXPECT_EQ(0x5678, pair->second);
  // With no complete frame left, finalizing fails.
  EXPECT_EQ(-1, rte_stream_unpacker_finalize(unpacker, &pair->header));

  const uint8_t impossible[] = {1, 0, 9};  // a prefix below its own size
  EXPECT_EQ(-1, rte_stream_unpacker_append(unpacker, impossible, sizeof(impossible)));
  // The rejected bytes must be gone by now, or this frame would be read behind the bad prefix.
  ASSERT_EQ(0, rte_stream_unpacker_append(unpacker, frame_b.data(), frame_b.size()));
  ASSERT_EQ(0, rte_stream_unpacker_finalize(unpacker, &pair->header));
  EXPECT_EQ(2, pair->first);
  rte_unpacked_data_destroy(&pair->header);
  rte_stream_unpacker_destroy(unpacker);
}

}  // namespace
