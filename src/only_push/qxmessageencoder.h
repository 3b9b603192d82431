#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "src/only_push/qxmessage.h"

namespace quorvix {

class QXConfigManager;

// The message JSON document ("from", "to", "bodies", "ext") and the service's envelope
// around it. Stateless; every operation may run on any thread.
class QXMessageEncoder {
public:
    // withLocal adds the attachment bodies' local paths and download states.
    static std::string encodeToJson(QXMessage& message, bool withLocal);
    // Null when the text is no JSON object with "bodies". The manager is not used.
    static std::shared_ptr<QXMessage> decodeFromJson(const std::string& json, std::shared_ptr<QXConfigManager> config);
    // The envelope {"payload", "to", "id", "timestamp"}, finished for local use:
    // conversation id, direction, flags and attachment paths.
    static std::shared_ptr<QXMessage> decodeMessageFromJson(const std::string& json,
                                                            std::shared_ptr<QXConfigManager> config);

    // Reactions and threads do not exist in the push build.
    static std::string encodeReactionToJson(QXMessage& message);
    static std::string encodeMessageThreadToJson(QXMessage& message);
    static std::shared_ptr<QXMessageReaction> decodeReactionFromJson(const rapidjson::Value& value);
    static std::vector<std::shared_ptr<QXMessageReaction>> decodeReactionListFromJson(const rapidjson::Value& value);
    static std::vector<std::shared_ptr<QXMessageReaction>> decodeReactionListFromJson(const std::string& json);
    static std::shared_ptr<QXThreadEvent> decodeThreadOverview(const std::string& json,
                                                               std::shared_ptr<QXConfigManager> config);
    static std::shared_ptr<QXThreadEvent> decodeThreadNotify(const std::string& json,
                                                             std::shared_ptr<QXConfigManager> config);

    // Input text fit for a log line: "secret" and "thumb_secret" values masked, cut to
    // a prefix, with the full length.
    static std::string loggableJson(const std::string& json);
    // One remote-derived path component with '/', '\\' and NUL removed; empty when what
    // is left is "." or "..".
    static std::string safePathComponent(const std::string& component, bool* refused);
};

}  // namespace quorvix
