/*
 * Checks how curlError turns a libcurl result code, a certificate verification result and
 * libcurl's own text into an error with a UrlError code. A table drives one parameterized test,
 * and a second test covers an empty text. Rows with a matching UrlError expect a fixed Chinese
 * description, while those mapped to unknown expect libcurl's text back.
 */
#include "platform/UrlError.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace pellora;

namespace {

// One row of the table: two inputs, then the code and message they must give. verifyResult is
// nonzero just in the rows for CURLE_PEER_FAILED_VERIFICATION, where it picks the error: 19 gives
// an untrusted certificate, 9 and 10 a bad date.
struct Case {
    CURLcode curl;
    long verifyResult;
    UrlError expected;
    const char* description;
};

class UrlErrorFromCurl : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(UrlErrorFromCurl, MapsOntoTheUrlCodes)
{
    const auto& c = GetParam();
    auto error = curlError(c.curl, c.verifyResult, "libcurl says so");
    EXPECT_EQ(error.code, static_cast<int>(c.expected));
    EXPECT_TRUE(isUrlError(error, c.expected));
    EXPECT_EQ(error.message, c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlErrorFromCurl,
    ::testing::Values(
        Case{CURLE_COULDNT_RESOLVE_HOST, 0, UrlError::cannotFindHost, "找不到服务器"},
        Case{CURLE_COULDNT_RESOLVE_PROXY, 0, UrlError::dnsLookupFailed, "域名解析失败"},
        Case{CURLE_COULDNT_CONNECT, 0, UrlError::cannotConnectToHost, "无法连接服务器"},
        Case{CURLE_GOT_NOTHING, 0, UrlError::networkConnectionLost, "网络连接已中断"},
        Case{CURLE_PARTIAL_FILE, 0, UrlError::networkConnectionLost, "网络连接已中断"},
        Case{CURLE_SEND_ERROR, 0, UrlError::networkConnectionLost, "网络连接已中断"},
        Case{CURLE_RECV_ERROR, 0, UrlError::networkConnectionLost, "网络连接已中断"},
        Case{CURLE_OPERATION_TIMEDOUT, 0, UrlError::timedOut, "请求超时"},
        Case{CURLE_SSL_CONNECT_ERROR, 0, UrlError::secureConnectionFailed, "无法建立安全连接"},
        Case{CURLE_PEER_FAILED_VERIFICATION, 19, UrlError::serverCertificateUntrusted, "服务器证书不受信任"},
        Case{CURLE_PEER_FAILED_VERIFICATION, 10, UrlError::serverCertificateHasBadDate, "服务器证书已过期或尚未生效"},
        Case{CURLE_PEER_FAILED_VERIFICATION, 9, UrlError::serverCertificateHasBadDate, "服务器证书已过期或尚未生效"},
        Case{CURLE_ABORTED_BY_CALLBACK, 0, UrlError::cancelled, "请求已取消"},
        Case{CURLE_URL_MALFORMAT, 0, UrlError::badURL, "网址无效"},
        Case{CURLE_TOO_MANY_REDIRECTS, 0, UrlError::unknown, "libcurl says so"},
        Case{CURLE_WEIRD_SERVER_REPLY, 0, UrlError::unknown, "libcurl says so"}),
    [](const auto& instance) {
        const Case& c = instance.param;
        // The verify result is added because the three certificate rows share a curl code and test
        // names must be unique. Only letters, digits and underscores are allowed in them.
        return "curl" + std::to_string(c.curl) + (c.verifyResult ? "_verify" + std::to_string(c.verifyResult) : "");
    });

TEST(UrlError, WithoutItsOwnTextLibcurlsGeneralTextStands)
{
    // With no description of its own and no text passed in, the message falls back to
    // curl_easy_strerror and does not end up empty.
    auto error = curlError(CURLE_TOO_MANY_REDIRECTS, 0, "");
    EXPECT_EQ(error.message, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
}
