#pragma once

#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/jid.pb.h"

namespace quorvix {
namespace protocol {

// The service's public chat domain, used where an address names the service itself.
inline constexpr char kDefaultChatDomain[] = "chat.quorvix.io";

// A party on the service: app key, user name, domain and client resource.
class JID : public BaseNode {
public:
    // The whole text goes to `name`; no separator is looked for.
    explicit JID(const std::string& name);
    JID(const std::string& name, const std::string& appKey, const std::string& domain,
        const std::string& clientResource);
    explicit JID(const quorvix::pb::JID& jid);
    JID(const JID& other);
    JID& operator=(const JID& other);
    ~JID() override;

    const std::string& appkey() const;
    const std::string& userName() const;
    const std::string& domain() const;
    const std::string& clientResource() const;

    void setAppkey(const std::string& s);
    void setUserName(const std::string& s);
    void setDomain(const std::string& s);
    void setClientResource(const std::string& s);

    // appkey_name@domain, each separator dropped when a side is empty.
    std::string bare() const;
    // bare()/resource.
    std::string full() const;

    std::string toString() override;

    // Heap copy of the record; the caller owns it.
    quorvix::pb::JID* clone() const;
    const quorvix::pb::JID& pb() const { return *jid_; }

private:
    quorvix::pb::JID* jid_;
};

}  // namespace protocol
}  // namespace quorvix
