#pragma once

#include <mutex>
#include <string>

#include "src/qxapclientmanagerinterface.h"
#include "src/utils/qxstl.h"

namespace quorvix {

// The core's access-point client manager. Without the acceleration engine in this
// build it keeps what it is told (key, region, report switch, listeners) and asks
// no access point: a server-list request goes unanswered, so callers fall back to
// their own fetch once their wait runs out.
class QXAPClientManager : public QXAPClientManagerInterface {
public:
    explicit QXAPClientManager(const std::string& workPath);
    ~QXAPClientManager() override = default;
    QXAPClientManager(const QXAPClientManager&) = delete;
    QXAPClientManager& operator=(const QXAPClientManager&) = delete;

    void init(const std::string& appKey, const std::string& region);

    void addListener(QXAPClientListener* listener) override;
    void enableDataReport(bool enable) override;
    void removeListener(QXAPClientListener* listener) override;
    void sendConfRequest() override;

    std::string workPath() const;
    std::string appKey() const;
    std::string region() const;
    bool dataReportEnabled() const;
    int confRequestCount() const;
    size_t listenerCount() const { return mListeners.size(); }

private:
    mutable std::mutex mMutex;
    std::string mWorkPath;
    std::string mAppKey;
    std::string mRegion;
    bool mDataReport = false;
    int mConfRequests = 0;
    QXSet<QXAPClientListener*> mListeners;
};

}  // namespace quorvix
