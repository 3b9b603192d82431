/*
 * Keeps the settings and listeners handed to the acceleration manager as plain state behind one
 * mutex. Setters and readers each hold mMutex for their whole body, so they may come from
 * different threads; the port queries and start() touch none of that state.
 */
#include "src/qxzebmanager.h"

#include <algorithm>

#include "src/utils/qxlog.h"

namespace quorvix {

QXZebManager::QXZebManager(const std::string& workPath, const std::string& logDir)
    : mWorkPath(workPath), mLogDir(logDir) {}

uint16_t QXZebManager::getTcpProxyPort(const std::string& host, int port) {
    (void)host;
    (void)port;
    return 0;
}

uint16_t QXZebManager::getHttpProxyPort(const std::string& url) {
    (void)url;
    return 0;
}

void QXZebManager::addListener(QXZebManagerListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Duplicates are kept: a listener added twice counts as two in listenerCount(). Only the
    // pointer is stored, so the listener stays the caller's to free.
    if (listener != nullptr) mListeners.push_back(listener);
}

void QXZebManager::removeListener(QXZebManagerListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Drops every copy of the pointer, so one removal undoes repeated adds; an unknown pointer
    // changes nothing.
    mListeners.erase(std::remove(mListeners.begin(), mListeners.end(), listener), mListeners.end());
}

void QXZebManager::clear() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Only the chains go; the switch, app id and listeners stay.
    mRestChains.clear();
    mIMChains.clear();
}

void QXZebManager::enable(bool enable) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEnabled = enable;
}

void QXZebManager::setAppId(const std::string& appId) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mAppId = appId;
}

// Takes no lock itself, so callers must hold mMutex.
void QXZebManager::addChain(ChainMap& map, const std::string& host, int port, int chainId) {
    if (host.empty() || port < 1 || chainId < 1) return;
    // insert() leaves an existing key alone: after chain 5 for a host and port, setting 7 still
    // leaves 5 until clear().
    map.insert({{host, port}, chainId});
}

void QXZebManager::setRestChain(const std::string& host, int port, int chainId) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    addChain(mRestChains, host, port, chainId);
}

void QXZebManager::setIMChain(const std::string& host, int port, int chainId) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    addChain(mIMChains, host, port, chainId);
}

void QXZebManager::start() {
    QXLog::getInstance(0).getDebugLogStream() << "QXZebManager::start(): no acceleration engine in this build";
}

bool QXZebManager::enabled() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mEnabled;
}

size_t QXZebManager::listenerCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mListeners.size();
}

}  // namespace quorvix
