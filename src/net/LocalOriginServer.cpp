/*
 * Serves the files of one folder over HTTP to peers on the same machine. The constructor indexes
 * the folder once, and requests are answered by looking their path up in that index, so a request
 * path is not itself opened as a file path. A connection runs from accept through receiveHead to
 * respond, and send closes it after a single answer. The sign-in redirect is the one path that a
 * callback answers instead of a file.
 */
#include "net/LocalOriginServer.h"

#include "platform/Dispatch.h"
#include "support/Mime.h"
#include "support/Text.h"
#include "support/Url.h"
#include "support/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pellora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view queueLabel = "pellora.local-origin";

using text::equalsIgnoringAsciiCase;

// The next space-separated piece of `line`, consumed from it; empty at the end.
std::string_view nextPiece(std::string_view& line)
{
    // Both ends are clamped because find returns npos when nothing is left. From "GET /a HTTP/1.1"
    // this takes "GET" and leaves " /a HTTP/1.1", whose leading space the next call skips.
    auto start = std::min(line.find_first_not_of(' '), line.size());
    auto end = std::min(line.find(' ', start), line.size());
    std::string_view piece = line.substr(start, end - start);
    line.remove_prefix(end);
    return piece;
}

fs::path standardized(const fs::path& folder)
{
    std::error_code ignored;
    fs::path path = fs::absolute(folder, ignored).lexically_normal();
    // A trailing slash leaves the path without a file name, so "/srv/web/" becomes "/srv/web". The
    // work is purely lexical and links are not resolved.
    return path.has_filename() ? path : path.parent_path();
}

}  // namespace

LocalOriginServer::LocalOriginServer(const fs::path& root, LocalOriginLimits limits)
    : limits_(limits), root_(standardized(root))
{
    std::error_code error;
    // The walk stops at the first error and keeps what it has indexed so far; a root that can't be
    // opened gives an empty index. Files created later are not found by this server.
    for (fs::recursive_directory_iterator entries(root_, fs::directory_options::skip_permission_denied, error), end;
         !error && entries != end; entries.increment(error)) {
        const fs::path& path = entries->path();
        if (path.filename().native().starts_with('.')) {
            // Without this the contents of a hidden folder would still be indexed, since their own
            // names need not start with a dot.
            entries.disable_recursion_pending();
            continue;
        }
        // Links are entries of their own, as listed: a link to a folder is
        // kept and simply fails to read. A type that cannot be read counts as
        // a file.
        std::error_code typeError;
        if (entries->symlink_status(typeError).type() == fs::file_type::directory) continue;
        // Keys are relative with forward slashes, the form normalize produces: under "/srv/web",
        // the file "/srv/web/js/a.js" gets the key "js/a.js".
        files_[path.lexically_relative(root_).generic_string()] = path;
    }
}

// Needs the server to be owned by a shared_ptr, or the weak reference is empty, connections are
// cancelled and no listening result is reported. A listener that can't be created is reported
// before this returns, while the outcome of listening arrives later on the main queue.
void LocalOriginServer::start()
{
    auto listener = TcpListener::create({
        .label = std::string(queueLabel),
        .port = port,
        .maxConnections = limits_.maxConnections,
    });
    if (!listener) {
        if (onFailure) onFailure({.message = "本地源启动失败：" + listener.error().message});
        return;
    }
    std::weak_ptr<LocalOriginServer> weak = weak_from_this();
    auto listening = listener.value()->start([weak](const std::shared_ptr<TcpConnection>& connection) {
        if (auto self = weak.lock())
            self->accept(connection);
        else
            connection->cancel();
    });
    listener_ = std::move(listener).value();
    dispatch::mainAsync([weak, listening] {
        auto self = weak.lock();
        if (!self) return;
        if (!listening) {
            if (self->onFailure)
                self->onFailure({.message = "本地源无法监听 " + std::to_string(port) + "：" + listening.error().message,
                                 .portTaken = listening.error().code == EADDRINUSE});
        } else if (self->onReady) {
            self->onReady();
        }
    });
}

void LocalOriginServer::accept(const ConnectionRef& connection)
{
    // A peer whose address is unknown counts as remote and is dropped too.
    if (!isLoopback(connection->remote())) return connection->cancel();
    // A peer that opens connections and sends nothing would otherwise hold
    // them, and with them the descriptors the page needs, for ever.
    connection->closeAfter(limits_.headDeadline);
    // The deadline is set once and not renewed by later receives, so sending the head in small
    // pieces does not extend it.
    receiveHead(connection, {});
}

