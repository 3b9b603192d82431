#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/trust_store.h"
#include "testing/test_certs.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix::testsupport {

// Makes the test CA the URL sessions' only trust anchor while it lives.
class TrustTestCa {
public:
    TrustTestCa() {
        std::ofstream(dir_.path() + "/ca.pem") << test::sharedTestCertificates().caCertPem;
        plat::TrustStore::setCAFile(dir_.path() + "/ca.pem");
    }
    ~TrustTestCa() { plat::TrustStore::setCAFile(""); }

private:
    TempDir dir_;
};

// The SDK-log lines that contain a text, once every line written before the call has arrived.
inline std::vector<std::string> settledLines(LogCapture& log, const std::string& text) {
    static int marker = 0;
    const std::string flush = "settle marker " + std::to_string(++marker);
    QXLog::getInstance(0).getLogStream() << flush;
    log.waitForText(flush);
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
        if (line.find(text) != std::string::npos) out.push_back(line.substr(line.find(text)));
    }
    return out;
}

}  // namespace quorvix::testsupport
