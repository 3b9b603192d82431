#pragma once

#include "src/qxdatareportinterface.h"
#include "src/qxrequestreport.h"

namespace quorvix {

// Where the data report sends its records. Held by shared pointer; the owner
// deletes through its own type, hence no virtual destructor.
class IQXReportService {
public:
    virtual void sendReportItem(const QXDataReportInterface::QXSysProperty& property) = 0;
    virtual void sendReportItem(const QXRequestReport::Operation& operation) = 0;

protected:
    ~IQXReportService() = default;
};

}  // namespace quorvix
