/*
 * Values reach a parameter by two routes: typed sets as an AnyValue through setValue, and JSON
 * documents through onSetParameter. Both go through ParameterConvertor, which leaves the stored
 * value alone when a JSON node has the wrong type. ParameterHelperBase holds that value and the
 * engine registration; the derived kinds differ in when an external filter or observer hears of a
 * change and whether it can stop one. Where such an object is connected, document reads prefer
 * what it reports over the stored value. These objects are held as plain pointers, so they must be
 * disconnected before they go away.
 */
#pragma once

// The parameter family that the configuration engine makes for outside callers: one template per kind (plain, with
// external filter, with external observer, trigger with external observer, with original value), each for int,
// unsigned, bool, double, string and JSON values. A parameter registers under its key when constructed and
// unregisters when destroyed. No locking: used on its engine's worker.

#include <cjson/cJSON.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/main/config_engine.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/storage/json_wrapper.h"

namespace kelto {
namespace config {

using commons::cjson::JsonWrapper;

// Conversions of one value type: from an AnyValue (false = refused, value unchanged), from a JSON member (false =
// unsuitable type), to an AnyValue and to JSON.
template <typename T>
struct ParameterConvertor;

// Takes only the int tag or JSON, so an any tagged kUInt or kDouble is refused rather than
// converted.
template <>
struct ParameterConvertor<int> {
  static bool from_any(const AnyValue& any, int& value) {
    if (any.type == AnyValue::kInt) value = any.value.i;
    if (any.type == AnyValue::kJson) from_json(any.value.j, value);
    return any.type == AnyValue::kInt || any.type == AnyValue::kJson;
  }
  // cJSON's integer field is already held to the int range.
  static bool from_json(const cJSON* node, int& value) {
    if (!cJSON_IsNumber(node)) return false;
    // A fraction is cut and a large number saturates: 3.9 gives 3, and 3000000000 gives
    // 2147483647.
    value = node->valueint;
    return true;
  }
  static void to_any(const int& value, AnyValue& any) {
    any.type = AnyValue::kInt;
    any.value.i = value;
  }
  static cJSON* to_json(const int& value) { return cJSON_CreateNumber(value); }
};

template <>
struct ParameterConvertor<unsigned int> {
  static bool from_any(const AnyValue& any, unsigned int& value) {
    if (any.type == AnyValue::kUInt) value = any.value.u;
    // Text is read as an IPv4 address, the counterpart of the string conversion that turns a kUInt
    // into address text. A null string gives 0.
    if (any.type == AnyValue::kString) value = any.value.s == nullptr ? 0 : commons::ipv4_from_string(any.value.s);
    if (any.type == AnyValue::kJson) from_json(any.value.j, value);
    return any.type == AnyValue::kUInt || any.type == AnyValue::kString || any.type == AnyValue::kJson;
  }
  // Truncated toward zero to a signed 64-bit integer, held to its range first, then the low 32 bits.
  static bool from_json(const cJSON* node, unsigned int& value) {
    if (!cJSON_IsNumber(node)) return false;
    double number = node->valuedouble;
    int64_t whole = 0;
    // The range is tested before the cast because casting a double outside the int64_t range is
    // undefined. The constant rounds to 2^63 as a double, so >= also catches the first value that
    // no longer fits.
    if (number >= 9223372036854775807.0) {
      whole = std::numeric_limits<int64_t>::max();
    } else if (number <= -9223372036854775808.0) {
      whole = std::numeric_limits<int64_t>::min();
    } else {
      whole = static_cast<int64_t>(number);
    }
    // Wraps instead of clamping to the unsigned range: -1 gives 4294967295, 4294967296 gives 0,
    // and 1e30, first held to the int64_t maximum, gives 4294967295.
    value = static_cast<unsigned int>(static_cast<uint64_t>(whole) & 0xFFFFFFFFu);
    return true;
  }
  static void to_any(const unsigned int& value, AnyValue& any) {
    any.type = AnyValue::kUInt;
    any.value.u = value;
  }
  // A double holds any 32-bit integer exactly, so nothing is lost in the cast.
  static cJSON* to_json(const unsigned int& value) { return cJSON_CreateNumber(static_cast<double>(value)); }
};

template <>
struct ParameterConvertor<bool> {
  static bool from_any(const AnyValue& any, bool& value) {
    if (any.type == AnyValue::kBool) value = any.value.b;
    if (any.type == AnyValue::kJson) from_json(any.value.j, value);
    return any.type == AnyValue::kBool || any.type == AnyValue::kJson;
  }
  static bool from_json(const cJSON* node, bool& value) {
    // Numbers are refused, so 0 and 1 do not stand for false and true.
    if (!cJSON_IsBool(node)) return false;
    value = cJSON_IsTrue(node);
    return true;
  }
  static void to_any(const bool& value, AnyValue& any) {
    any.type = AnyValue::kBool;
    any.value.b = value;
  }
  static cJSON* to_json(const bool& value) { return cJSON_CreateBool(value); }
};

// Integers get in only as JSON: an any tagged kInt is refused, while the JSON number 5 gives 5.0.
template <>
struct ParameterConvertor<double> {
  static bool from_any(const AnyValue& any, double& value) {
    if (any.type == AnyValue::kDouble) value = any.value.d;
    if (any.type == AnyValue::kJson) from_json(any.value.j, value);
    return any.type == AnyValue::kDouble || any.type == AnyValue::kJson;
  }
  static bool from_json(const cJSON* node, double& value) {
    if (!cJSON_IsNumber(node)) return false;
    value = node->valuedouble;
    return true;
  }
  static void to_any(const double& value, AnyValue& any) {
    any.type = AnyValue::kDouble;
    any.value.d = value;
  }
  static cJSON* to_json(const double& value) { return cJSON_CreateNumber(value); }
};

template <>
struct ParameterConvertor<std::string> {
  static bool from_any(const AnyValue& any, std::string& value) {
    if (any.type == AnyValue::kUInt) value = commons::ipv4_to_string(any.value.u);
    // Null has to be caught, since a std::string cannot be assigned from a null pointer.
    if (any.type == AnyValue::kString) value = any.value.s == nullptr ? "" : any.value.s;
    if (any.type == AnyValue::kJson) from_json(any.value.j, value);
    return any.type == AnyValue::kUInt || any.type == AnyValue::kString || any.type == AnyValue::kJson;
  }
  static bool from_json(const cJSON* node, std::string& value) {
    if (!cJSON_IsString(node) || node->valuestring == nullptr) return false;
    value = node->valuestring;
    return true;
  }
  static void to_any(const std::string& value, AnyValue& any) {
    any.type = AnyValue::kString;
    // Lends the string's own buffer. The pointer holds until the string is changed or destroyed,
    // so a receiver that wants to keep the text must copy it.
    any.value.s = value.c_str();
  }
  static cJSON* to_json(const std::string& value) { return cJSON_CreateString(value.c_str()); }
};

// Scalars become new JSON nodes of the matching kind. WriteFrom uses this conversion for each T,
// as the common way from an AnyValue to JSON.
template <>
struct ParameterConvertor<JsonWrapper> {
  static bool from_any(const AnyValue& any, JsonWrapper& value) {
    switch (any.type) {
      case AnyValue::kInt:
        value.assign(cJSON_CreateNumber(any.value.i));
        return true;
      case AnyValue::kUInt:
        value.assign(cJSON_CreateNumber(static_cast<double>(any.value.u)));
        return true;
      case AnyValue::kBool:
        value.assign(cJSON_CreateBool(any.value.b));
        return true;
      case AnyValue::kDouble:
        value.assign(cJSON_CreateNumber(any.value.d));
        return true;
      case AnyValue::kString:
        value.assign(cJSON_CreateString(any.value.s == nullptr ? "" : any.value.s));
        return true;
      case AnyValue::kJson:
        return from_json(any.value.j, value);
    }
    return false;
  }
  static bool from_json(const cJSON* node, JsonWrapper& value) {
    // The copy is deep, so the value does not depend on the document staying alive. A null node is
    // assigned as null and still counts as success.
    value.assign(node == nullptr ? nullptr : cJSON_Duplicate(node, 1));
    return true;
  }
  static void to_any(const JsonWrapper& value, AnyValue& any) {
    any.type = AnyValue::kJson;
    // Passes the node on without the duplicate that to_json makes; from_any makes the copy on the
    // receiving side.
    any.value.j = value.node();
  }
  static cJSON* to_json(const JsonWrapper& value) {
    // An invalid wrapper is written as JSON null, so the caller still gets a node.
    return value.isValid() ? cJSON_Duplicate(value.node(), 1) : cJSON_CreateNull();
  }
};

// Fields and plain behaviour shared by every kind. The most derived constructor registers, so a pending member
// offered at registration meets that kind's own rules.
template <typename T>
class ParameterHelperBase : public ParameterBase {
 public:
  ~ParameterHelperBase() override {
    // Unregistering goes by key alone, so it is done only when this object's own registration
    // succeeded.
    if (registered_) engine_.unregisterHandler(key_);
  }
  bool getValue(AnyValue& any) override {
    ParameterConvertor<T>::to_any(value_, any);
    return true;
  }
  // The flag is ignored here; the filter kind reads it as force and the observer kind as silent.
  bool setValue(const AnyValue& any, bool) override { return ParameterConvertor<T>::from_any(any, value_); }
  int onSetParameter(const char*, const cJSON* node) override {
    return ParameterConvertor<T>::from_json(node, value_) ? kApplied : kInvalidArgument;
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override {
    out.assign(ParameterConvertor<T>::to_json(value_));
    return kApplied;
  }
  const T& value() const { return value_; }

 protected:
  // Only the pointer is kept, and the destructor uses it again, so the key's characters must
  // outlive the parameter. A null key becomes the empty one.
  ParameterHelperBase(ConfigEngine& engine, const char* key) : engine_(engine), key_(key == nullptr ? "" : key) {}
  void Register() { registered_ = engine_.registerHandler(key_, this); }
  // Writes what the external object gives when it converts to JSON, else the stored value.
  template <typename External>
  int WriteFrom(External* external, JsonWrapper& out) {
    AnyValue any;
    JsonWrapper converted;
    // The external object's answer is converted to JSON, not to T, so an int parameter may be
    // written as a string if that is what the object reports.
    if (external != nullptr && external->onGetValue(any) &&
        ParameterConvertor<JsonWrapper>::from_any(any, converted) && converted.isValid()) {
      out = std::move(converted);
      return kApplied;
    }
    // The qualified name switches off virtual dispatch. A plain onGetParameter call would land in
    // the derived override, which calls WriteFrom again without end.
    return ParameterHelperBase<T>::onGetParameter(key_, nullptr, out);
  }
  // Offers the current value to the external object.
  template <typename External>
  void Offer(External* external) {
    AnyValue any;
    // The answer of onSetValue is dropped, so a refusal has no effect on this path.
    if (external != nullptr && getValue(any)) external->onSetValue(any);
  }

  ConfigEngine& engine_;
  const char* key_;
  T value_{};
  bool registered_ = false;
};

// The plain kind: typed sets and documents both store directly, and no external object is told.
template <typename T>
class ParameterHelper : public ParameterHelperBase<T> {
 public:
  ParameterHelper(ConfigEngine& engine, const char* key) : ParameterHelperBase<T>(engine, key) { this->Register(); }
};

template <typename T>
class ParameterHelperWithExternalFilter : public ParameterHelperBase<T> {
 public:
  ParameterHelperWithExternalFilter(ConfigEngine& engine, const char* key) : ParameterHelperBase<T>(engine, key) {
    this->Register();
  }
  // Unless forced, the filter must accept the value first; without a filter nothing is stored.
  bool setValue(const AnyValue& any, bool force) override {
    // The filter sees the caller's any before conversion, so it may accept one that from_any then
    // refuses; the set fails in that case too.
    if (!force && (filter_ == nullptr || !filter_->onSetValue(any))) return false;
    return ParameterConvertor<T>::from_any(any, this->value_);
  }
  // The filter hears the value being replaced; the new one is stored whatever it answers.
  int onSetParameter(const char*, const cJSON* node) override {
    // Converted into a local first, so a node of the wrong type disturbs neither the stored value
    // nor the filter.
    T incoming{};
    if (!ParameterConvertor<T>::from_json(node, incoming)) return kInvalidArgument;
    // Has to run before the store, because Offer reads value_: with 5 stored and 8 arriving, the
    // filter is given 5.
    trigger();
    this->value_ = std::move(incoming);
    return kApplied;
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override { return this->WriteFrom(filter_, out); }
  bool connectExternalFilter(IFilter* filter, bool notify_now) override {
    filter_ = filter;
    if (notify_now) trigger();
    return true;
  }
  bool disconnectExternalFilter() override {
    // From here on unforced typed sets fail, and document reads give the stored value.
    filter_ = nullptr;
    return true;
  }
  int trigger() {
    this->Offer(filter_);
    return 0;
  }

 private:
  IFilter* filter_ = nullptr;
};

// The observer is told after the store and cannot refuse, so a set succeeds or fails on conversion
// alone.
template <typename T>
class ParameterHelperWithExternalObserver : public ParameterHelperBase<T> {
 public:
  ParameterHelperWithExternalObserver(ConfigEngine& engine, const char* key) : ParameterHelperBase<T>(engine, key) {
    this->Register();
  }
  bool setValue(const AnyValue& any, bool silent) override {
    bool converted = ParameterConvertor<T>::from_any(any, this->value_);
    // Passes on the caller's any, not the stored value: an unsigned parameter set with address
    // text gives its observer the text, while trigger() would give it a kUInt.
    if (converted && !silent && observer_ != nullptr) observer_->onSetValue(any);
    return converted;
  }
  int onSetParameter(const char* key, const cJSON* node) override {
    if (ParameterHelperBase<T>::onSetParameter(key, node) != kApplied) return kInvalidArgument;
    // Runs after the store, so the observer is given the new value, where the filter kind gives
    // the old one.
    trigger();
    return kApplied;
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override { return this->WriteFrom(observer_, out); }
  bool connectExternalObserver(IObserver* observer, bool notify_now) override {
    observer_ = observer;
    if (notify_now) trigger();
    return true;
  }
  bool disconnectExternalObserver() override {
    observer_ = nullptr;
    return true;
  }
  void trigger() { this->Offer(observer_); }

 private:
  IObserver* observer_ = nullptr;
};

// Delivers each change from documents once, to the first observer there is; typed sets never notify.
template <typename T>
class TriggerParameterHelperWithExternalObserver : public ParameterHelperBase<T> {
 public:
  TriggerParameterHelperWithExternalObserver(ConfigEngine& engine, const char* key)
      : ParameterHelperBase<T>(engine, key) {
    // A document value may already arrive inside this call, before an observer can be connected.
    // pending_ then stays set, so the value can still be delivered later.
    this->Register();
  }
  int onSetParameter(const char* key, const cJSON* node) override {
    if (ParameterHelperBase<T>::onSetParameter(key, node) != kApplied) return kInvalidArgument;
    // Set first, because trigger() returns at once without it. Documents that arrive while no
    // observer is connected merge into one delivery: after 1, 2 and 3, only 3 is heard.
    pending_ = true;
    trigger();
    return kApplied;
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override { return this->WriteFrom(observer_, out); }
  bool connectExternalObserver(IObserver* observer, bool notify_now) override {
    observer_ = observer;
    // Has an effect only while a change is undelivered. An observer that connects after the
    // delivery hears nothing, unlike in the plain observer kind.
    if (notify_now) trigger();
    return true;
  }
  bool disconnectExternalObserver() override {
    observer_ = nullptr;
    return true;
  }
  void trigger() {
    if (!pending_ || observer_ == nullptr) return;
    // Offers the value as it is now, so a typed set made after the document is what the observer
    // hears.
    this->Offer(observer_);
    pending_ = false;
  }

 private:
  IObserver* observer_ = nullptr;
  bool pending_ = false;
};

// Keeps a second value beside the current one. It starts as the default of T and changes only
// through the two setOriginalValue overloads, so ordinary sets leave it alone.
template <typename T>
class ParameterHelperWithOriginalValue : public ParameterHelperBase<T> {
 public:
  ParameterHelperWithOriginalValue(ConfigEngine& engine, const char* key) : ParameterHelperBase<T>(engine, key) {
    this->Register();
  }
  bool getOriginalValue(AnyValue& any) override {
    ParameterConvertor<T>::to_any(original_, any);
    return true;
  }
  bool setOriginalValue(const AnyValue& any) override { return ParameterConvertor<T>::from_any(any, original_); }
  // The node is not read: the current value becomes the original one.
  bool setOriginalValue(const cJSON*) override {
    // Call this after the value to be recorded has been stored: with 5 current the original
    // becomes 5, and a later set to 7 leaves it at 5.
    original_ = this->value_;
    return true;
  }

 private:
  T original_{};
};

}  // namespace config
}  // namespace kelto
