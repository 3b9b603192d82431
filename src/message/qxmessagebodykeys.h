/*
 * Fixes the names used in the JSON form of messages, so that encoders and decoders look up the
 * same strings. Changing a value changes the format: members written under the old name would no
 * longer be found when read. The constants are inline, so all files that include them share one
 * object for each.
 */
#pragma once

#include <string>

namespace quorvix {

// JSON member and type names shared by the message bodies and the message encoder.
inline const std::string ATTR_BODIES = "bodies";
inline const std::string ATTR_URI = "uri";
inline const std::string ATTR_TO = "to";
inline const std::string ATTR_TEXT = "text";
inline const std::string ATTR_FROM = "from";
inline const std::string ATTR_URL = "url";
inline const std::string ATTR_EXT = "ext";
inline const std::string ATTR_REACTION = "reaction";
// The text body stores its text under this name, not under ATTR_TEXT.
inline const std::string ATTR_MSG = "msg";
inline const std::string ATTR_SECRET = "secret";
inline const std::string ATTR_FILENAME = "filename";
inline const std::string ATTR_FILELEN = "file_length";
// Written only when the encoder is asked for local state, as are the download status and the
// thumbnail's counterparts of both.
inline const std::string ATTR_LOCALPATH = "localPath";
inline const std::string ATTR_ATTACHMENTDOWNLOADSTATUS = "attachmentDownloadStatus";
inline const std::string ATTR_LAT = "lat";
inline const std::string ATTR_LNG = "lng";
inline const std::string ATTR_ADDR = "addr";
inline const std::string ATTR_BUILDING_NAME = "building_name";
// Names a nested object that holds the width and height, not a byte count; that is ATTR_FILELEN.
inline const std::string ATTR_SIZE = "size";
inline const std::string ATTR_SIZE_WIDTH = "width";
inline const std::string ATTR_SIZE_HEIGHT = "height";
inline const std::string ATTR_THUMB_REMOTE = "thumb";
inline const std::string ATTR_THUMB_SECRET = "thumb_secret";
inline const std::string ATTR_THUMB_LOCALPATH = "thumbLocalPath";
inline const std::string ATTR_THUMB_SIZE = "thumbSize";
// The thumbnail's nested object has its own member names, so reading it with ATTR_SIZE_WIDTH would
// find nothing.
inline const std::string ATTR_THUMB_SIZE_WIDTH = "thumbWidth";
inline const std::string ATTR_THUMB_SIZE_HEIGHT = "thumbHeight";
inline const std::string ATTR_THUMB_DOWNLOADSTATUS = "thumbnailDownloadStatus";
inline const std::string ATTR_THUMB_FILELEN = "thumbFileLength";
inline const std::string ATTR_THUMB_FILENAME = "thumbFilename";
// The duration of voice and video bodies is stored as "length", easily confused with
// "file_length".
inline const std::string ATTR_DURATION = "length";
inline const std::string ATTR_ACTION = "action";
inline const std::string ATTR_PARAMS = "param";
inline const std::string ATTR_CUSTOM_EVENT = "customEvent";
inline const std::string ATTR_CUSTOM_EXTS = "customExts";
// Its value is one of the ATTR_TYPE_ strings below, written first by the encoders of the bodies.
inline const std::string ATTR_TYPE = "type";
inline const std::string ATTR_TYPE_TXT = "txt";
inline const std::string ATTR_TYPE_IMG = "img";
inline const std::string ATTR_TYPE_VOICE = "audio";
inline const std::string ATTR_TYPE_LOCATION = "loc";
inline const std::string ATTR_TYPE_VIDEO = "video";
inline const std::string ATTR_TYPE_FILE = "file";
inline const std::string ATTR_TYPE_COMMAND = "cmd";
inline const std::string ATTR_TYPE_CUSTOM = "custom";
inline const std::string ATTR_PAYLOAD = "payload";
inline const std::string ATTR_META = "meta";
inline const std::string ATTR_TARGETLANGUAGES = "targetLanguages";
inline const std::string ATTR_TRANSLATIONS = "translations";

}  // namespace quorvix
