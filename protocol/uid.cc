/*
 * Keeps an address as a protobuf record and composes its text form: full() extends bare() with the
 * resource, and toString() returns full(). Each object owns its record, so copying duplicates it
 * and assignment overwrites it in place. The string getters return references into that record.
 */
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

JID::JID(const std::string& name) : jid_(new quorvix::pb::JID) {
    if (!name.empty()) jid_->set_name(name);
}

JID::JID(const std::string& name, const std::string& appKey, const std::string& domain,
         const std::string& clientResource)
    : jid_(new quorvix::pb::JID) {
    // Empty parts stay absent in the record, while the setters below mark a field present even for
    // an empty string.
    if (!name.empty()) jid_->set_name(name);
    if (!appKey.empty()) jid_->set_app_key(appKey);
    if (!domain.empty()) jid_->set_domain(domain);
    if (!clientResource.empty()) jid_->set_client_resource(clientResource);
}

JID::JID(const quorvix::pb::JID& jid) : jid_(new quorvix::pb::JID(jid)) {}

JID::JID(const JID& other) : BaseNode(other), jid_(new quorvix::pb::JID(*other.jid_)) {}

JID& JID::operator=(const JID& other) {
    if (this != &other) jid_->CopyFrom(*other.jid_);
    return *this;
}

JID::~JID() { delete jid_; }

const std::string& JID::appkey() const { return jid_->app_key(); }
const std::string& JID::userName() const { return jid_->name(); }
const std::string& JID::domain() const { return jid_->domain(); }
const std::string& JID::clientResource() const { return jid_->client_resource(); }

void JID::setAppkey(const std::string& s) { jid_->set_app_key(s); }
void JID::setUserName(const std::string& s) { jid_->set_name(s); }
void JID::setDomain(const std::string& s) { jid_->set_domain(s); }
void JID::setClientResource(const std::string& s) { jid_->set_client_resource(s); }

std::string JID::bare() const {
    std::string text = jid_->app_key();
    // App key "k", name "bob" and domain "d" give "k_bob@d"; without the app key it is "bob@d".
    if (!text.empty() && !jid_->name().empty()) text += "_";
    text += jid_->name();
    // Only the domain decides about the "@", so a domain alone gives "@d".
    if (!jid_->domain().empty()) {
        text += "@";
        text += jid_->domain();
    }
    return text;
}

std::string JID::full() const {
    std::string text = bare();
    // With nothing before it the resource stands alone, without a slash.
    if (!text.empty() && !jid_->client_resource().empty()) text += "/";
    text += jid_->client_resource();
    return text;
}

std::string JID::toString() { return full(); }

quorvix::pb::JID* JID::clone() const { return new quorvix::pb::JID(*jid_); }

}  // namespace protocol
}  // namespace quorvix
