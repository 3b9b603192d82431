/*
 * Builds, decodes and frames the outer envelope that carries a sync, unread or provision message.
 * Outgoing envelopes take the serialised inner message as payload; the setters add options, and
 * serialize2String() can encrypt and compress before it puts a length prefix in front. Incoming
 * bytes go through reparse(), which expects them without that prefix. A decoding constructor that
 * fails drops record_, after which getters return fallback values, setters do nothing, and both
 * the debug text and the serialised bytes come out empty.
 */
#include "protocol/msync.h"

namespace quorvix {
namespace protocol {

namespace {

// Lets payload() return a reference even without a record; a temporary string would be gone by the
// time the caller reads it.
const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

const char* commandName(int command) {
    switch (command) {
        case quorvix::pb::MSync::SYNC:
            return "SYNC";
        case quorvix::pb::MSync::UNREAD:
            return "UNREAD";
        case quorvix::pb::MSync::NOTICE:
            return "NOTICE";
        case quorvix::pb::MSync::PROVISION:
            return "PROVISION";
        default:
            return nullptr;
    }
}

}  // namespace

MSync::MSync(Provision::CompressType compress, quorvix::pb::MSync::Command command, const std::string& payload)
    : record_(new quorvix::pb::MSync) {
    record_->set_version(quorvix::pb::MSync::MSYNC_V1);
    record_->set_command(command);
    record_->set_payload(payload);
    // Only records the wanted algorithm; serialize2String() does the packing and removes the field
    // if none took place.
    record_->set_compress_algorimth(static_cast<uint32_t>(compress));
}

MSync::MSync(const SyncUL& sync, Provision::CompressType compress)
    : MSync(compress, quorvix::pb::MSync::SYNC, sync.serialize2String()) {}

MSync::MSync(const UnreadUL& unread, Provision::CompressType compress)
    : MSync(compress, quorvix::pb::MSync::UNREAD, unread.serialize2String()) {}

MSync::MSync(const UnreadUL& unread, const JID& guid, const std::string& auth, Provision::CompressType compress)
    : MSync(compress, quorvix::pb::MSync::UNREAD, unread.serialize2String()) {
    record_->mutable_guid()->CopyFrom(guid.pb());
    // An empty auth leaves the field absent instead of sending it present but empty.
    if (!auth.empty()) {
        record_->set_auth(auth);
    }
}

MSync::MSync(const Provision& provision, Provision::CompressType compress)
    : MSync(compress, quorvix::pb::MSync::PROVISION, provision.serialize2String()) {}

MSync::MSync(const Provision& provision, const JID& guid, const std::string& auth, Provision::CompressType compress)
    : MSync(compress, quorvix::pb::MSync::PROVISION, provision.serialize2String()) {
    record_->mutable_guid()->CopyFrom(guid.pb());
    if (!auth.empty()) {
        record_->set_auth(auth);
    }
}

MSync::MSync(const std::string& bytes) : MSync(bytes.data(), bytes.size()) {}

MSync::MSync(const char* data, size_t size) : record_(new quorvix::pb::MSync) {
    if (!reparse(data, size)) {
        record_.reset();
    }
}

MSync::MSync() : record_(new quorvix::pb::MSync) {}

// Reuses the record, so one object can decode several envelopes in turn. It needs record_ to
// exist, which a failed decoding constructor does not leave behind. Unlike those constructors, a
// failure here keeps the record with whatever was read.
bool MSync::reparse(const char* data, size_t size) {
    record_->Clear();
    // ParseFromArray() takes an int, so a size above INT32_MAX is refused before the cast could
    // change it; the record is then empty because of the Clear() above.
    parsed_ = size <= static_cast<size_t>(INT32_MAX) && record_->ParseFromArray(data, static_cast<int>(size));
    return parsed_;
}

MSync::~MSync() = default;

void MSync::setEncryptType(EncryptType type) {
    if (!record_) {
        return;
    }
    // The field is repeated, and encryptType() and serialize2String() look at entry 0, so old
    // entries go before the new one is added.
    record_->clear_encrypt_type();
    const int value = static_cast<int>(type);
    // The generated setter only takes known values.
    record_->add_encrypt_type(quorvix::pb::EncryptType_IsValid(value) ? static_cast<quorvix::pb::EncryptType>(value)
                                                                      : quorvix::pb::ENCRYPT_NONE);
}

void MSync::setEncryptKey(const std::string& key) {
    if (record_) {
        record_->set_encrypt_key(key);
    }
}

void MSync::setGuid(const JID& guid) {
    if (record_) {
        record_->mutable_guid()->CopyFrom(guid.pb());
    }
}

void MSync::setAuth(const std::string& auth) {
    if (record_) {
        record_->set_auth(auth);
    }
}

void MSync::setCompressAlgorithm(int algorithm) {
    if (record_) {
        record_->set_compress_algorimth(static_cast<uint32_t>(algorithm));
    }
}

void MSync::setCrypto(int crypto) {
    if (record_) {
        record_->set_crypto(static_cast<uint32_t>(crypto));
    }
}

void MSync::setUserAgent(const std::string& userAgent) {
    if (record_) {
        record_->set_user_agent(userAgent);
    }
}

void MSync::setPov(int pov) {
    if (record_) {
        // Sign-extended on the way: -1 becomes 18446744073709551615.
        record_->set_pov(static_cast<uint64_t>(static_cast<int64_t>(pov)));
    }
}

uint32_t MSync::command() const {
    if (!record_ || !record_->has_command()) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(record_->command());
}

int MSync::compressAlgorithm() const {
    return record_ ? static_cast<int>(record_->compress_algorimth()) : 0;
}

EncryptType MSync::encryptType() const {
    if (!record_ || record_->encrypt_type_size() == 0) {
        return static_cast<EncryptType>(quorvix::pb::ENCRYPT_NONE);
    }
    return static_cast<EncryptType>(record_->encrypt_type(0));
}

const std::string& MSync::payload() const { return record_ ? record_->payload() : emptyString(); }

// Transforms the payload inside the record, encryption first and compression second, so a reader
// has to unpack before decrypting. Afterwards payload() returns the transformed bytes, and a
// second call would start from those.
std::string MSync::serialize2String(CompressionBase* compression, CryptoHandler* crypto) {
    if (!record_) {
        return std::string();
    }
    if (crypto != nullptr && record_->encrypt_type_size() > 0 && record_->encrypt_type(0) > 0) {
        std::string encrypted = crypto->symmetricEncrypt(record_->payload());
        if (!encrypted.empty()) {
            record_->mutable_payload()->swap(encrypted);
        }
    }
    bool compressed = false;
    // Compared as int, so an algorithm set as -1 counts as none, just as 0 does.
    if (compression != nullptr && static_cast<int>(record_->compress_algorimth()) > 0) {
        std::string packed;
        if (compression->compress(record_->payload(), packed)) {
            record_->mutable_payload()->swap(packed);
            compressed = true;
        }
    }
    if (!compressed) {
        // The field would announce a packed payload, so it must not survive when compression was
        // skipped or failed.
        record_->clear_compress_algorimth();
    }

    const size_t length = record_->ByteSizeLong();
    // The prefix has four bytes and cannot describe a longer record.
    if (length > UINT32_MAX) {
        return std::string();
    }
    std::string frame(4 + length, '\0');
    // Big-endian length of the record without the prefix: 300 is 0x012C and gives the bytes 00 00
    // 01 2C.
    frame[0] = static_cast<char>((length >> 24) & 0xFF);
    frame[1] = static_cast<char>((length >> 16) & 0xFF);
    frame[2] = static_cast<char>((length >> 8) & 0xFF);
    frame[3] = static_cast<char>(length & 0xFF);
    // Relies on the sizes cached by ByteSizeLong() above, so the record must not change between
    // the two calls.
    record_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&frame[4]));
    return frame;
}

