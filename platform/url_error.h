#pragma once

#include <string>

namespace plat {

// Transfer failures as URL error codes (negative, in the platform's usual numbering).
enum URLErrorCode : int {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorTooManyRedirects = -1007,
  kURLErrorBadServerResponse = -1011,
  kURLErrorCannotDecodeRawData = -1015,
  kURLErrorFileDoesNotExist = -1100,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorClientCertificateRequired = -1206,
  kURLErrorCannotCreateFile = -3000,
  kURLErrorCannotWriteToFile = -3003,
};

// A failed transfer: its code and a text for people.
struct URLError {
  int code = kURLErrorUnknown;
  std::string localizedDescription;
};

// The URL error code for a libcurl result code (CURLcode as int); 0 stays 0.
int urlErrorCodeForCurlCode(int curlCode);

}  // namespace plat
