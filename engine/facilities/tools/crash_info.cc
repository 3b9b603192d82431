/*
 * Turns the session record into JSON text and turns stored session and crash texts back into
 * structs. ToJson builds its object by appending one member at a time to a single string, and the
 * two FromJson readers fill a default-constructed struct member by member from a parsed document.
 * Numbers that need more care than a plain integer read go through two small helpers.
 */
#include "engine/facilities/tools/crash_info.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "engine/utils/storage/json_wrapper.h"

namespace kelto {
namespace utils {
namespace {

// A JSON string: quotes and backslashes escaped, control characters and '|' as \u00XX.
void AppendString(std::string& out, const char* name, const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  // The opening brace is written only while the text is still empty, so the first member of an
  // object has to go through here; AppendNumber always starts with a comma.
  out += out.empty() ? "{\"" : ",\"";
  out += name;
  out += "\":\"";
  for (char c : value) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and would be escaped as control characters.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '|') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, const char* name, int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

// Reads the leading decimal digits, so "123abc" gives 123; empty text, text without a number and
// values beyond 64 bits give 0.
uint64_t StreamNumber(const char* text) {
  std::istringstream in(text);
  uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

uint32_t UnsignedMember(const commons::cjson::JsonWrapper& document, const char* key) {
  cJSON* node = document.findNode(key);
  if (node == nullptr || !cJSON_IsNumber(node)) return 0;
  const double value = node->valuedouble;
  // The range is tested before the cast, since converting an out-of-range double is undefined:
  // 4000000000 is kept, -1 and 4294967296 give 0.
  return value >= 0 && value <= UINT32_MAX ? static_cast<uint32_t>(std::trunc(value)) : 0;
}

}  // namespace

std::string CrashGeneralContext::ToJson() const {
  std::string json;
  AppendString(json, "serviceId", serviceId);
  AppendString(json, "sessionId", sessionId);
  AppendString(json, "channelName", channelName);
  AppendString(json, "sdkVersion", sdkVersion);
  AppendString(json, "deviceId", deviceId);
  AppendString(json, "appId", appId);
  AppendNumber(json, "networkType", networkType);
  AppendNumber(json, "channelMode", channelMode);
  AppendNumber(json, "clientType", clientType);
  AppendNumber(json, "clientRole", clientRole);
  AppendNumber(json, "buildNo", buildNo);
  AppendNumber(json, "vid", vid);
  AppendNumber(json, "cid", cid);
  AppendNumber(json, "uid", uid);
  return json + "}";
}

CrashGeneralContext CrashGeneralContext::FromJson(const std::string& text) {
  CrashGeneralContext context;
  commons::cjson::JsonWrapper document(text);
  if (!document.isObject()) return context;
  context.serviceId = document.getStringValue("serviceId", "");
  context.sessionId = document.getStringValue("sessionId", "");
  context.channelName = document.getStringValue("channelName", "");
  context.sdkVersion = document.getStringValue("sdkVersion", "");
  context.deviceId = document.getStringValue("deviceId", "");
  context.appId = document.getStringValue("appId", "");
  context.networkType = document.getIntValue("networkType", 0);
  context.channelMode = document.getIntValue("channelMode", 0);
  context.clientType = document.getIntValue("clientType", 0);
  context.clientRole = document.getIntValue("clientRole", 0);
  context.buildNo = document.getIntValue("buildNo", 0);
  context.vid = document.getIntValue("vid", 0);
  context.cid = document.getIntValue("cid", 0);
  context.uid = UnsignedMember(document, "uid");
  return context;
}

CrashContext CrashContext::FromJson(const std::string& text) {
  CrashContext context;
  commons::cjson::JsonWrapper document(text);
  if (!document.isObject()) return context;
  context.crashVer = document.getIntValue("crashVer", 0);
  context.dmpType = document.getIntValue("dmpType", 0);
  // These travel as strings because a JSON number held in a double is exact only up to 2^53, too
  // little for any 64-bit address.
  context.crashTs = StreamNumber(document.getStringValue("crashTs", ""));
  context.crashAddr = StreamNumber(document.getStringValue("crashAddr", ""));
  context.loadAddrBegin = StreamNumber(document.getStringValue("loadAddrBegin", ""));
  context.loadAddrEnd = StreamNumber(document.getStringValue("loadAddrEnd", ""));
  context.crashId = document.getStringValue("crashId", "");
  context.logFile = document.getStringValue("logFile", "");
  context.dumpFile = document.getStringValue("dumpFile", "");
  context.isDumpFile = std::strcmp(document.getStringValue("isDumpFile", ""), "true") == 0;
  return context;
}

}  // namespace utils
}  // namespace kelto
