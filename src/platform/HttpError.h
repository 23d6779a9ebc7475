#pragma once
// How a request failed, in the terms of the URL-loading error domain that the
// services match on: a domain, a code and a text the user can read.

#include <string>
#include <string_view>

namespace pellora {

inline constexpr std::string_view kUrlErrorDomain = "NSURLErrorDomain";

// The codes of that domain which the HTTP client produces, and the one that
// names a client certificate the server refused, which services match on.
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
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    clientCertificateRejected = -1205,
};

struct HttpError {
    std::string domain;
    int code = 0;
    std::string description;  // ours, in Chinese, for the codes above; else libcurl's

    bool is(UrlError error) const { return domain == kUrlErrorDomain && code == static_cast<int>(error); }

    static HttpError of(UrlError error);
    // `curlCode` is a CURLcode; `tlsVerifyResult` is what the TLS library said of
    // the server's certificate; `curlText` is libcurl's own account of the failure.
    static HttpError fromCurl(int curlCode, long tlsVerifyResult, std::string_view curlText);
};

}  // namespace pellora
