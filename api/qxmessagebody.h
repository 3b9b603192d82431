#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace quorvix {
class QXMessageBody;
class QXCmdMessageBody;
}  // namespace quorvix

namespace qxsdk {

// A message body as the application sees it, over the core's body.
class QXMessageBody {
 public:
  // The API's body types; the core numbers its command body 6.
  static constexpr int64_t kCommandType = 7;

  virtual ~QXMessageBody() = default;
  virtual int64_t type() const { return 0; }
  virtual std::shared_ptr<quorvix::QXMessageBody> getCoreBody() const { return nullptr; }
};

// A command body: an action and string parameters, read and written through the core body.
class QXCmdMessageBody : public QXMessageBody {
 public:
  // None gives the empty action.
  explicit QXCmdMessageBody(const std::optional<std::string>& action);
  // A null pointer leaves the wrapper without core body.
  explicit QXCmdMessageBody(std::shared_ptr<quorvix::QXCmdMessageBody> core);

  int64_t type() const override { return kCommandType; }
  std::shared_ptr<quorvix::QXMessageBody> getCoreBody() const override;
  std::shared_ptr<quorvix::QXCmdMessageBody> coreBody() const { return core_; }
  void setCoreBody(std::shared_ptr<quorvix::QXCmdMessageBody> core) { core_ = std::move(core); }

  std::string action() const;
  void setAction(const std::optional<std::string>& action);
  // None when there are no pairs; otherwise one single-entry dictionary per pair, in order.
  std::optional<plat::Value::Array> params() const;
  // Keeps, of each dictionary, its entries whose value is a text; everything else is skipped.
  void setParams(const std::optional<plat::Value::Array>& params);
  // False, and no change, without a core body.
  bool isDeliverOnlineOnly() const;
  void setIsDeliverOnlineOnly(bool only);

 private:
  std::shared_ptr<quorvix::QXCmdMessageBody> core_;
};

class QXMessageUtil {
 public:
  // A command body when "messageBodyType" reads as 7 (its action from "action"); null otherwise.
  static std::shared_ptr<QXMessageBody> bodyWithDictionary(const plat::Value& dictionary);
};

}  // namespace qxsdk
