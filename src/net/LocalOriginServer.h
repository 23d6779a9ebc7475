#pragma once
// The loopback HTTP origin of the front end: serves the files of the `www`
// folder to the web view under a stable origin, GET and HEAD only, one request
// per connection. Owned through a shared_ptr; handlers hold it weakly.

#include "platform/TcpListener.h"
#include "support/LocalOrigin.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellora {

// What a crowd of local peers may hold of the origin, so the page's own
// requests are served whatever other programs open.
struct LocalOriginLimits {
    std::size_t maxConnections = 256;
    // From a connection's arrival to the end of its request head.
    std::chrono::steady_clock::duration headDeadline = std::chrono::seconds(10);
};

class LocalOriginServer : public std::enable_shared_from_this<LocalOriginServer> {
public:
    static constexpr std::uint16_t port = local_origin::port;
    inline static const std::string& origin = local_origin::origin;
    inline static const std::string& startURL = local_origin::startURL;
    inline static const std::string& signInKey = local_origin::signInKey;

    // Builds the file table of `root`; does not listen yet.
    explicit LocalOriginServer(const std::filesystem::path& root, LocalOriginLimits limits = {});

    // Starts listening; once, on the main thread, after the callbacks are set.
    void start();

    // Why the origin cannot serve: the text for the user, and whether the
    // port is held by another program (another instance, perhaps).
    struct Failure {
        std::string message;
        bool portTaken = false;
    };

    // Unset callbacks drop the notification. Both arrive on the main queue,
    // except the failure to create the listener, reported inside `start`.
    std::function<void()> onReady;
    std::function<void(const Failure& failure)> onFailure;

    // The sign-in redirect's route ("/" + signInKey): gets the request's query
    // as received (not decoded) and answers the page the browser shows, for
    // GET and HEAD alike. Runs on the origin's queue, several at a time; set
    // it before `start`. Unset: the route does not exist (404).
    std::function<std::string(std::string_view query)> onSignInRedirect;

    // Offset of the first CR LF CR LF in `bytes`.
    static std::optional<std::size_t> headerEnd(std::string_view bytes);
    // The file table key for a decoded request path; never empty.
    static std::string normalize(std::string_view path);
    // Whether a peer may be served; a peer that is not a host and port may not.
    static bool isLoopback(const std::optional<Endpoint>& remote);

    // The largest request head read, and the most asked of one receive.
    static constexpr std::size_t maximumHead = 65536;

private:
    using ConnectionRef = std::shared_ptr<TcpConnection>;

    void accept(const ConnectionRef& connection);
    void receiveHead(const ConnectionRef& connection, std::string buffer);
    void respond(const ConnectionRef& connection, std::string_view head);
    void respondSignIn(const ConnectionRef& connection, std::string_view query, bool isHead);
    void send(const ConnectionRef& connection, int status, std::string_view reason, std::string_view path,
              Body body = {}, std::optional<std::size_t> contentLength = std::nullopt);

    const LocalOriginLimits limits_;
    std::filesystem::path root_;
    std::unordered_map<std::string, std::filesystem::path> files_;
    std::unique_ptr<TcpListener> listener_;
};

}  // namespace pellora
