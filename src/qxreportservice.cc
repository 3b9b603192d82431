/*
 * Holds report records back until the reporting link's option is known, then forwards or discards
 * them. Both sendReportItem overloads decide under mMutex whether to queue, drop or send, and
 * setLinkOption empties the queues once an option arrives. Sender callbacks run after the mutex is
 * released, on the thread that called in. A record that reaches the sending step while its
 * callback is empty is discarded, so setSender belongs before the first option.
 */
#include "src/qxreportservice.h"

#include <utility>

#include "src/utils/qxlog.h"

namespace quorvix {

QXReportService::QXReportService(std::shared_ptr<QXAPClientManagerInterface> apClient)
    : mApClient(std::move(apClient)) {
    // The client is handed a raw pointer to this object, which the destructor has to take back. A
    // null client is accepted; the option then has to come through setLinkOption.
    if (mApClient) mApClient->addListener(this);
}

QXReportService::~QXReportService() {
    // The client is shared and may outlive this service, so the pointer must not stay registered.
    if (mApClient) mApClient->removeListener(this);
}

void QXReportService::sendReportItem(const QXDataReportInterface::QXSysProperty& property) {
    std::function<void(const QXDataReportInterface::QXSysProperty&)> send;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOption == kOptionUnknown) {
            mSysQueue.push_back(property);
            QXLog::getInstance(0).getDebugLogStream()
                << "QXReportService: sdk record queued until the link tells its option";
            return;
        }
        if (mOption == 0) return;
        // Copied so the call below runs without mMutex, which is not recursive: a callback that
        // asked for linkOption() under it would block itself.
        send = mSender.sysProperty;
    }
    if (send) send(property);
}

void QXReportService::sendReportItem(const QXRequestReport::Operation& operation) {
    std::function<void(const QXRequestReport::Operation&)> send;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOption == kOptionUnknown) {
            while (mOperationQueue.size() >= kMaxQueuedOperations) mOperationQueue.pop_front();
            // The loop above has made room: with 51 waiting it drops the front one, and this push
            // brings the 50 left back to 51.
            mOperationQueue.push_back(operation);
            return;
        }
        if (mOption == 0) return;
        send = mSender.operation;
    }
    if (send) send(operation);
}

void QXReportService::onArgusReceiveOption(int option, int value) {
    (void)value;
    setLinkOption(option);
}

void QXReportService::setLinkOption(int option) {
    std::deque<QXDataReportInterface::QXSysProperty> properties;
    std::deque<QXRequestReport::Operation> operations;
    Sender sender;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOption = option;
        // Going back to unknown keeps the queues and makes later records wait again.
        if (option == kOptionUnknown) return;
        // Reporting off: what waited is dropped, like every later record.
        properties.swap(mSysQueue);
        // Swapping empties the member queues under the lock and leaves the records in locals, to
        // be sent, or destroyed on return when the option is 0.
        operations.swap(mOperationQueue);
        if (option == 0) return;
        sender = mSender;
    }
    QXLog::getInstance(0).getDebugLogStream() << "QXReportService: sending " << properties.size()
                                              << " queued sdk records and " << operations.size()
                                              << " queued operations";
    // Waiting properties all go before waiting operations, oldest first within each queue.
    for (const auto& p : properties) {
        if (sender.sysProperty) sender.sysProperty(p);
    }
    for (const auto& o : operations) {
        if (sender.operation) sender.operation(o);
    }
}

int QXReportService::linkOption() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOption;
}

void QXReportService::setSender(Sender sender) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSender = std::move(sender);
}

size_t QXReportService::queuedSysProperties() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSysQueue.size();
}

size_t QXReportService::queuedOperations() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOperationQueue.size();
}

std::deque<QXRequestReport::Operation> QXReportService::queuedOperationRecords() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy, so the caller can walk it while other threads go on queueing.
    return mOperationQueue;
}

}  // namespace quorvix
