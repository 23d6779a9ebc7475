#include "platform/UrlError.h"

#include <curl/curl.h>

namespace pellora {

namespace {

// OpenSSL's verdicts on a certificate's validity period (X509_V_ERR_CERT_NOT_YET_VALID
// and X509_V_ERR_CERT_HAS_EXPIRED); libcurl reports them only through the verify result.
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;

const char* textOf(UrlError error)
{
    switch (error) {
    case UrlError::cancelled: return "请求已取消";
    case UrlError::badURL: return "网址无效";
    case UrlError::timedOut: return "请求超时";
    case UrlError::unsupportedURL: return "不支持的网址";
    case UrlError::cannotFindHost: return "找不到服务器";
    case UrlError::cannotConnectToHost: return "无法连接服务器";
    case UrlError::networkConnectionLost: return "网络连接已中断";
    case UrlError::dnsLookupFailed: return "域名解析失败";
    case UrlError::dataLengthExceedsMaximum: return "服务器返回的数据过大";
    case UrlError::cannotWriteToFile: return "无法写入下载文件";
    case UrlError::secureConnectionFailed: return "无法建立安全连接";
    case UrlError::serverCertificateHasBadDate: return "服务器证书已过期或尚未生效";
    case UrlError::serverCertificateUntrusted: return "服务器证书不受信任";
    case UrlError::clientCertificateRejected: return "服务器拒绝了客户端证书";
    case UrlError::unknown: break;
    }
    return "未知网络错误";
}

// Which of our codes a libcurl failure counts as; unknown keeps libcurl's text.
UrlError classify(int curlCode, long tlsVerifyResult)
{
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_URL_MALFORMAT: return UrlError::badURL;
    case CURLE_COULDNT_RESOLVE_HOST: return UrlError::cannotFindHost;
    // The proxy's name failed, not the server's: the look-up itself went wrong.
    case CURLE_COULDNT_RESOLVE_PROXY: return UrlError::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT: return UrlError::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return UrlError::timedOut;
    // The peer went away before the response was complete, or sent none at all.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return UrlError::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR: return UrlError::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
        return tlsVerifyResult == kCertHasExpired || tlsVerifyResult == kCertNotYetValid
            ? UrlError::serverCertificateHasBadDate
            : UrlError::serverCertificateUntrusted;
    case CURLE_ABORTED_BY_CALLBACK: return UrlError::cancelled;
    default: return UrlError::unknown;
    }
}

}  // namespace

Error urlError(UrlError code)
{
    return {static_cast<int>(code), textOf(code)};
}

Error curlError(int curlCode, long tlsVerifyResult, std::string_view curlText)
{
    UrlError code = classify(curlCode, tlsVerifyResult);
    if (code != UrlError::unknown) return urlError(code);
    std::string text(curlText.empty() ? curl_easy_strerror(static_cast<CURLcode>(curlCode)) : curlText);
    return {static_cast<int>(UrlError::unknown), std::move(text)};
}

}  // namespace pellora
