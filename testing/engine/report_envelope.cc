/*
 * Decodes a report in two stages: an outer message gives an id and inner bytes, and the id picks
 * the descriptor that unpacks those bytes. The inner fields are then read generically through
 * protobuf-c's descriptor tables and stored as text under their names. A failure at any stage
 * returns what was decoded so far, with ok and inner_ok telling how far it got.
 */
#include "testing/engine/report_envelope.h"

#include <protobuf-c/protobuf-c.h>

#include "engine/facilities/argus/message.pb-c.h"
#include "engine/facilities/argus/zeb_report_items.pb-c.h"

namespace kelto {
namespace testing {
namespace {

// Ids 9391 and 9392 share one message type. An id not listed gives null, and the envelope then
// keeps its id and raw bytes but gets no type or fields.
const ProtobufCMessageDescriptor* DescriptorFor(int32_t id) {
  switch (id) {
    case 796: return &io__kelto__pb__zeb__initialize__descriptor;
    case 9379: return &io__kelto__pb__zeb__network_information__descriptor;
    case 9380: return &io__kelto__pb__zeb__renew_token__descriptor;
    case 9381: return &io__kelto__pb__zeb__renew_token_res__descriptor;
    case 9382: return &io__kelto__pb__zeb__privilege_will_expire__descriptor;
    case 9383: return &io__kelto__pb__zeb__ap_event__descriptor;
    case 9384: return &io__kelto__pb__zeb__client_link_created__descriptor;
    case 9385: return &io__kelto__pb__zeb__client_link_changed__descriptor;
    case 9386: return &io__kelto__pb__zeb__connect_client__descriptor;
    case 9387: return &io__kelto__pb__zeb__connect_server__descriptor;
    case 9388: return &io__kelto__pb__zeb__server_link_changed__descriptor;
    case 797: return &io__kelto__pb__zeb__connection_update__descriptor;
    case 9389: return &io__kelto__pb__zeb__connection_closed__descriptor;
    case 9391:
    case 9392: return &io__kelto__pb__zeb__first_packet_sent__descriptor;
    case 9393: return &io__kelto__pb__zeb__quit__descriptor;
    case 345: return &io__kelto__pb__zeb__crash_event__descriptor;
    default: return nullptr;
  }
}

// The value points at the field's slot in the unpacked struct, so a string slot holds a pointer
// that must be followed once more. False and null become "", which drops them when the field is
// singular.
std::string Text(const ProtobufCFieldDescriptor& field, const void* value) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32: return std::to_string(*static_cast<const int32_t*>(value));
    case PROTOBUF_C_TYPE_INT64: return std::to_string(*static_cast<const int64_t*>(value));
    case PROTOBUF_C_TYPE_BOOL: return *static_cast<const protobuf_c_boolean*>(value) ? "true" : "";
    case PROTOBUF_C_TYPE_STRING: {
      const char* text = *static_cast<char* const*>(value);
      return text == nullptr ? "" : text;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto* bytes = static_cast<const ProtobufCBinaryData*>(value);
      return bytes->len == 0 ? "" : std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    default: return "?";
  }
}

// The distance between elements of a repeated field, which must match the types Text reads. Types
// that Text shows as "?" fall to the default too, but their address is never read.
size_t SizeOf(const ProtobufCFieldDescriptor& field) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT64: return sizeof(int64_t);
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING: return sizeof(char*);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    default: return sizeof(int32_t);
  }
}

}  // namespace

// Gives just the first value of a repeated field, and "" both for a missing name and for an empty
// value.
std::string ReportEnvelope::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() || it->second.empty() ? "" : it->second.front();
}

ReportEnvelope DecodeReportEnvelope(const std::string& payload) {
  ReportEnvelope envelope;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  Io__Kelto__Pb__Message__Message* outer = io__kelto__pb__message__message__unpack(nullptr, payload.size(), bytes);
  if (outer == nullptr) return envelope;
  envelope.ok = true;
  envelope.id = outer->id;
  // Copied because the outer message is freed before the inner one is unpacked from these bytes.
  if (outer->msg.len > 0) envelope.msg.assign(reinterpret_cast<const char*>(outer->msg.data), outer->msg.len);
  io__kelto__pb__message__message__free_unpacked(outer, nullptr);

  const ProtobufCMessageDescriptor* descriptor = DescriptorFor(envelope.id);
  if (descriptor == nullptr) return envelope;
  envelope.type = descriptor->short_name;
  ProtobufCMessage* inner = protobuf_c_message_unpack(descriptor, nullptr, envelope.msg.size(),
                                                      reinterpret_cast<const uint8_t*>(envelope.msg.data()));
  if (inner == nullptr) return envelope;
  envelope.inner_ok = true;
  const char* base = reinterpret_cast<const char*>(inner);
  for (unsigned i = 0; i < descriptor->n_fields; ++i) {
    const ProtobufCFieldDescriptor& field = descriptor->fields[i];
    if (field.label == PROTOBUF_C_LABEL_REPEATED) {
      // A repeated field keeps its element count at quantifier_offset and a pointer to its array
      // at offset. For int64 items, element 2 is read 16 bytes into the array.
      size_t count = *reinterpret_cast<const size_t*>(base + field.quantifier_offset);
      const char* items = *reinterpret_cast<char* const*>(base + field.offset);
      for (size_t n = 0; n < count; ++n) envelope.fields[field.name].push_back(Text(field, items + n * SizeOf(field)));
      continue;
    }
    std::string text = Text(field, base + field.offset);
    // A singular field at its default is left out, so it looks the same as one never sent: 0 adds
    // nothing, while 7 adds "7". Repeated fields skip this check, so 0 and 7 there keep both
    // entries and their positions.
    if (!text.empty() && text != "0") envelope.fields[field.name].push_back(text);
  }
  // Text returned copies, so nothing in the envelope points into the message freed here.
  protobuf_c_message_free_unpacked(inner, nullptr);
  return envelope;
}

}  // namespace testing
}  // namespace kelto
