// Reads arbitrary text as a JSON-string attribute of a message, as the command messages of the
// service carry their notification record, and checks that what the wrapper writes into a
// message's extension it reads back unchanged. Real numbers are left out of that check: the JSON
// reader rounds long decimals, so their text may change by one digit on a second trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/qxchatmessage.h"
#include "api/qxmessagebody.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"

namespace {

bool hasReal(const plat::Value& value) {
  if (value.objCType() == 'f' || value.objCType() == 'd') return true;
  for (const plat::Value& item : value.array()) {
    if (hasReal(item)) return true;
  }
  for (const auto& entry : value.dictionary()) {
    if (hasReal(entry.second)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qxsdk::QXChatMessage message("", "admin", "me", std::make_shared<qxsdk::QXCmdMessageBody>("a"), std::nullopt);
  message.getCoreMessage()->setAttribute("qx_notification", quorvix::QXJsonString(text));
  std::optional<plat::Value> ext = message.ext();
  const plat::Value* record = ext ? ext->find("qx_notification") : nullptr;
  if (!record) return 0;
  // Containers and texts survive a second trip; top-level numbers take the attribute's own type.
  if ((!record->isDictionary() && !record->isArray() && !record->isString()) || hasReal(*record)) return 0;
  plat::Value copy = *ext;
  message.setExt(copy);
  std::optional<plat::Value> again = message.ext();
  if (!again || *again != copy) std::abort();
  return 0;
}
