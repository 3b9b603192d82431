// Builds a sync page of chat metas from arbitrary bytes (envelope meta, addresses, and a body
// that is either raw bytes or a chat body with arbitrary texts, extensions and body meta) and
// translates every meta as the chat manager does on receipt.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/core_fuzz_env.h"
#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/message.h"
#include "protocol/sync.h"
#include "src/only_push/qxchatmanager.h"

namespace {

// At most 256 bytes; it may stop early at a marker in the input, and gives an empty string once
// the input has run out.
std::string text(FuzzedDataProvider& input) { return input.ConsumeRandomLengthString(256); }

// Fills the fields independently of each other, so the result is well-formed protobuf whose parts
// need not agree. On exhausted input the counts come out 0 and the optional fields stay unset.
quorvix::pb::MessageBody body(FuzzedDataProvider& input) {
  quorvix::pb::MessageBody b;
  const int type = input.ConsumeIntegralInRange<int>(0, 8);
  // A drawn number the enum does not define leaves the type unset instead of casting it.
  if (quorvix::pb::MessageBody::Type_IsValid(type)) b.set_type(static_cast<quorvix::pb::MessageBody::Type>(type));
  if (input.ConsumeBool()) b.mutable_from()->set_name(text(input));
  if (input.ConsumeBool()) b.mutable_to()->set_name(text(input));
  const int contents = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < contents; ++i) {
    quorvix::pb::MessageBody::Content* c = b.add_contents();
    const int contentType = input.ConsumeIntegralInRange<int>(0, 8);
    if (quorvix::pb::MessageBody_Content::Type_IsValid(contentType)) {
      c->set_type(static_cast<quorvix::pb::MessageBody_Content::Type>(contentType));
    }
    // Text and action are both set whatever the content type is, so the reader also meets fields
    // that do not belong to the type.
    c->set_text(text(input));
    c->set_action(text(input));
  }
  const int ext = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < ext; ++i) {
    quorvix::pb::KeyValue* kv = b.add_ext();
    kv->set_key(text(input));
    const int valueType = input.ConsumeIntegralInRange<int>(0, 10);
    if (quorvix::pb::KeyValue::ValueType_IsValid(valueType)) {
      kv->set_type(static_cast<quorvix::pb::KeyValue::ValueType>(valueType));
    }
    // Both value fields are filled regardless of the value type, so a type may be paired with a
    // value meant for another.
    kv->set_string_value(text(input));
    kv->set_varint_value(input.ConsumeIntegral<int64_t>());
  }
  if (input.ConsumeBool()) b.set_meta(text(input));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvix::fuzz::CoreFuzzEnv& env = quorvix::fuzz::CoreFuzzEnv::get();
  static auto* chat = new quorvix::QXChatManager(env.config, env.session, env.database);
  FuzzedDataProvider input(data, size);
  quorvix::pb::CommSyncDL page;
  // At least one meta, so even an empty input reaches the translation.
  const int metas = input.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < metas; ++i) {
    quorvix::pb::Meta* m = page.add_metas();
    m->set_id(input.ConsumeIntegral<uint64_t>());
    // Mostly chat metas, the kind the chat manager reads.
    m->set_ns(input.ConsumeBool() ? quorvix::pb::Meta::CHAT
                                  : static_cast<quorvix::pb::Meta::NameSpace>(input.ConsumeIntegralInRange<int>(0, 6)));
    m->mutable_from()->set_name(text(input));
    if (input.ConsumeBool()) m->mutable_from()->set_client_resource(text(input));
    // Half the draws address the meta to "me", the others to an arbitrary name.
    m->mutable_to()->set_name(input.ConsumeBool() ? std::string("me") : text(input));
    m->set_timestamp(input.ConsumeIntegral<uint64_t>());
    if (input.ConsumeBool()) m->set_meta(text(input));
    // Raw bytes exercise the payload parser's failures; a serialized body gets past parsing to the
    // code that reads the fields.
    m->set_payload(input.ConsumeBool() ? text(input) : body(input).SerializeAsString());
  }
  // The page takes a round trip through its wire form here, while the loop below translates the
  // metas of the page as built.
  quorvix::protocol::SyncDL sync(page.SerializeAsString());
  sync.toString();
  for (const quorvix::pb::Meta& m : page.metas()) {
    quorvix::protocol::Message message(m);
    chat->translateMessage(&message);
  }
  return 0;
}
