/*
 * Holds one content of a chat body in a schema message and exposes its fields through getters and
 * setters. Plain fields live in pb_ alone, while command parameters and custom extensions exist
 * twice: as schema entries, which get serialised, and as owned KeyValue wrappers, which callers
 * iterate and the debug text prints. The constructors that take existing data fill pb_ first and
 * derive the lists from it; the add methods write to both sides. MessageBody copies pb() when the
 * content is added to it, so the fields have to be set before that.
 */
#include "protocol/messagebodycontent.h"

#include <cassert>

namespace quorvix {
namespace protocol {

namespace {

// The position equals the ContentType value, so a new type needs its name at the matching index
// and a wider range check in toString().
const char* const kContentTypeNames[] = {"TEXT",  "IMAGE", "VIDEO",   "LOCATION",
                                         "VOICE", "FILE",  "COMMAND", "CUSTOM"};

void deleteAll(std::vector<KeyValue*>& list) {
    for (KeyValue* kv : list) delete kv;
    list.clear();
}

// Only a size with both sides above 0 is kept.
void storeSize(quorvix::pb::MessageBody_Content_Size* (quorvix::pb::MessageBody_Content::*mut)(),
               void (quorvix::pb::MessageBody_Content::*clear)(), quorvix::pb::MessageBody_Content* pb,
               const MessageBodyContent::Size& size) {
    (pb->*clear)();
    // Tested after the clear, so a refused size also drops an earlier one: {640, 480} is stored,
    // while {640, 0} leaves the field absent.
    if (size.width > 0 && size.height > 0) {
        quorvix::pb::MessageBody_Content_Size* stored = (pb->*mut)();
        stored->set_width(size.width);
        stored->set_height(size.height);
    }
}

}  // namespace

MessageBodyContent::MessageBodyContent(ContentType type) : pb_(new quorvix::pb::MessageBody_Content()) {
    assert(quorvix::pb::MessageBody_Content_Type_IsValid(type));
    pb_->set_type(static_cast<quorvix::pb::MessageBody_Content_Type>(type));
}

MessageBodyContent::MessageBodyContent(const quorvix::pb::MessageBody_Content& content)
    : pb_(new quorvix::pb::MessageBody_Content(content)) {
    buildLists();
}

MessageBodyContent::MessageBodyContent(const std::string& bytes)
    : pb_(new quorvix::pb::MessageBody_Content()) {
    // A failed decode leaves in pb_ the fields read up to that point, and the constructor goes on
    // with those.
    pb_->ParseFromString(bytes);
    // Keep the lists in step with what was decoded, so parameters are not hidden from callers.
    buildLists();
}

MessageBodyContent::~MessageBodyContent() {
    deleteAll(commandParams_);
    deleteAll(customExts_);
    delete pb_;
}

// Appends, and so relies on empty lists; it is called from the two constructors that start from
// existing data.
void MessageBodyContent::buildLists() {
    for (const auto& kv : pb_->params()) commandParams_.push_back(new KeyValue(kv));
    for (const auto& kv : pb_->custom_exts()) customExts_.push_back(new KeyValue(kv));
}

int MessageBodyContent::type() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }

// The text getters return references into pb_, good until the field is set again or the content is
// destroyed; for an absent field they give the schema's default.
const std::string& MessageBodyContent::text() const { return pb_->text(); }
// Setting an empty text still marks the field as present, so toString() prints it; the thumbnail
// text setters further down remove the field instead.
void MessageBodyContent::setText(const std::string& text) { pb_->set_text(text); }
double MessageBodyContent::latitude() const { return pb_->latitude(); }
void MessageBodyContent::setLatitude(double latitude) { pb_->set_latitude(latitude); }
double MessageBodyContent::longitude() const { return pb_->longitude(); }
void MessageBodyContent::setLongitude(double longitude) { pb_->set_longitude(longitude); }
const std::string& MessageBodyContent::address() const { return pb_->address(); }
void MessageBodyContent::setAddress(const std::string& address) { pb_->set_address(address); }
const std::string& MessageBodyContent::buildingName() const { return pb_->building_name(); }
void MessageBodyContent::setBuildingName(const std::string& name) { pb_->set_building_name(name); }
const std::string& MessageBodyContent::displayName() const { return pb_->display_name(); }
void MessageBodyContent::setDisplayName(const std::string& name) { pb_->set_display_name(name); }
const std::string& MessageBodyContent::remotePath() const { return pb_->remote_path(); }
void MessageBodyContent::setRemotePath(const std::string& path) { pb_->set_remote_path(path); }
const std::string& MessageBodyContent::secretKey() const { return pb_->secret_key(); }
void MessageBodyContent::setSecretKey(const std::string& key) { pb_->set_secret_key(key); }
int MessageBodyContent::fileLength() const { return pb_->file_length(); }
void MessageBodyContent::setFileLength(unsigned int length) {
    // Lengths above 2147483647 wrap: 3000000000 is stored, and read back by fileLength(), as
    // -1294967296.
    pb_->set_file_length(static_cast<int32_t>(length));
}
const std::string& MessageBodyContent::action() const { return pb_->action(); }
void MessageBodyContent::setAction(const std::string& action) { pb_->set_action(action); }

void MessageBodyContent::addCommandParam(KeyValue* param) {
    if (param == nullptr) return;
    // Copies the parameter as it stands, so changes made to it afterwards reach the list entry but
    // not the serialised bytes.
    pb_->add_params()->CopyFrom(param->pb());
    // From here on the destructor deletes the pointer, so it must not be added twice or freed by
    // the caller.
    commandParams_.push_back(param);
}

const std::string& MessageBodyContent::event() const { return pb_->custom_event(); }
void MessageBodyContent::setEvent(const std::string& event) { pb_->set_custom_event(event); }

void MessageBodyContent::addCustomExt(KeyValue* ext) {
    if (ext == nullptr) return;
    pb_->add_custom_exts()->CopyFrom(ext->pb());
    customExts_.push_back(ext);
}

int MessageBodyContent::duration() const { return pb_->duration(); }
void MessageBodyContent::setDuration(unsigned int duration) {
    pb_->set_duration(static_cast<int32_t>(duration));
}

MessageBodyContent::Size MessageBodyContent::size() const {
    // An explicit check, so an absent field reads as {0, 0} whatever defaults the schema gives to
    // the sides.
    if (!pb_->has_size()) return Size{0, 0};
    return Size{pb_->size().width(), pb_->size().height()};
}

void MessageBodyContent::setSize(const Size& size) {
    // The accessor pair picks the field that storeSize() writes; setThumbnailSize() passes the
    // other pair to share the same rule.
    storeSize(&quorvix::pb::MessageBody_Content::mutable_size, &quorvix::pb::MessageBody_Content::clear_size,
              pb_, size);
}

const std::string& MessageBodyContent::thumbnailRemotePath() const { return pb_->thumbnail_remote_path(); }
void MessageBodyContent::setThumbnailRemotePath(const std::string& path) {
    // Clearing first makes an empty text remove the field: after "a.jpg" and then "",
    // has_thumbnail_remote_path() is false and toString() leaves the property out.
    pb_->clear_thumbnail_remote_path();
    if (!path.empty()) pb_->set_thumbnail_remote_path(path);
}
const std::string& MessageBodyContent::thumbnailSecretKey() const { return pb_->thumbnail_secret_key(); }
void MessageBodyContent::setThumbnailSecretKey(const std::string& key) {
    pb_->clear_thumbnail_secret_key();
    if (!key.empty()) pb_->set_thumbnail_secret_key(key);
}
const std::string& MessageBodyContent::thumbnailDisplayName() const { return pb_->thumbnail_display_name(); }
void MessageBodyContent::setThumbnailDisplayName(const std::string& name) {
    pb_->clear_thumbnail_display_name();
    if (!name.empty()) pb_->set_thumbnail_display_name(name);
}
int MessageBodyContent::thumbnailFileLength() const { return pb_->thumbnail_file_length(); }
void MessageBodyContent::setThumbnailFileLength(unsigned int length) {
    pb_->set_thumbnail_file_length(static_cast<int32_t>(length));
}

MessageBodyContent::Size MessageBodyContent::thumbnailSize() const {
    if (!pb_->has_thumbnail_size()) return Size{0, 0};
    return Size{pb_->thumbnail_size().width(), pb_->thumbnail_size().height()};
}

void MessageBodyContent::setThumbnailSize(const Size& size) {
    storeSize(&quorvix::pb::MessageBody_Content::mutable_thumbnail_size,
              &quorvix::pb::MessageBody_Content::clear_thumbnail_size, pb_, size);
}

// Prints the fields that are present, in a fixed order. The local helpers text and size hide the
// methods of the same names here; c.text() and c.size() read the schema message.
std::string MessageBodyContent::toString() {
    const quorvix::pb::MessageBody_Content& c = *pb_;
    // Presence is a separate argument, so a field set to an empty text is still printed; the
    // number helper does the same for 0.
    auto text = [this](const char* name, bool present, const std::string& value) {
        if (!present) return;
        setProperty(name);
        setValue(value);
    };
    auto number = [this](const char* name, bool present, int value) {
        if (!present) return;
        setProperty(name);
        setValue(static_cast<QXInt64>(value));
    };
    auto real = [this](const char* name, bool present, double value) {
        if (!present) return;
        setProperty(name);
        setValue(value);
    };
    // Takes the wrapper lists instead of the schema entries, since each KeyValue renders itself;
    // an empty list gets no property.
    auto list = [this](const char* name, std::vector<KeyValue*>& items) {
        if (items.empty()) return;
        setProperty(name);
        startArray();
        for (KeyValue* kv : items) setValue(kv->toString());
        endArray();
    };
    auto size = [this](const char* name, bool present, const quorvix::pb::MessageBody_Content_Size& s) {
        if (!present) return;
        setProperty(name);
        startObj();
        setProperty("width");
        setValue(s.width());
        setProperty("height");
        setValue(s.height());
        endObj();
    };

    startObj();
    if (c.has_type()) {
        setProperty("contenttype");
        int t = static_cast<int>(c.type());
        // The bound matches the last index of kContentTypeNames: 7 prints CUSTOM, while a value
        // outside the table prints as a number.
        if (t >= 0 && t <= 7) {
            setValue(kContentTypeNames[t]);
        } else {
            setValue(static_cast<QXInt64>(t));
        }
    }
    text("text", c.has_text(), c.text());
    real("latitude", c.has_latitude(), c.latitude());
    real("longitude", c.has_longitude(), c.longitude());
    text("address", c.has_address(), c.address());
    text("buildingName", c.has_building_name(), c.building_name());
    text("displayname", c.has_display_name(), c.display_name());
    text("remotepath", c.has_remote_path(), c.remote_path());
    text("secretkey", c.has_secret_key(), c.secret_key());
    number("filelength", c.has_file_length(), c.file_length());
    text("action", c.has_action(), c.action());
    list("params", commandParams_);
    text("event", c.has_custom_event(), c.custom_event());
    list("customexts", customExts_);
    number("duration", c.has_duration(), c.duration());
    size("size", c.has_size(), c.size());
    text("thumbnailremotepath", c.has_thumbnail_remote_path(), c.thumbnail_remote_path());
    text("thumbnailsecretkey", c.has_thumbnail_secret_key(), c.thumbnail_secret_key());
    text("thumbnaildisplayname", c.has_thumbnail_display_name(), c.thumbnail_display_name());
    number("thumbnailfilelength", c.has_thumbnail_file_length(), c.thumbnail_file_length());
    size("thumbnailsize", c.has_thumbnail_size(), c.thumbnail_size());
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix
