/*
 * Converts command bodies between the application's optional strings and dictionaries and the core
 * body that holds the data. The wrapper caches nothing: getters reread the core and setters write
 * to it, so wrappers sharing one core see each other's changes. Without a core, getters give empty
 * results and setters do nothing.
 */
#include "api/qxmessagebody.h"

#include "api/qxstringutil.h"
#include "src/message/qxcmdmessagebody.h"

namespace qxsdk {

QXCmdMessageBody::QXCmdMessageBody(const std::optional<std::string>& action)
    : core_(std::make_shared<quorvix::QXCmdMessageBody>(QXStringUtil::toStdString(action))) {}

QXCmdMessageBody::QXCmdMessageBody(std::shared_ptr<quorvix::QXCmdMessageBody> core) : core_(std::move(core)) {}

std::shared_ptr<quorvix::QXMessageBody> QXCmdMessageBody::getCoreBody() const { return core_; }

std::string QXCmdMessageBody::action() const { return core_ ? QXStringUtil::stdToNSString(core_->action()) : ""; }

void QXCmdMessageBody::setAction(const std::optional<std::string>& action) {
  if (core_) core_->setAction(QXStringUtil::toStdString(action));
}

std::optional<plat::Value::Array> QXCmdMessageBody::params() const {
  if (!core_ || core_->params().empty()) return std::nullopt;
  plat::Value::Array out;
  for (const auto& pair : core_->params()) {
    out.push_back(plat::Value(plat::Value::Dictionary{
        {QXStringUtil::stdToNSString(pair.first), plat::Value(QXStringUtil::stdToNSString(pair.second))}}));
  }
  return out;
}

// The list is built first and handed over in one call; none hands over an empty list. A dictionary
// with two texts yields two pairs, which params() would give back as two dictionaries.
void QXCmdMessageBody::setParams(const std::optional<plat::Value::Array>& params) {
  if (!core_) return;
  quorvix::QXCmdMessageBody::Params pairs;
  if (params) {
    for (const plat::Value& item : *params) {
      if (!item.isDictionary()) continue;
      for (const auto& entry : item.dictionary()) {
        if (entry.second.isString()) pairs.emplace_back(entry.first, entry.second.string());
      }
    }
  }
  core_->setParams(pairs);
}

bool QXCmdMessageBody::isDeliverOnlineOnly() const { return core_ && core_->isDeliverOnlineOnly; }

void QXCmdMessageBody::setIsDeliverOnlineOnly(bool only) {
  if (core_) core_->isDeliverOnlineOnly = only;
}

std::shared_ptr<QXMessageBody> QXMessageUtil::bodyWithDictionary(const plat::Value& dictionary) {
  if (!dictionary.isDictionary() || dictionary.dictionary().empty()) return nullptr;
  const plat::Value* type = dictionary.find("messageBodyType");
  if (!type || type->longLongValue() != QXMessageBody::kCommandType) return nullptr;
  const plat::Value* action = dictionary.find("action");
  std::string text;
  // A number is accepted as its text, so 5 becomes "5". A boolean, a missing entry or another kind
  // leaves the action empty, and a body is still returned.
  if (action && (action->isString() || (action->isNumber() && !action->isBoolean()))) text = action->description();
  return std::make_shared<QXCmdMessageBody>(text);
}

}  // namespace qxsdk
