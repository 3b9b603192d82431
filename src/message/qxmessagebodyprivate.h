#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/message/qxmessagebody.h"
#include "src/utils/qxjson.h"

namespace quorvix {

using QXJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A body's JSON codec. encodeBody writes the members into the object the caller has
// opened; decodeBody reads the text of one body object and sets only the fields whose
// members are present with the expected JSON type.
class QXMessageBodyPrivate {
public:
    explicit QXMessageBodyPrivate(QXMessageBody* owner) : owner(owner) {}
    virtual void encodeBody(QXJsonWriter& writer, bool withLocal) = 0;
    virtual void decodeBody(std::string json) = 0;
    virtual ~QXMessageBodyPrivate() = default;

    QXMessageBody* owner;  // not owned
};

namespace bodyjson {

inline void key(QXJsonWriter& writer, const std::string& name) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

inline void string(QXJsonWriter& writer, const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

inline void member(QXJsonWriter& writer, const std::string& name, const std::string& value) {
    key(writer, name);
    string(writer, value);
}

// JSON has no NaN or infinity; such a double is written as null.
inline void number(QXJsonWriter& writer, double value) {
    if (std::isfinite(value)) {
        writer.Double(value);
    } else {
        writer.Null();
    }
}

// [{"k":"v"},...] in list order.
inline void pairs(QXJsonWriter& writer, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& list) {
    key(writer, name);
    writer.StartArray();
    for (const auto& kv : list) {
        writer.StartObject();
        member(writer, kv.first, kv.second);
        writer.EndObject();
    }
    writer.EndArray();
}

inline const rapidjson::Value* find(const rapidjson::Value& doc, const std::string& name) {
    if (!doc.IsObject()) return nullptr;
    auto it = doc.FindMember(rapidjson::StringRef(name.data(), name.size()));
    return it == doc.MemberEnd() ? nullptr : &it->value;
}

inline bool readString(const rapidjson::Value& doc, const std::string& name, std::string& out) {
    const rapidjson::Value* v = find(doc, name);
    if (v == nullptr || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

inline bool readInt(const rapidjson::Value& doc, const std::string& name, int32_t& out) {
    const rapidjson::Value* v = find(doc, name);
    if (v == nullptr || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

inline bool readInt64(const rapidjson::Value& doc, const std::string& name, int64_t& out) {
    const rapidjson::Value* v = find(doc, name);
    if (v == nullptr || !v->IsInt64()) return false;
    out = v->GetInt64();
    return true;
}

// A non-empty array of one-member objects becomes the new list; elements that are not
// objects and values that are not strings are skipped. False leaves the list alone.
inline bool readPairs(const rapidjson::Value& doc, const std::string& name,
                      std::vector<std::pair<std::string, std::string>>& out) {
    const rapidjson::Value* v = find(doc, name);
    if (v == nullptr || !v->IsArray() || v->Empty()) return false;
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& element : v->GetArray()) {
        if (!element.IsObject()) continue;
        for (const auto& m : element.GetObject()) {
            if (!m.value.IsString()) continue;
            list.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()),
                              std::string(m.value.GetString(), m.value.GetStringLength()));
        }
    }
    out = std::move(list);
    return true;
}

}  // namespace bodyjson
}  // namespace quorvix
