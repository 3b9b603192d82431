/*
 * Wraps an owned schema record of the login exchange with typed accessors, a binary encoding and a
 * text form for logs. Getters and setters work straight on the record, so serialize2String()
 * reflects each accepted change. Only status_ stands apart: the parsing constructor builds it from
 * the record, and the setters and assignment leave it alone. toString() writes the fields that are
 * present and masks the credentials.
 */
#include "protocol/provision.h"

namespace quorvix {
namespace protocol {

namespace {
using PbProvision = quorvix::pb::Provision;
const char kMasked[] = "***";
}  // namespace

Provision::Provision() : provision_(new PbProvision) {}

Provision::Provision(const std::string& bytes) : provision_(new PbProvision) {
    // A damaged record keeps what was read before the damage; nothing to report.
    (void)provision_->ParseFromString(bytes);
    // Presence is tested because reading an absent status yields a default record, and a wrapper
    // around that would look like a real answer.
    if (provision_->has_status()) status_ = new Status(provision_->status());
}

Provision& Provision::operator=(const Provision& other) {
    // CopyFrom replaces the whole record, so a field that is unset in the source ends up unset
    // here too.
    if (this != &other) provision_->CopyFrom(*other.provision_);
    return *this;
}

Provision::~Provision() {
    // Null when no status was received, which delete accepts.
    delete status_;
    delete provision_;
}

// Encodes the record alone, without looking at status_. Credentials are written in full here,
// unlike in toString().
std::string Provision::serialize2String() const {
    std::string bytes;
    provision_->SerializeToString(&bytes);
    return bytes;
}

// An unset field reads as the schema's default, as in the other plain getters; pb().has_os_type()
// tells the two cases apart.
Provision::OsType Provision::osType() const { return static_cast<OsType>(provision_->os_type()); }

void Provision::setOsType(OsType type) {
    // A rejected value leaves the former one in place and the caller is not told.
    if (PbProvision::OsType_IsValid(type)) provision_->set_os_type(static_cast<PbProvision::OsType>(type));
}

// The string getters return references into the record, so a later setter for the field, an
// assignment or destruction can change or end what they refer to.
const std::string& Provision::version() const { return provision_->version(); }
void Provision::setVersion(const std::string& version) { provision_->set_version(version); }

Provision::NetworkType Provision::networkType() const {
    return static_cast<NetworkType>(provision_->network_type());
}

void Provision::setNetworkType(NetworkType type) {
    if (PbProvision::NetworkType_IsValid(type)) {
        provision_->set_network_type(static_cast<PbProvision::NetworkType>(type));
    }
}

const std::string& Provision::appSign() const { return provision_->app_sign(); }
void Provision::setAppSign(const std::string& sign) { provision_->set_app_sign(sign); }

Provision::CompressType Provision::compressType() const {
    // Element 0 of an empty list must not be read, so the size is checked first. Later elements
    // are ignored: a list of COMPRESS_ZLIB, COMPRESS_NONE reads as COMPRESS_ZLIB.
    if (provision_->compress_type_size() == 0) return COMPRESS_NONE;
    return static_cast<CompressType>(provision_->compress_type(0));
}

void Provision::setCompressType(CompressType type) {
    if (!PbProvision::CompressType_IsValid(type)) return;
    // Adding only appends. Without the clear, setting COMPRESS_ZLIB and then COMPRESS_NONE would
    // leave both, and compressType() would still return COMPRESS_ZLIB. The validity check comes
    // first so that a rejected value does not empty the list.
    provision_->clear_compress_type();
    provision_->add_compress_type(static_cast<PbProvision::CompressType>(type));
}

EncryptType Provision::encryptType() const {
    if (provision_->encrypt_type_size() == 0) return ENCRYPT_NONE;
    return static_cast<EncryptType>(provision_->encrypt_type(0));
}

void Provision::setEncryptType(EncryptType type) {
    if (!quorvix::pb::EncryptType_IsValid(type)) return;
    // Cleared for the same reason as the compression list: encryptType() reads the first element
    // only.
    provision_->clear_encrypt_type();
    provision_->add_encrypt_type(static_cast<quorvix::pb::EncryptType>(type));
}

const std::string& Provision::encryptKey() const { return provision_->encrypt_key(); }
void Provision::setEncryptKey(const std::string& key) { provision_->set_encrypt_key(key); }
const std::string& Provision::deviceUuid() const { return provision_->device_uuid(); }
void Provision::setDeviceUuid(const std::string& uuid) { provision_->set_device_uuid(uuid); }
bool Provision::isManualLogin() const { return provision_->is_manual_login(); }
void Provision::setIsManualLogin(bool manual) { provision_->set_is_manual_login(manual); }
// The password has no getter in this class; it can be read back only through pb() or the encoded
// bytes.
void Provision::setPassword(const std::string& password) { provision_->set_password(password); }
const std::string& Provision::deviceName() const { return provision_->device_name(); }
void Provision::setDeviceName(const std::string& name) { provision_->set_device_name(name); }
const std::string& Provision::resource() const { return provision_->resource(); }
void Provision::setResource(const std::string& resource) { provision_->set_resource(resource); }
const std::string& Provision::auth() const { return provision_->auth(); }
void Provision::setAuth(const std::string& auth) { provision_->set_auth(auth); }
const std::string& Provision::appId() const { return provision_->app_id(); }
void Provision::setAppId(const std::string& appId) { provision_->set_app_id(appId); }
const std::string& Provision::serviceId() const { return provision_->service_id(); }
void Provision::setServiceId(const std::string& serviceId) { provision_->set_service_id(serviceId); }
const std::string& Provision::action_version() const { return provision_->action_version(); }
void Provision::setActionVersion(const std::string& version) { provision_->set_action_version(version); }

// Builds the text in the base node, each property name directly before its value. Fields are
// chosen by presence, not by value: a manual login flag set to false is written, one that was
// never set is not.
std::string Provision::toString() {
    const PbProvision& p = *provision_;
    startObj();
    if (p.has_os_type()) {
        setProperty("os_type");
        setValue(static_cast<long long>(p.os_type()));
    }
    if (p.has_version()) {
        setProperty("version");
        setValue(p.version());
    }
    if (p.has_network_type()) {
        setProperty("network_type");
        setValue(static_cast<long long>(p.network_type()));
    }
    if (p.has_app_sign()) {
        setProperty("app_sign");
        setValue(p.app_sign());
    }
    if (p.compress_type_size() > 0) {
        setProperty("compress_type");
        startArray();
        // The two known types are written by name and other values as numbers, so they still show
        // up in the text.
        for (int type : p.compress_type()) {
            if (type == PbProvision::COMPRESS_NONE) {
                setValue("COMPRESS_NONE");
            } else if (type == PbProvision::COMPRESS_ZLIB) {
                setValue("COMPRESS_ZLIB");
            } else {
                setValue(static_cast<long long>(type));
            }
        }
        endArray();
    }
    if (p.encrypt_type_size() > 0) {
        setProperty("encrypt_type");
        startArray();
        for (int type : p.encrypt_type()) setValue(static_cast<long long>(type));
        endArray();
    }
    // Credentials never reach the log.
    if (p.has_encrypt_key()) {
        setProperty("encrypt_key");
        // The fixed mask shows that a key is present without giving away its length.
        setValue(kMasked);
    }
    // Shows the wrapper made by the parsing constructor, so a record built with the default
    // constructor prints no status.
    if (status_ != nullptr) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (p.has_device_uuid()) {
        setProperty("device_uuid");
        setValue(p.device_uuid());
    }
    if (p.has_is_manual_login()) {
        setProperty("is_manual_login");
        setValue(p.is_manual_login());
    }
    if (p.has_device_name()) {
        setProperty("device_name");
        setValue(p.device_name());
    }
    if (p.has_resource()) {
        setProperty("resource");
        setValue(p.resource());
    }
    if (p.has_password()) {
        setProperty("password");
        setValue(kMasked);
    }
    if (p.has_auth()) {
        setProperty("auth");
        setValue(kMasked);
    }
    if (p.has_app_id()) {
        // This name and serviceId are in camel case, unlike the other properties, so a search of
        // the log text must spell them that way.
        setProperty("appId");
        setValue(p.app_id());
    }
    if (p.has_service_id()) {
        setProperty("serviceId");
        setValue(p.service_id());
    }
    if (p.has_action_version()) {
        setProperty("action_version");
        setValue(p.action_version());
    }
    endObj();
    // The qualified call returns the text built above; an unqualified one would enter this
    // override again without end.
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix
