#include "engine/facilities/tools/crash_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include "engine/utils/log/log_service.h"
#include "engine/utils/storage/json_wrapper.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace utils {
namespace {

// Room for the member names, punctuation and numbers of either record.
constexpr size_t kFixedPartBound = 512;

// Writes one JSON object into a fixed buffer without allocating; an overflow spoils the whole text.
class FixedJsonWriter {
 public:
  FixedJsonWriter(char* out, size_t size) : out_(out), size_(size) {}

  void String(const char* name, const char* value, bool backslash_to_slash = false) {
    Name(name);
    Put('"');
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = value; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\\' && backslash_to_slash) {
        Put('/');
      } else if (c == '"' || c == '\\') {
        Put('\\');
        Put(static_cast<char>(c));
      } else if (c < 0x20 || c == '|') {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        Put(escaped, sizeof(escaped));
      } else {
        Put(static_cast<char>(c));
      }
    }
    Put('"');
  }

  void Signed(const char* name, int64_t value) {
    Name(name);
    if (value < 0) Put('-');
    // The magnitude of the lowest value does not fit a signed number.
    Digits(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  }

  void QuotedUnsigned(const char* name, uint64_t value) {
    Name(name);
    Put('"');
    Digits(value);
    Put('"');
  }

  size_t Finish() {
    if (first_) Put('{');
    Put('}');
    if (overflow_ || length_ >= size_) return 0;
    out_[length_] = '\0';
    return length_;
  }

 private:
  void Name(const char* name) {
    Put(first_ ? '{' : ',');
    first_ = false;
    Put('"');
    Put(name, std::strlen(name));
    Put('"');
    Put(':');
  }

  void Digits(uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
  }

  void Put(char c) { Put(&c, 1); }
  void Put(const char* bytes, size_t count) {
    // One byte always stays free for the closing NUL.
    if (overflow_ || length_ + count >= size_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_ + length_, bytes, count);
    length_ += count;
  }

  char* out_;
  size_t size_;
  size_t length_ = 0;
  bool first_ = true;
  bool overflow_ = false;
};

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
  return value >= 0 && value <= UINT32_MAX ? static_cast<uint32_t>(std::trunc(value)) : 0;
}

std::string Written(size_t bound, const std::function<size_t(char*, size_t)>& write) {
  std::string text(bound, '\0');
  text.resize(write(&text[0], text.size()));
  return text;
}

}  // namespace

std::string CrashGeneralContext::ToJson() const {
  const size_t bound = kFixedPartBound + JsonStringBound(serviceId.size()) + JsonStringBound(sessionId.size()) +
                       JsonStringBound(channelName.size()) + JsonStringBound(sdkVersion.size()) +
                       JsonStringBound(deviceId.size()) + JsonStringBound(appId.size());
  return Written(bound, [this](char* out, size_t size) {
    FixedJsonWriter json(out, size);
    json.String("serviceId", serviceId.c_str());
    json.String("sessionId", sessionId.c_str());
    json.String("channelName", channelName.c_str());
    json.String("sdkVersion", sdkVersion.c_str());
    json.String("deviceId", deviceId.c_str());
    json.String("appId", appId.c_str());
    json.Signed("networkType", networkType);
    json.Signed("channelMode", channelMode);
    json.Signed("clientType", clientType);
    json.Signed("clientRole", clientRole);
    json.Signed("buildNo", buildNo);
    json.Signed("vid", vid);
    json.Signed("cid", cid);
    json.Signed("uid", uid);
    return json.Finish();
  });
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

size_t WriteCrashContextJson(const CrashContextView& view, char* out, size_t size) {
  FixedJsonWriter json(out, size);
  json.Signed("crashVer", view.crashVer);
  json.QuotedUnsigned("crashTs", view.crashTs);
  json.QuotedUnsigned("crashAddr", view.crashAddr);
  json.QuotedUnsigned("loadAddrBegin", view.loadAddrBegin);
  json.QuotedUnsigned("loadAddrEnd", view.loadAddrEnd);
  json.String("crashId", view.crashId);
  json.String("logFile", view.logFile, true);
  json.String("dumpFile", view.dumpFile, true);
  json.Signed("dmpType", view.dmpType);
  const int fd = view.dumpFile[0] == '\0' ? -1 : open(view.dumpFile, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  json.String("isDumpFile", fd >= 0 ? "true" : "false");
  return json.Finish();
}

std::string CrashContext::ToJson() const {
  const size_t bound = kFixedPartBound + JsonStringBound(crashId.size()) + JsonStringBound(logFile.size()) +
                       JsonStringBound(dumpFile.size());
  CrashContextView view;
  view.crashVer = crashVer;
  view.crashTs = crashTs;
  view.crashAddr = crashAddr;
  view.loadAddrBegin = loadAddrBegin;
  view.loadAddrEnd = loadAddrEnd;
  view.crashId = crashId.c_str();
  view.logFile = logFile.c_str();
  view.dumpFile = dumpFile.c_str();
  view.dmpType = dmpType;
  return Written(bound, [&view](char* out, size_t size) { return WriteCrashContextJson(view, out, size); });
}

CrashContext CrashContext::FromJson(const std::string& text) {
  CrashContext context;
  commons::cjson::JsonWrapper document(text);
  if (!document.isObject()) return context;
  context.crashVer = document.getIntValue("crashVer", 0);
  context.dmpType = document.getIntValue("dmpType", 0);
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

std::string GetCrashId() {
  static const std::string id = commons::uuid();
  return id;
}

std::string GetMinidumpFilePath() {
  const std::string directory = commons::get_log_path();
  return directory.empty() ? std::string() : directory + "/" + GetCrashId() + ".dmp";
}

}  // namespace utils
}  // namespace kelto
