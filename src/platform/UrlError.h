#pragma once
// How a request failed, in the codes of the URL-loading error domain that the
// services match on, with a text the user can read.

#include "platform/Result.h"

#include <string_view>

namespace pellora {

// The codes the HTTP client produces, and the one that names a client
// certificate the server refused, which services match on.
enum class UrlError : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    dataLengthExceedsMaximum = -1103,
    cannotWriteToFile = -3003,
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    clientCertificateRejected = -1205,
};

// The error of that code with our text for it, in Chinese.
Error urlError(UrlError code);

// A libcurl failure in those codes. `curlCode` is a CURLcode; `tlsVerifyResult`
// is what the TLS library said of the server's certificate; `curlText` is
// libcurl's own account of the failure, kept for a failure without a code of
// its own (unknown).
Error curlError(int curlCode, long tlsVerifyResult, std::string_view curlText);

inline bool isUrlError(const Error& error, UrlError code)
{
    return error.code == static_cast<int>(code);
}

}  // namespace pellora
