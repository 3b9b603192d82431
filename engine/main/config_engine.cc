/*
 * Routes the members of JSON documents to the parameter handlers registered under their names and
 * collects values back for queries. Members that are kept go into pending_, and a handler
 * registered later under the same key receives its value during registration. setWorker() installs
 * the set and get callbacks that run both paths on a worker. No lock guards handlers_ or pending_,
 * so code that calls the engine directly must not run alongside the worker's tasks.
 */
#include "engine/main/config_engine.h"

#include <cstring>

#include "engine/main/parameter_helper.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace config {
namespace {

using commons::cjson::JsonWrapper;

constexpr int kGetWaitMs = 10000;

// Turns the runtime type into a template argument: with ParameterHelper and kBool it makes a
// ParameterHelper<bool>. A new value type needs a case here and must also pass the range test in
// createParameter().
template <template <typename> class Kind>
ParameterBase* MakeOfType(ConfigEngine& engine, const char* key, AnyValue::Type type) {
  switch (type) {
    case AnyValue::kInt:
      return new Kind<int>(engine, key);
    case AnyValue::kUInt:
      return new Kind<unsigned int>(engine, key);
    case AnyValue::kBool:
      return new Kind<bool>(engine, key);
    case AnyValue::kDouble:
      return new Kind<double>(engine, key);
    case AnyValue::kString:
      return new Kind<std::string>(engine, key);
    case AnyValue::kJson:
      return new Kind<JsonWrapper>(engine, key);
  }
  return nullptr;
}

// Masks each comma-separated address in the string leaves below a node.
void MaskStrings(cJSON* node) {
  // The walk follows next as well as child, so it also masks every sibling after the node it is
  // given.
  for (cJSON* child = node; child != nullptr; child = child->next) {
    if (cJSON_IsString(child) && child->valuestring != nullptr) {
      std::string masked;
      for (const std::string& part : commons::split(child->valuestring, ',')) {
        if (!masked.empty()) masked += ",";
        masked += commons::desensitizeIp(part);
      }
      cJSON_SetValuestring(child, masked.c_str());
    }
    if (child->child != nullptr) MaskStrings(child->child);
  }
}

}  // namespace

// Masking happens on a copy, so the document that goes on to the handlers keeps its real
// addresses. The name test looks at top-level members; below a match, string leaves are masked at
// any depth.
std::string MaskedDocumentText(const JsonWrapper& document) {
  JsonWrapper copy(document);
  if (!copy.isValid()) return "";
  for (cJSON* member = copy.node()->child; member != nullptr; member = member->next) {
    if (member->string != nullptr && std::strstr(member->string, "address") != nullptr) {
      if (cJSON_IsString(member)) {
        cJSON* next = member->next;
        // The member is unlinked from its siblings for the call, or MaskStrings() would run on
        // into the rest of the document. The link must be restored, both for this loop and for the
        // copy to be printed whole.
        member->next = nullptr;
        MaskStrings(member);
        member->next = next;
      } else if (member->child != nullptr) {
        MaskStrings(member->child);
      }
    }
  }
  return copy.toString(false);
}

// pending_ has to be an object from the start, because members are looked up and added by name.
ConfigEngine::ConfigEngine() { pending_.setObjectType(); }

ConfigEngine::~ConfigEngine() = default;

ParameterBase* ConfigEngine::createParameter(const char* key, AnyValue::Type type, PARAMETER_TYPE kind) {
  if (key == nullptr || handlers_.count(key) != 0) return nullptr;
  if (type < AnyValue::kInt || type > AnyValue::kJson) return nullptr;
  switch (kind) {
    case kPlain:
      return MakeOfType<ParameterHelper>(*this, key, type);
    case kWithExternalFilter:
      return MakeOfType<ParameterHelperWithExternalFilter>(*this, key, type);
    case kWithExternalObserver:
      return MakeOfType<ParameterHelperWithExternalObserver>(*this, key, type);
    case kTriggerWithExternalObserver:
      return MakeOfType<TriggerParameterHelperWithExternalObserver>(*this, key, type);
    case kWithOriginalValue:
      return MakeOfType<ParameterHelperWithOriginalValue>(*this, key, type);
  }
  return nullptr;
}

ParameterBase* ConfigEngine::getParameter(const char* key) {
  // A null key takes the same path as an unknown one, before find() could build a string from it.
  auto it = key == nullptr ? handlers_.end() : handlers_.find(key);
  if (it == handlers_.end()) {
    commons::log(commons::kLogWarn, "cannot find parameter, key='%s'", key == nullptr ? "" : key);
    return nullptr;
  }
  return it->second;
}

int ConfigEngine::setParameters(const char* json) {
  if (json == nullptr) return kInvalidArgument;
  JsonWrapper document(json);
  // Runs on the calling thread, without the worker hop of the installed callbacks. There is no
  // sink to report to, and members without a handler are not kept.
  return onSetParameters(nullptr, document, false, true, false);
}

bool ConfigEngine::registerHandler(const std::string& key, ParameterBase* parameter) {
  if (key.empty() || parameter == nullptr || handlers_.count(key) != 0) return false;
  // The handler is entered before the pending value is replayed. Registration succeeds whatever
  // the handler makes of that value.
  handlers_[key] = parameter;
  queryParameters(key, parameter);
  return true;
}

bool ConfigEngine::unregisterHandler(const std::string& key) {
  if (handlers_.empty()) return false;
  // Only the map entry goes; the parameter object itself is not deleted here.
  return handlers_.erase(key) != 0;
}

void ConfigEngine::queryParameters(const std::string& key, ParameterBase* parameter) {
  cJSON* member = cJSON_GetObjectItemCaseSensitive(pending_.node(), key.c_str());
  if (member == nullptr) return;
  // Any result other than kApplied leaves the value pending for the next registration of this key.
  // The removal frees the member, so it must not be used afterwards.
  if (parameter->onSetParameter(key.c_str(), member) == kApplied) {
    cJSON_DeleteItemFromObjectCaseSensitive(pending_.node(), key.c_str());
  }
}

// Returns the result of the last member, not a summary: if the first is applied and the second has
// no handler and is not kept, the call gives kNotHandled. An object without members gives
// kEmptyDocument. Per-member results go to the sink, except for members kept pending.
int ConfigEngine::onSetParameters(INotification* sink, const JsonWrapper& document, bool keep_unknown, bool quiet,
                                  bool record_original) {
  if (!document.isObject()) return kInvalidArgument;
  AutoApiCallNotificationSuppression suppression(sink, quiet);
  if (!quiet) commons::log(commons::kLogInfo, "[rp] %s", MaskedDocumentText(document).c_str());
  int result = kEmptyDocument;
  for (cJSON* member = document.node()->child; member != nullptr; member = member->next) {
    std::string name = member->string == nullptr ? "" : member->string;
    cJSON* node = member;
    if (name.empty()) {
      result = kNotHandled;
    } else {
      if (callbacks_.member_hook) callbacks_.member_hook(name, node);
      auto it = handlers_.find(name);
      result = kNotHandled;
      if (it != handlers_.end()) {
        result = it->second->onSetParameter(name.c_str(), node);
        // The original value is recorded only once the handler has accepted the node.
        if (result == kApplied && record_original) it->second->setOriginalValue(node);
      }
    }
    if (result == kKeptPending || (result == kNotHandled && keep_unknown)) {
      setParameters(name, node);
      result = kKeptPending;
    } else if (sink != nullptr) {
      sink->onParameterResult(result, name.c_str(), nullptr);
    }
  }
  commons::log(commons::kLogInfo, "on set parameters doc='%s', ret=%d", MaskedDocumentText(document).c_str(), result);
  return result;
}

int ConfigEngine::onGetParameters(const JsonWrapper& request, JsonWrapper& out) {
  out.assign(cJSON_CreateObject());
  if (!request.isValid()) return 0;
  for (cJSON* child = request.node()->child; child != nullptr; child = child->next) {
    if (!cJSON_IsString(child) || child->valuestring == nullptr || child->valuestring[0] == '\0') continue;
    std::string text = child->valuestring;
    // Only the first colon splits: "a.b:x:y" asks handler "a.b" with argument "x:y". Without a
    // colon the whole text is the key and the handler gets a null argument.
    size_t colon = text.find(':');
    std::string key = text.substr(0, colon);
    std::string argument = colon == std::string::npos ? "" : text.substr(colon + 1);
    auto it = handlers_.find(key);
    // Unknown keys, and those whose handler gives no valid value, are simply absent from the
    // result; the return value stays 0.
    if (it == handlers_.end()) continue;
    JsonWrapper value;
    if (it->second->onGetParameter(key.c_str(), argument.empty() ? nullptr : argument.c_str(), value) == kApplied &&
        value.isValid()) {
      out.addItemToObject(key.c_str(), value.release());
    }
  }
  return 0;
}

void ConfigEngine::setParameters(const std::string& name, const cJSON* node) {
  if (name.find('.') == std::string::npos || node == nullptr) return;
  // cJSON allows several members of one name and finds the first, so the old value must go before
  // the new one is added. The deep copy is needed because the node belongs to the caller's
  // document.
  cJSON_DeleteItemFromObjectCaseSensitive(pending_.node(), name.c_str());
  pending_.addItemToObject(name.c_str(), cJSON_Duplicate(node, 1));
}

void ConfigEngine::setWorker(std::shared_ptr<base::BaseWorker> worker, INotification* sink, bool quiet) {
  // The captured shared_ptr keeps the worker alive as long as the callbacks exist. The engine and
  // the sink are held as plain pointers and must outlive them.
  callbacks_.set = [this, worker, sink, quiet](const JsonWrapper& document) {
    JsonWrapper copy(document);
    return worker->sync_call(KL_FROM_HERE, [&] { return onSetParameters(sink, copy, false, quiet, false); });
  };
  callbacks_.get = [this, worker](const JsonWrapper& request, JsonWrapper& out) {
    return worker->sync_call(KL_FROM_HERE, [&] { return onGetParameters(request, out); }, kGetWaitMs);
  };
  // This clears any member hook, so a hook has to be set after setWorker().
  callbacks_.member_hook = nullptr;
}

// The caller owns the returned engine.
IConfigEngine* createConfigEngine() { return new ConfigEngine(); }

}  // namespace config
}  // namespace kelto
