#pragma once

#include <cstdint>
#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/statisticsbody.pb.h"

namespace quorvix {
namespace protocol {

// A small record about the client's session, sent as the presence report.
class StatisticsBody : public BaseNode {
public:
    enum Operation {
        INFORMATION = 0,
        USER_REMOVED = 1,
        USER_LOGIN_ANOTHER_DEVICE = 2,
        USER_KICKED_BY_CHANGE_PASSWORD = 3,
        USER_KICKED_BY_OTHER_DEVICE = 4,
    };

    StatisticsBody();
    explicit StatisticsBody(const quorvix::pb::StatisticsBody& body);
    // A decoding failure keeps whatever was decoded before it.
    explicit StatisticsBody(const std::string& bytes);
    ~StatisticsBody() override;

    StatisticsBody(const StatisticsBody&) = delete;
    StatisticsBody& operator=(const StatisticsBody&) = delete;

    bool parseFromString(const std::string& bytes);

    // `operation`, -1 when absent.
    int operation() const;
    void setOperation(Operation op);
    // The setters keep the low 32 bits.
    unsigned int imTime() const;
    void setImTime(int64_t time);
    unsigned int chatTime() const;
    void setChatTime(int64_t time);
    void setLocation(const std::string& location);
    std::string getLocation() const;

    std::string serialize2String() const;

    std::string toString() override;

private:
    quorvix::pb::StatisticsBody* pb_;
};

}  // namespace protocol
}  // namespace quorvix
