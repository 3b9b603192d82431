/*
 * Declares the data gathered for one operation: a flat event for each request, a list of them with
 * an overall result, and the class that fills both. Events build up in mSubRequests and are copied
 * into mOperation when the operation is closed. The inline accessors return references without
 * taking mMutex, so read through them only while no other thread is collecting.
 */
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "src/qxreportevent.h"

namespace quorvix {

// Record of one user-visible operation: each request it makes adds an event, and
// closing it appends "operationEnd" and hands the events to the data report.
class QXRequestReport {
public:
    // One row of the report. The collecting methods leave appKey, serviceId, uid and networkType
    // at their defaults.
    struct SubRequestServerApi {
        std::string appKey;
        std::string serviceId;
        std::string uid;
        int32_t networkType = 0;
        std::string operationId;
        std::string operationName;
        std::string requestId;
        // 1 starts a new request id, higher numbers are retries under the same id, and the closing
        // event has 0.
        int32_t attempt = 0;
        std::string name;
        int64_t timestamp = 0;
        int64_t elapsed = 0;
        int32_t code = 0;
        std::string description;
        std::string url;
        // Set for REST events only; extra is its counterpart for Msync events.
        std::string method;
        // The URL's authority for REST events, host and port joined by a colon for Msync events.
        std::string host;
        std::string extra;
        std::string category;
        int32_t fixedOne = 0;
        int32_t success = 0;
        // 1 on the closing event, 0 on each request's event.
        int32_t isOperationEnd = 0;
    };

    struct Operation {
        std::list<SubRequestServerApi> requests;
        // Follows the closing code alone: a failed attempt in the list does not make it false if
        // the operation ended with code 0.
        bool success = false;
    };

    explicit QXRequestReport(QXReportEvent::OperationType type);
    virtual ~QXRequestReport() = default;

    void requestCollectRestEvent(const std::string& name, int32_t attempt, int64_t elapsed, int32_t status,
                                 const std::string& description, const std::string& url, const std::string& method);
    void requestCollectMsyncEvent(const std::string& name, int32_t attempt, int64_t elapsed, int32_t code,
                                  const std::string& description, const std::string& host, int32_t port,
                                  const std::string& extra);
    // Closes the operation and sends it through the data report.
    void reportOperationInfo(int64_t elapsed, int32_t code, const std::string& text);

    std::string getRandomId(const std::string& text) const;
    std::string getOperationType() const;
    // Locks mMutex to read or renew the request id, so never call it with that mutex held.
    SubRequestServerApi combineServerApiSubRequestEvent(const std::string& name, int32_t attempt, int64_t elapsed,
                                                        const std::string& url, const std::string& hostText,
                                                        int32_t code, const std::string& description,
                                                        int32_t success);

    const std::string& operationId() const { return mOperationId; }
    const std::string& requestId() const { return mRequestId; }
    const std::list<SubRequestServerApi>& subRequests() const { return mSubRequests; }
    const Operation& operation() const { return mOperation; }

private:
    // Stays empty until reportOperationInfo fills it.
    Operation mOperation;
    std::string mOperationId;
    QXReportEvent::OperationType mOperationType;
    QXReportEvent mReportEvent;
    // Id shared by the attempts of the current request; cleared when the operation is closed.
    std::string mRequestId;
    std::list<SubRequestServerApi> mSubRequests;
    // A login's report is written by the caller's thread and the connecting task's thread.
    mutable std::mutex mMutex;
};

}  // namespace quorvix
