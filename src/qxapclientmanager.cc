/*
 * Stores the access-point settings it is given and hands them back on request, without contacting
 * any server. The app key, region, report switch and request counter are read and written under
 * one mutex, while listeners are kept as plain pointers that are not owned or deleted here.
 */
#include "src/qxapclientmanager.h"

#include "src/utils/qxlog.h"

namespace quorvix {

QXAPClientManager::QXAPClientManager(const std::string& workPath) : mWorkPath(workPath) {}

void QXAPClientManager::init(const std::string& appKey, const std::string& region) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAppKey = appKey;
    mRegion = region;
}

void QXAPClientManager::addListener(QXAPClientListener* listener) {
    // A null pointer is dropped, so the set holds only real addresses.
    if (listener != nullptr) mListeners.insert(listener);
}

void QXAPClientManager::removeListener(QXAPClientListener* listener) { mListeners.erase(listener); }

void QXAPClientManager::enableDataReport(bool enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDataReport = enable;
}

void QXAPClientManager::sendConfRequest() {
    {
        // The inner block releases the mutex before the log call; the request itself is only
        // counted.
        std::lock_guard<std::mutex> lock(mMutex);
        ++mConfRequests;
    }
    QXLog::getInstance(0).getDebugLogStream() << "QXAPClientManager::sendConfRequest(): no access point in this build";
}

// Returns a copy made under the lock, so the caller's string is unaffected by later changes.
std::string QXAPClientManager::workPath() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWorkPath;
}

std::string QXAPClientManager::appKey() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAppKey;
}

std::string QXAPClientManager::region() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRegion;
}

bool QXAPClientManager::dataReportEnabled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDataReport;
}

int QXAPClientManager::confRequestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfRequests;
}

}  // namespace quorvix