// Collects bytes until the blank line that ends the head, calling itself for the next piece. The
// whole buffer is searched again each time, so a terminator split between two receives is still
// found. An empty receive means the peer has finished sending.
void LocalOriginServer::receiveHead(const ConnectionRef& connection, std::string buffer)
{
    connection->receive(maximumHead, [weak = weak_from_this(), connection,
                                      buffer = std::move(buffer)](Result<std::string_view> bytes) mutable {
        auto self = weak.lock();
        if (!self || !bytes) return connection->cancel();
        bool peerFinished = bytes.value().empty();
        buffer += bytes.value();
        if (auto end = headerEnd(buffer)) {
            connection->closeAfter(std::nullopt);  // answering has no deadline
            return self->respond(connection, utf8::lossy(buffer.substr(0, *end)));
        }
        // Exactly maximumHead bytes may still be completed by the next receive.
        if (peerFinished || buffer.size() > maximumHead) return connection->cancel();
        self->receiveHead(connection, std::move(buffer));
    });
}

// `head` points into a temporary of the caller, so nothing may keep a view of it after this
// returns.
void LocalOriginServer::respond(const ConnectionRef& connection, std::string_view head)
{
    // Only the request line counts; no header is ever examined.
    std::string_view requestLine = head.substr(0, head.find("\r\n"));
    std::string_view method = nextPiece(requestLine);
    std::string_view target = nextPiece(requestLine);
    if (target.empty()) return send(connection, 400, "Bad Request", "");

    auto questionMark = target.find('?');
    // The query is split off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives "/a?b" and "x=1".
    std::string path = url::percentDecodedOrAsIs(target.substr(0, questionMark));
    std::string_view query = questionMark == std::string_view::npos ? "" : target.substr(questionMark + 1);
    bool isHead = equalsIgnoringAsciiCase(method, "HEAD");
    if (!isHead && !equalsIgnoringAsciiCase(method, "GET")) return send(connection, 405, "Method Not Allowed", "");

    // Decoding came first, so an encoded dot pair is refused as well.
    std::string key = normalize(path);
    // This is a plain substring test, so a harmless name such as "a..b.js" is refused as well,
    // even if it is indexed.
    if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos)
        return send(connection, 404, "Not Found", "");

    // Checked before the index, so the callback wins over a file with the same key; with no
    // callback set, the key is looked up like any other.
    if (key == signInKey && onSignInRedirect) return respondSignIn(connection, query, isHead);

    auto file = files_.find(key);
    if (file == files_.end()) return send(connection, 404, "Not Found", key, Body(std::string("Not Found")));
    // An indexed file may have been removed or become unreadable since the walk, which also ends
    // in a 404.
    auto body = Body::ofFile(file->second);
    if (!body) return send(connection, 404, "Not Found", key);
    if (isHead) return send(connection, 200, "OK", key, {}, body->size());
    send(connection, 200, "OK", key, std::move(*body));
}

// `contentLength` replaces the body's own size for HEAD, where the length of the omitted body must
// still be announced. `path` serves only to choose the content type.
void LocalOriginServer::send(const ConnectionRef& connection, int status, std::string_view reason,
                             std::string_view path, Body body, std::optional<std::size_t> contentLength)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason;
    head += "\r\nContent-Type: ";
    head += Mime::of(path);
    if (auto charset = Mime::charset(path)) {
        head += "; charset=";
        head += *charset;
    }
    head += "\r\nContent-Length: " + std::to_string(contentLength.value_or(body.size()));
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    connection->send(std::move(head), std::move(body),
                     [connection](const Result<void>&) { connection->cancel(); });
}

void LocalOriginServer::respondSignIn(const ConnectionRef& connection, std::string_view query, bool isHead)
{
    std::string page = onSignInRedirect(query);
    // Taken before the page is moved into the body.
    std::size_t length = page.size();
    send(connection, 200, "OK", "signin.html", isHead ? Body() : Body(std::move(page)), length);
}

std::optional<std::size_t> LocalOriginServer::headerEnd(std::string_view bytes)
{
    // The offset is that of the terminator's first byte, so the head excludes it: "GET / HTTP/1.1"
    // followed by a blank line gives 14.
    auto at = bytes.find("\r\n\r\n");
    return at == std::string_view::npos ? std::nullopt : std::optional(at);
}

std::string LocalOriginServer::normalize(std::string_view path)
{
    // Only leading slashes go, so "//js/a.js" becomes "js/a.js", while "", "/" and "//" all mean
    // the index page. A folder path such as "/js/" gets no index page of its own.
    auto start = path.find_first_not_of('/');
    return start == std::string_view::npos ? "index.html" : std::string(path.substr(start));
}

bool LocalOriginServer::isLoopback(const std::optional<Endpoint>& remote)
{
    if (!remote) return false;
    const std::string& host = remote->host;
    return host.starts_with("127.") || host == "::1" || host == "::ffff:127.0.0.1" ||
           equalsIgnoringAsciiCase(host, "localhost");
}

}  // namespace pellora
