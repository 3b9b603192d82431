#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "src/iqxreportservice.h"
#include "src/qxapclientmanagerinterface.h"

namespace quorvix {

// Sends the data report's records over the reporting link. Until the link has said
// whether reporting is on, records wait in memory; option 0 drops them, any other
// option sends them.
class QXReportService : public QXAPClientListener, public IQXReportService {
public:
    // At most this many operation records wait; the oldest goes first.
    static constexpr size_t kMaxQueuedOperations = 51;
    // The link's option while it has not told one.
    static constexpr int kOptionUnknown = -1;

    // Where records go once sent; the engine's reporting link in a full build.
    struct Sender {
        std::function<void(const QXDataReportInterface::QXSysProperty&)> sysProperty;
        std::function<void(const QXRequestReport::Operation&)> operation;
    };

    explicit QXReportService(std::shared_ptr<QXAPClientManagerInterface> apClient);
    ~QXReportService() override;
    QXReportService(const QXReportService&) = delete;
    QXReportService& operator=(const QXReportService&) = delete;

    void sendReportItem(const QXDataReportInterface::QXSysProperty& property) override;
    void sendReportItem(const QXRequestReport::Operation& operation) override;

    // The reporting link's option: 0 reporting off, other values on.
    void onArgusReceiveOption(int option, int value) override;
    void setLinkOption(int option);
    int linkOption() const;

    void setSender(Sender sender);
    size_t queuedSysProperties() const;
    size_t queuedOperations() const;
    // Front of the operation queue is the oldest record.
    std::deque<QXRequestReport::Operation> queuedOperationRecords() const;

private:
    std::shared_ptr<QXAPClientManagerInterface> mApClient;
    mutable std::mutex mMutex;
    int mOption = kOptionUnknown;
    std::deque<QXDataReportInterface::QXSysProperty> mSysQueue;
    std::deque<QXRequestReport::Operation> mOperationQueue;
    Sender mSender;
};

}  // namespace quorvix
