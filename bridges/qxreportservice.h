#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "src/iqxreportservice.h"
#include "src/qxapclientmanagerinterface.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXTimer;

// Encodes the core's report records, numbers them, keeps each until the reporting service acknowledges its number
// and sends the unacknowledged ones again after every connect of the reporting link.
class QXReportService : public QXAPClientListener, public IQXReportService {
public:
    static constexpr size_t kMaxPendingItems = 1001;
    static constexpr size_t kMaxQueuedOperations = 51;
    static constexpr size_t kResendAtOnceLimit = 49;
    static constexpr int kResendBatch = 50;
    static constexpr int kSdkInitId = 9674;
    static constexpr int kSdkApiId = 9675;

    explicit QXReportService(std::shared_ptr<QXAPClientManagerInterface> apClient);
    ~QXReportService() override;
    QXReportService(const QXReportService&) = delete;
    QXReportService& operator=(const QXReportService&) = delete;

    void onReceiveDNSConfig(const std::string&) override {}
    void onArgusConnect() override;
    void onArgusDisconnect() override {}
    void onArgusReceiveResponse(const int& seq) override;
    void onArgusReceiveOption(int option, int value) override;
    void sendReportItem(const QXDataReportInterface::QXSysProperty& property) override;
    void sendReportItem(const QXRequestReport::Operation& operation) override;

    // The serialized ArgusData records of a session record and of an operation.
    static std::string encode(const QXDataReportInterface::QXSysProperty& property, int vid);
    static std::string encode(const QXRequestReport::SubRequestServerApi& event, int vid);

    size_t pendingCount() const;
    size_t queuedOperations() const;
    size_t queuedSysProperties() const;

private:
    void sendReportItemImpl(const QXDataReportInterface::QXSysProperty& property);
    void sendReportItemImpl(const QXRequestReport::Operation& operation);
    int option() const;
    void numberAndSend(const std::function<std::string(int vid)>& encodeWithVid);
    void insertreportItem(int seq, const std::string& bytes);
    void eraseReportItem(int seq);
    void resendReportItems();
    void resendBatch();

    QXMap<int, std::string> mPending;
    std::shared_ptr<QXAPClientManagerInterface> mApClient;
    std::shared_ptr<QXTimer> mResendTimer;
    // These five are read and written under the pending map's mutex.
    int mNextSeq = 1;
    int mResendLower = 0;
    int mResendCursor = 0;
    int mOption = -1;
    int mVid = 0;
    mutable std::recursive_mutex mSysMutex;
    std::list<QXDataReportInterface::QXSysProperty> mSysQueue;
    mutable std::recursive_mutex mOperationMutex;
    std::list<QXRequestReport::Operation> mOperationQueue;
};

}  // namespace quorvix