std::string MSync::debugStringWithPayload(const std::string& payloadText, size_t payloadOmitted) {
    if (!record_) {
        return std::string();
    }
    const quorvix::pb::MSync& r = *record_;
    startObj();
    if (r.has_version()) {
        setProperty("verison");
        setValue(r.version() == quorvix::pb::MSync::MSYNC_V2 ? "MSYNC_V2" : "MSYNC_V1");
    }
    if (r.has_guid()) {
        setProperty("guid");
        setValue(JID(r.guid()).full());
    }
    if (r.has_auth()) {
        setProperty("auth");
        // Shows that the field is present without printing its value; encrypt_key below gets the
        // same mask.
        setValue("***");
    }
    if (r.has_compress_algorimth()) {
        setProperty("compress_algorimth");
        setValue(static_cast<unsigned long long>(r.compress_algorimth()));
    }
    if (r.has_crypto()) {
        setProperty("crypto");
        setValue(static_cast<unsigned long long>(r.crypto()));
    }
    if (r.has_user_agent()) {
        setProperty("user_agent");
        setValue(r.user_agent());
    }
    if (r.has_pov()) {
        setProperty("pov");
        setValue(static_cast<unsigned long long>(r.pov()));
    }
    if (r.has_command()) {
        setProperty("command");
        const char* name = commandName(r.command());
        if (name != nullptr) {
            setValue(name);
        } else {
            setValue(static_cast<long long>(r.command()));
        }
    }
    if (r.has_device_id()) {
        setProperty("device_id");
        setValue(static_cast<unsigned long long>(r.device_id()));
    }
    if (r.encrypt_type_size() > 0) {
        setProperty("encrypt_type");
        startArray();
        for (int i = 0; i < r.encrypt_type_size(); ++i) {
            setValue(static_cast<long long>(r.encrypt_type(i)));
        }
        endArray();
    }
    if (r.has_encrypt_key()) {
        setProperty("encrypt_key");
        setValue("***");
    }
    // The caller supplies this text; the record's own payload bytes are not printed here, and an
    // empty text leaves the property out.
    if (!payloadText.empty()) {
        setProperty("payload");
        setValue(payloadText, payloadOmitted);
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix
