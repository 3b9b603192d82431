#pragma once

// The typed parameters of the acceleration service: each registers under its key with a configuration engine,
// converts the JSON member the engine hands it, stores it and, for the observed kinds, calls the one observer a part
// of the service connected. No locking: used on the engine's worker.

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/main/config_engine.h"

namespace kelto {
namespace base {

using config::AnyValue;
using config::ConfigEngine;
using config::ParameterBase;
using commons::cjson::JsonWrapper;

constexpr int kParameterApplied = 0;
constexpr int kParameterBadType = -2;
constexpr int kParameterUnchanged = -11;

// A part that connects observers; disconnects them all when it goes, so an observer never outlives its owner.
class ParameterHasSlots {
 public:
  ParameterHasSlots() = default;
  ParameterHasSlots(const ParameterHasSlots&) = delete;
  ParameterHasSlots& operator=(const ParameterHasSlots&) = delete;
  virtual ~ParameterHasSlots() { disconnectAll(); }

  void addParameter(ParameterBase* parameter) {
    if (parameter != nullptr) parameters_.insert(parameter);
  }
  void disconnectAll() {
    std::set<ParameterBase*> parameters;
    parameters.swap(parameters_);
    for (ParameterBase* parameter : parameters) parameter->disconnect();
  }

 private:
  std::set<ParameterBase*> parameters_;
};

// The JSON rules of one value type.
template <typename T>
struct ParameterTraits;

template <>
struct ParameterTraits<bool> {
  static bool FromJson(const cJSON* node, bool& value) {
    if (!cJSON_IsBool(node)) return false;
    value = cJSON_IsTrue(node);
    return true;
  }
  static cJSON* ToJson(bool value) { return cJSON_CreateBool(value); }
  static bool GetValue(bool value, AnyValue& any) {
    any.type = AnyValue::kBool;
    any.value.b = value;
    return true;
  }
  // A boolean, or JSON true or false; other JSON leaves the value and still succeeds; a C string fails.
  static bool SetValue(const AnyValue& any, bool& value) {
    if (any.type == AnyValue::kBool) {
      value = any.value.b;
      return true;
    }
    if (any.type != AnyValue::kJson) return false;
    if (cJSON_IsBool(any.value.j)) value = cJSON_IsTrue(any.value.j);
    return true;
  }
};

template <>
struct ParameterTraits<uint16_t> {
  // The integer value (cJSON holds it to the int range) truncated to 16 bits.
  static bool FromJson(const cJSON* node, uint16_t& value) {
    if (!cJSON_IsNumber(node)) return false;
    value = static_cast<uint16_t>(static_cast<uint32_t>(node->valueint) & 0xFFFF);
    return true;
  }
  static cJSON* ToJson(uint16_t value) { return cJSON_CreateNumber(value); }
  static bool GetValue(uint16_t, AnyValue&) { return false; }
  static bool SetValue(const AnyValue& any, uint16_t& value) {
    return any.type == AnyValue::kJson && FromJson(any.value.j, value);
  }
};

// Key, engine registration and the stored value.
template <typename T>
class ParameterHelper : public ParameterBase {
 public:
  ParameterHelper(ConfigEngine& engine, const char* key) : engine_(engine), key_(key) { Register(); }
  ~ParameterHelper() override {
    if (registered_) engine_.unregisterHandler(key_);
  }
  bool getValue(AnyValue& any) override { return ParameterTraits<T>::GetValue(value_, any); }
  bool setValue(const AnyValue& any, bool) override { return ParameterTraits<T>::SetValue(any, value_); }
  int onSetParameter(const char*, const cJSON* node) override {
    T incoming{};
    if (!ParameterTraits<T>::FromJson(node, incoming)) return kParameterBadType;
    return Store(incoming);
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override {
    out.assign(ParameterTraits<T>::ToJson(value_));
    return kParameterApplied;
  }
  const T& value() const { return value_; }

 protected:
  // Engines offer a kept member at registration, which must meet the most derived kind: derived kinds register
  // again from their own constructor.
  ParameterHelper(ConfigEngine& engine, const char* key, bool) : engine_(engine), key_(key) {}
  void Register() { registered_ = engine_.registerHandler(key_, this); }
  virtual int Store(const T& incoming) {
    value_ = incoming;
    return kParameterApplied;
  }

  ConfigEngine& engine_;
  const char* key_;
  T value_{};
  bool registered_ = false;
};

template <typename T>
class ParameterHelperWithObserver : public ParameterHelper<T> {
 public:
  using Observer = std::function<void(const T&)>;

  ParameterHelperWithObserver(ConfigEngine& engine, const char* key, bool skip_unchanged = false,
                              T initial = T{})
      : ParameterHelper<T>(engine, key, true), skip_unchanged_(skip_unchanged) {
    this->value_ = initial;
    this->Register();
  }
  // Replaces the observer; with fire_now it hears the current value at once.
  void connect(ParameterHasSlots* owner, Observer&& observer, bool fire_now) {
    observer_ = std::move(observer);
    if (owner != nullptr) owner->addParameter(this);
    if (fire_now && observer_) observer_(this->value_);
  }
  void disconnect() override { observer_ = nullptr; }

 protected:
  int Store(const T& incoming) override {
    if (skip_unchanged_ && incoming == this->value_) return kParameterUnchanged;
    this->value_ = incoming;
    if (observer_) observer_(this->value_);
    return kParameterApplied;
  }

 private:
  Observer observer_;
  bool skip_unchanged_;
};

// A JSON array of exactly two items: a string, then a number.
class ParameterHelper2 : public ParameterBase {
 public:
  ParameterHelper2(ConfigEngine& engine, const char* key) : engine_(engine), key_(key) { Register(); }
  ~ParameterHelper2() override {
    if (registered_) engine_.unregisterHandler(key_);
  }
  bool getValue(AnyValue&) override { return false; }
  bool setValue(const AnyValue&, bool) override { return false; }
  int onSetParameter(const char*, const cJSON* node) override {
    if (!cJSON_IsArray(node) || cJSON_GetArraySize(node) != 2) return kParameterBadType;
    const cJSON* text = cJSON_GetArrayItem(node, 0);
    const cJSON* number = cJSON_GetArrayItem(node, 1);
    if (!cJSON_IsString(text) || text->valuestring == nullptr || !cJSON_IsNumber(number)) return kParameterBadType;
    std::string first = text->valuestring;
    int second = number->valueint;
    return Store(first, second);
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override {
    cJSON* array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, cJSON_CreateString(first_.c_str()));
    cJSON_AddItemToArray(array, cJSON_CreateNumber(second_));
    out.assign(array);
    return kParameterApplied;
  }
  const std::string& first() const { return first_; }
  int second() const { return second_; }

 protected:
  ParameterHelper2(ConfigEngine& engine, const char* key, bool) : engine_(engine), key_(key) {}
  void Register() { registered_ = engine_.registerHandler(key_, this); }
  virtual int Store(std::string& first, int& second) {
    first_ = first;
    second_ = second;
    return kParameterApplied;
  }

  ConfigEngine& engine_;
  const char* key_;
  std::string first_;
  int second_ = 0;
  bool registered_ = false;
};

class ParameterHelperWithFilter2 : public ParameterHelper2 {
 public:
  using Filter = std::function<int(std::string&, int&)>;

  ParameterHelperWithFilter2(ConfigEngine& engine, const char* key) : ParameterHelper2(engine, key, true) {
    Register();
  }
  void setFilter(Filter filter) { filter_ = std::move(filter); }

 protected:
  // A filter may change the pair; its non-zero result refuses it.
  int Store(std::string& first, int& second) override {
    if (filter_) {
      int result = filter_(first, second);
      if (result != 0) return result;
    }
    return ParameterHelper2::Store(first, second);
  }

 private:
  Filter filter_;
};

// A JSON array whose string items are kept in order; items of other types are skipped.
class ListParameterHelper : public ParameterBase {
 public:
  ListParameterHelper(ConfigEngine& engine, const char* key) : engine_(engine), key_(key) {
    registered_ = engine_.registerHandler(key_, this);
  }
  ~ListParameterHelper() override {
    if (registered_) engine_.unregisterHandler(key_);
  }
  bool getValue(AnyValue&) override { return false; }
  bool setValue(const AnyValue&, bool) override { return false; }
  int onSetParameter(const char*, const cJSON* node) override {
    if (!cJSON_IsArray(node)) return kParameterBadType;
    values_.clear();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, node) {
      if (cJSON_IsString(item) && item->valuestring != nullptr) values_.emplace_back(item->valuestring);
    }
    return kParameterApplied;
  }
  int onGetParameter(const char*, const char*, JsonWrapper& out) override {
    cJSON* array = cJSON_CreateArray();
    for (const std::string& value : values_) cJSON_AddItemToArray(array, cJSON_CreateString(value.c_str()));
    out.assign(array);
    return kParameterApplied;
  }
  const std::vector<std::string>& values() const { return values_; }

 private:
  ConfigEngine& engine_;
  const char* key_;
  std::vector<std::string> values_;
  bool registered_ = false;
};

// The list kind whose items are strings.
using ListParameterHelper2 = ListParameterHelper;

}  // namespace base
}  // namespace kelto
