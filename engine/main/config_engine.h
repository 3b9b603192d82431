#pragma once

// The engine's registry of named parameters. JSON members are routed to the parameter registered under their name;
// members for parameters not registered yet can be kept until one registers. The engine stores no values itself
// and has no lock: it is used on its worker.

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/utils/storage/json_wrapper.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace config {

// The value carrier of the public interface: a type tag and a value.
struct AnyValue {
  enum Type : int { kInt = 0, kUInt = 1, kBool = 2, kDouble = 3, kString = 4, kJson = 5 };
  Type type = kInt;
  union {
    int32_t i;
    uint32_t u;
    bool b;
    double d;
    const char* s;
    cJSON* j;
  } value = {0};
};

class IObserver {
 public:
  virtual ~IObserver() = default;
  virtual bool onSetValue(const AnyValue& value) = 0;
  virtual bool onGetValue(AnyValue& value) = 0;
};

class IFilter {
 public:
  virtual ~IFilter() = default;
  virtual bool onSetValue(const AnyValue& value) = 0;
  virtual bool onGetValue(AnyValue& value) = 0;
};

// An optional sink for the outcome of each applied member.
class INotification {
 public:
  virtual ~INotification() = default;
  virtual void setApiCallNotificationSuppression(bool suppress) = 0;
  virtual bool apiCallNotificationSuppression() const = 0;
  virtual void onParameterResult(int result, const char* name, const char* text) = 0;
};

// Sets the sink's suppression for a scope and puts the earlier one back.
class AutoApiCallNotificationSuppression {
 public:
  AutoApiCallNotificationSuppression(INotification* sink, bool suppress) : sink_(sink) {
    if (sink_ == nullptr) return;
    saved_ = sink_->apiCallNotificationSuppression();
    sink_->setApiCallNotificationSuppression(suppress);
  }
  ~AutoApiCallNotificationSuppression() {
    if (sink_ != nullptr) sink_->setApiCallNotificationSuppression(saved_);
  }

 private:
  INotification* sink_;
  bool saved_ = false;
};

// Result codes of the engine and its parameters.
constexpr int kApplied = 0;
constexpr int kEmptyDocument = -1;
constexpr int kInvalidArgument = -2;
constexpr int kNotHandled = -4;
constexpr int kKeptPending = -20;

// The base of every parameter: what outside callers use, then what the engine calls.
class ParameterBase {
 public:
  // Destroys the parameter, which unregisters it.
  virtual void release() { delete this; }
  virtual bool getValue(AnyValue& value) = 0;
  virtual bool setValue(const AnyValue& value, bool flag) = 0;
  virtual bool getOriginalValue(AnyValue&) { return false; }
  virtual bool setOriginalValue(const AnyValue&) { return false; }
  virtual bool connectExternalObserver(IObserver*, bool) { return false; }
  virtual bool disconnectExternalObserver() { return false; }
  virtual bool connectExternalFilter(IFilter*, bool) { return false; }
  virtual bool disconnectExternalFilter() { return false; }
  virtual ~ParameterBase() = default;
  virtual bool setOriginalValue(const cJSON*) { return false; }
  // 0 applied, -2 when the node's type does not suit the value.
  virtual int onSetParameter(const char* key, const cJSON* node) = 0;
  virtual int onGetParameter(const char* key, const char* argument, commons::cjson::JsonWrapper& out) = 0;
  virtual void disconnect() {}
};

class IConfigEngine {
 public:
  enum PARAMETER_TYPE : int {
    kPlain = 0,
    kWithExternalFilter = 1,
    kWithExternalObserver = 2,
    kTriggerWithExternalObserver = 3,
    kWithOriginalValue = 4
  };
  // A new parameter registered under the key (which must outlive it); null for a null or taken key, a value type
  // above 5 or a kind above 4.
  virtual ParameterBase* createParameter(const char* key, AnyValue::Type type, PARAMETER_TYPE kind) = 0;
  virtual ParameterBase* getParameter(const char* key) = 0;
  // -2 for null, unparsable or non-object text; else the result of the last member.
  virtual int setParameters(const char* json) = 0;
  virtual ~IConfigEngine() = default;
};

class ConfigEngine : public IConfigEngine {
 public:
  struct ConfigEngineCallbacks {
    std::function<int(const commons::cjson::JsonWrapper&)> set;
    std::function<int(const commons::cjson::JsonWrapper&, commons::cjson::JsonWrapper&)> get;
    // May put another node in the member's place; the parameter then receives that one.
    std::function<void(const std::string&, cJSON*&)> member_hook;
  };

  ConfigEngine();
  ~ConfigEngine() override;

  ParameterBase* createParameter(const char* key, AnyValue::Type type, PARAMETER_TYPE kind) override;
  ParameterBase* getParameter(const char* key) override;
  int setParameters(const char* json) override;

  // False for an empty key, a null parameter or a taken key; else registers it and offers it its pending member.
  bool registerHandler(const std::string& key, ParameterBase* parameter);
  bool unregisterHandler(const std::string& key);
  int onSetParameters(INotification* sink, const commons::cjson::JsonWrapper& document, bool keep_unknown, bool quiet,
                      bool record_original);
  // Fills out with the values of the keys named by the request's string children; always 0.
  int onGetParameters(const commons::cjson::JsonWrapper& request, commons::cjson::JsonWrapper& out);
  // Keeps a copy of the node for a later registration, only when the name contains a ".".
  void setParameters(const std::string& name, const cJSON* node);
  // Moves every set and get onto the worker with a synchronous call.
  void setWorker(std::shared_ptr<base::BaseWorker> worker, INotification* sink, bool quiet);

  const ConfigEngineCallbacks& callbacks() const { return callbacks_; }
  const commons::cjson::JsonWrapper& pending() const { return pending_; }

 private:
  void queryParameters(const std::string& key, ParameterBase* parameter);

  std::unordered_map<std::string, ParameterBase*> handlers_;
  commons::cjson::JsonWrapper pending_;
  ConfigEngineCallbacks callbacks_;
};

// A fresh, empty engine owned by the caller.
IConfigEngine* createConfigEngine();

// The document as compact JSON with the values of address members masked, for log lines.
std::string MaskedDocumentText(const commons::cjson::JsonWrapper& document);

}  // namespace config
}  // namespace kelto
