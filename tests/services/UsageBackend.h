#pragma once
// A fake usage backend on 127.0.0.1: records every request and answers each
// with the next scripted reply, 200 once the script is used up.

#include "services/BillingClient.h"
#include "support/Poll.h"
#include "support/TestHttpServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pellora::test {

class UsageBackend {
public:
    using Exchange = TestHttpServer::Exchange;
    using Reply = std::function<void(Exchange&)>;

    static Reply status(int code)
    {
        return [code](Exchange& ex) { ex.respond(code); };
    }
    static void stall(Exchange& ex) { ex.stall(); }
    static void hangUp(Exchange&) {}
    static void garbage(Exchange& ex) { ex.send("this is not HTTP\r\n\r\n"); }

    UsageBackend& then(Reply reply)
    {
        std::lock_guard guard(lock_);
        script_.push_back(std::move(reply));
        return *this;
    }
    UsageBackend& then(int code) { return then(status(code)); }

    std::string endpoint() const { return BillingClient::endpointFor(server_.url("")); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    bool waitForRequests(std::size_t count) const { return server_.waitForRequests(count); }
    nlohmann::json body(std::size_t index) const { return nlohmann::json::parse(requests().at(index).body); }

private:
    void answer(Exchange& ex)
    {
        Reply reply = status(200);
        {
            std::lock_guard guard(lock_);
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
            }
        }
        reply(ex);
    }

    std::mutex lock_;
    std::deque<Reply> script_;
    TestHttpServer server_{[this](Exchange& ex) { answer(ex); }};  // last: stops before the script goes
};

// Drops the test's reference and waits until an upload settlement that still
// holds the object has let go, so what the object refers to (the defaults
// store) may go next.
template <class T>
void release(std::shared_ptr<T>& owner)
{
    std::weak_ptr<T> weak = owner;
    owner.reset();
    waitUntil([&] { return weak.expired(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

}  // namespace pellora::test
