/*
 * Turns session records and operations into wrapped protobuf bytes and hands them to the
 * access-point client under rising sequence numbers. While the option is still -1, both kinds wait
 * unencoded in their own queues; option 0 drops new records, and option 1 drains the queues. A
 * sent record stays in the pending map until a response carries its number or a full map pushes it
 * out. A connect of the link replays what is left, at once or in timed batches. Where two locks
 * nest here, the queue's mutex is taken first and the pending map's second.
 */
#include "bridges/qxreportservice.h"

#include <iterator>

#include "bridges/qxbridgetiming.h"
#include "protocol/generated/argusdata.pb.h"
#include "protocol/generated/argussdkapi.pb.h"
#include "protocol/generated/argussdkinit.pb.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxtimer.h"

namespace quorvix {

namespace {

constexpr int kProduct = 1;

// The envelope's id tells the two kinds of payload apart: 9674 for a session record, 9675 for a
// request.
std::string wrap(int id, const std::string& message) {
    pb::ArgusData data;
    data.set_id(id);
    data.set_msg(message);
    return data.SerializeAsString();
}

}  // namespace

// The timer is created idle; its real period and callback are given when a batched resend starts.
// Registering in the body means every member is built before a callback can arrive.
QXReportService::QXReportService(std::shared_ptr<QXAPClientManagerInterface> apClient)
    : mApClient(std::move(apClient)), mResendTimer(std::make_shared<QXTimer>(-1, nullptr, false)) {
    if (mApClient) mApClient->addListener(this);
}

// Leaves the client's listeners and cancels the timer before emptying the containers, as both
// paths lead back into them.
QXReportService::~QXReportService() {
    if (mApClient) mApClient->removeListener(this);
    if (mResendTimer->isRunning()) mResendTimer->cancel();
    {
        std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
        mPending.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mOperationMutex);
        mOperationQueue.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(mSysMutex);
    mSysQueue.clear();
}

std::string QXReportService::encode(const QXDataReportInterface::QXSysProperty& p, int vid) {
    pb::ArgusSdkInit init;
    init.set_lts(p.initTime);
    init.set_vid(vid);
    init.set_appkey(p.appKey);
    init.set_sdk_service_id(p.serviceId);
    init.set_os(p.os);
    init.set_sdk_version(p.sdkVersion);
    init.set_sdk_product(kProduct);
    init.set_device_id(p.deviceUuid);
    init.set_did(p.deviceDid);
    init.set_net(p.networkType);
    return wrap(kSdkInitId, init.SerializeAsString());
}

std::string QXReportService::encode(const QXRequestReport::SubRequestServerApi& e, int vid) {
    pb::ArgusSdkApi api;
    api.set_lts(e.timestamp);
    api.set_vid(vid);
    api.set_uid(e.uid);
    api.set_sdk_service_id(e.serviceId);
    api.set_operation_id(e.operationId);
    api.set_operation_name(e.operationName);
    api.set_operation_type(e.category);
    api.set_requestid(e.requestId);
    api.set_subrequestid(std::to_string(e.attempt));
    api.set_net(e.networkType);
    api.set_request_method(e.method);
    api.set_request_url(e.url);
    api.set_request_name(e.name);
    api.set_request_elapse(e.elapsed);
    api.set_msg_id(e.extra);
    api.set_access_channel(e.host);
    api.set_is_success(e.success);
    api.set_sdk_product(kProduct);
    api.set_is_last_api(e.isOperationEnd);
    api.set_code(e.code);
    api.set_code_desc(e.description);
    api.set_appkey(e.appKey);
    return wrap(kSdkApiId, api.SerializeAsString());
}

int QXReportService::option() const {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    return mOption;
}

void QXReportService::sendReportItem(const QXDataReportInterface::QXSysProperty& property) {
    const int current = option();
    if (current == 0) return;
    if (current == -1) {
        std::lock_guard<std::recursive_mutex> lock(mSysMutex);
        mSysQueue.push_back(property);
        return;
    }
    sendReportItemImpl(property);
}

void QXReportService::sendReportItem(const QXRequestReport::Operation& operation) {
    const int current = option();
    if (current == 0) return;
    if (current == -1) {
        // At the limit of 51 the oldest operation makes room, so a 52nd pushes out the first.
        std::lock_guard<std::recursive_mutex> lock(mOperationMutex);
        while (mOperationQueue.size() >= kMaxQueuedOperations) mOperationQueue.pop_front();
        mOperationQueue.push_back(operation);
        return;
    }
    sendReportItemImpl(operation);
}

void QXReportService::sendReportItemImpl(const QXDataReportInterface::QXSysProperty& property) {
    numberAndSend([&](int vid) { return encode(property, vid); });
}

void QXReportService::sendReportItemImpl(const QXRequestReport::Operation& operation) {
    // Each request becomes a record with its own number, so an operation without requests sends
    // nothing.
    for (const auto& event : operation.requests) numberAndSend([&](int vid) { return encode(event, vid); });
}

// The bytes are stored before they are sent, so a quick response finds its entry to erase. A
// resend repeats these bytes unchanged, with the vid they were encoded with. Without a client the
// record is still numbered and kept.
void QXReportService::numberAndSend(const std::function<std::string(int vid)>& encodeWithVid) {
    std::string bytes;
    int seq;
    {
        // The number, the vid and the stored copy go together, so concurrent senders never share a number.
        std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
        bytes = encodeWithVid(mVid);
        seq = mNextSeq++;
        insertreportItem(seq, bytes);
    }
    if (mApClient) mApClient->sendDataReport(bytes, seq);
}

void QXReportService::insertreportItem(int seq, const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    // The first key is the lowest number, so a full map gives up its oldest record, which is then
    // no longer resent.
    if (mPending.size() >= kMaxPendingItems) mPending.erase(mPending.begin());
    mPending.insert({seq, bytes});
}

void QXReportService::eraseReportItem(int seq) {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    mPending.erase(seq);
}

void QXReportService::onArgusReceiveResponse(const int& seq) { eraseReportItem(seq); }

void QXReportService::onArgusReceiveOption(int option, int value) {
    {
        std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
        mOption = option;
        // Zero keeps the vid already known. It is set before the queues drain, so queued records
        // are encoded with it.
        if (value != 0) mVid = value;
    }
    if (option != 1) return;
    {
        // Every queued session record goes out, not only the first.
        std::lock_guard<std::recursive_mutex> lock(mSysMutex);
        // sendReportItem checks the option again and may append to mSysQueue, so the loop walks a
        // list it cannot grow.
        std::list<QXDataReportInterface::QXSysProperty> queued;
        queued.swap(mSysQueue);
        for (const auto& property : queued) sendReportItem(property);
    }
    std::lock_guard<std::recursive_mutex> lock(mOperationMutex);
    for (const auto& operation : mOperationQueue) sendReportItemImpl(operation);
    mOperationQueue.clear();
}

void QXReportService::onArgusConnect() { resendReportItems(); }

void QXReportService::resendReportItems() {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    if (mPending.empty()) return;
    if (mPending.size() <= kResendAtOnceLimit) {
        for (auto& entry : mPending) {
            if (mApClient) mApClient->sendDataReport(entry.second, entry.first);
        }
        return;
    }
    // The window is fixed at the connect; records numbered later lie above it and are not part of
    // this round. If the timer is already running, it carries on with the new window.
    mResendLower = mPending.begin()->first;
    mResendCursor = std::prev(mPending.end())->first;
    if (mResendTimer->isRunning()) return;
    mResendTimer->start(
        QXBridgeTiming::scaled(QXBridgeTiming::kReportResendMs),
        [this](QXTimer::Result result) {
            if (result == QXTimer::Expired) resendBatch();
        },
        true);
}

// Walks from the newest number down, at most 50 records a tick; acknowledged numbers are skipped
// and do not count. With 1 to 120 pending, the first tick sends 120 to 71, the second 70 to 21,
// and the third 20 to 1 and cancels the timer.
void QXReportService::resendBatch() {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    int sent = 0;
    for (;;) {
        auto it = mPending.find(mResendCursor);
        if (it != mPending.end()) {
            if (mApClient) mApClient->sendDataReport(it->second, it->first);
            ++sent;
        }
        // Tested before the batch limit, so a window ending exactly on a full batch needs no extra
        // empty tick. It compares numbers, so it holds even when the lowest record is gone.
        if (mResendCursor <= mResendLower) {
            mResendTimer->cancel();
            return;
        }
        --mResendCursor;
        if (sent == kResendBatch) return;
    }
}

size_t QXReportService::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mPending.mutex());
    return mPending.size();
}

// Counts whole operations, each of which may become several numbered records.
size_t QXReportService::queuedOperations() const {
    std::lock_guard<std::recursive_mutex> lock(mOperationMutex);
    return mOperationQueue.size();
}

size_t QXReportService::queuedSysProperties() const {
    std::lock_guard<std::recursive_mutex> lock(mSysMutex);
    return mSysQueue.size();
}

}  // namespace quorvix
