// The voice pack's heavy steps, each beside a baseline measured in the same run:
//   download: a file from a host on 127.0.0.1 through the download session,
//             progress reports on, against `curl -o` of the same file
//             (alternating, three of each; the medians);
//   install:  unpacking a zip of incompressible files into a staging folder
//             and merging it into a models folder, against `bsdtar -x` alone;
//   page:     round trips of a script evaluation in a real web view while the
//             voice pack downloads and installs an archive, against the same
//             page with nothing going on (needs an X display).
// The figures are reported, never asserted.
//
//   build/bin/voicepack_bench [download|install|page] [MiB]
// Without arguments: each of the three, 600 MiB. The page's voice pack goes
// into the application-support folder under $HOME: give it a home of its own.

#include "platform/Archive.h"
#include "platform/DownloadSession.h"
#include "services/VoicePack.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/WebView.h"
#include "support/FileServing.h"
#include "support/PageHarness.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/ZipBuilder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

using namespace pellora;
using namespace pellora::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double run(const std::string& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return secondsSince(start);
}

void benchDownload(std::size_t mebibytes)
{
    TempDir dir;
    std::string body(mebibytes << 20, '\0');
    std::mt19937_64 generator(7);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        auto word = generator();
        std::memcpy(body.data() + i, &word, 8);
    }
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::size_t reports = 0;
    DownloadSession session(
        DownloadSessionConfig{.partialFolder = dir / "partial"},
        DownloadDelegate{
            .didWriteData = [&](std::int64_t, std::int64_t) { ++reports; },
            .didFinishDownloading = [](int, const fs::path&) {},
            .didComplete =
                [&](const std::optional<DownloadFailure>& failure) {
                    if (failure) std::fprintf(stderr, "download failed: %s\n", failure->error.message.c_str());
                    std::lock_guard guard(lock);
                    done = true;
                    changed.notify_all();
                },
        });
    // One transfer untimed: the first one pays for the host's memory coming in.
    run("curl -s -o /dev/null " + host.url("/pack.zip"));
    std::vector<double> ours, curl;
    for (int round = 0; round < 3; ++round) {
        done = false;
        reports = 0;
        auto start = Clock::now();
        session.downloadTask(HttpRequest{.url = host.url("/pack.zip")})->resume();
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return done; });
        }
        ours.push_back(secondsSince(start));
        curl.push_back(run("curl -s -o '" + (dir / "curl.zip").string() + "' " + host.url("/pack.zip")));
        fs::remove(dir / "curl.zip");
    }
    double mib = static_cast<double>(mebibytes);
    double oursMedian = median(ours), curlMedian = median(curl);
    std::printf("download %zu MiB on loopback: session %.3f s (%.0f MiB/s, %zu progress reports), curl -o %.3f s "
                "(%.0f MiB/s); session/curl time ratio %.2f (medians of 3; session %.3f..%.3f s, curl %.3f..%.3f s)\n",
                mebibytes, oursMedian, mib / oursMedian, reports, curlMedian, mib / curlMedian, oursMedian / curlMedian,
                *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
                *std::min_element(curl.begin(), curl.end()), *std::max_element(curl.begin(), curl.end()));
}

void benchInstall(std::size_t mebibytes)
{
    TempDir dir;
    std::vector<ZipEntry> entries;
    const std::size_t files = 6;
    for (std::size_t i = 0; i < files; ++i)
        entries.push_back({.name = "models/part-" + std::to_string(i) + ".bin", .size = (mebibytes << 20) / files});
    entries.push_back({.name = "tts/kitten/tokens.txt", .data = "a 1\n"});
    auto zip = dir / "pack.zip";
    writeZip(zip, entries);

    // Each starts with nothing waiting to be written back, so neither pays for the other's writes.
    ::sync();
    fs::create_directories(dir / "bsdtar");
    double bsdtar = run("bsdtar -xf '" + zip.string() + "' -C '" + (dir / "bsdtar").string() + "'");

    ::sync();
    auto start = Clock::now();
    fs::create_directories(dir / "staging");
    auto unpacked = archive::unpackZip(zip, dir / "staging");
    auto merged = unpacked.ok() ? VoicePack::mergeDir(dir / "staging", dir / "models") : unpacked;
    double ours = secondsSince(start);
    if (!merged.ok()) std::fprintf(stderr, "install failed: %s\n", merged.error().message.c_str());
    std::printf("install %zu MiB archive of incompressible files: unpack and merge %.3f s, bsdtar -x alone %.3f s; "
                "ratio %.2f\n",
                mebibytes, ours, bsdtar, ours / bsdtar);
}

// Percentiles of a set of round-trip times, in milliseconds.
struct Spread {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Spread spreadOf(std::vector<double> ms)
{
    Spread s;
    s.count = ms.size();
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = ms.back();
    return s;
}

// Evaluates a trivial script in the page, one evaluation at a time with a
// short rest between them, and adds each round trip, in ms, to the list
// `into` names when it is sent; stops when it names none.
void sampleRoundTrips(WebView& view, const std::function<std::vector<double>*()>& into)
{
    while (auto* samples = into()) {
        bool answered = false;
        auto sent = Clock::now();
        view.evaluateForValue("1", [&, samples](const std::optional<std::string>&, const std::string&) {
            samples->push_back(secondsSince(sent) * 1000);
            answered = true;
        });
        dispatch::runMainUntil([&] { return answered; }, std::chrono::minutes(5));
        dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(5));
    }
}

void printSpread(const char* what, const Spread& s)
{
    std::printf("  %-34s %6zu evaluations: p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", what, s.count, s.p50, s.p99,
                s.max);
}

// The page's responsiveness while the voice pack downloads a real archive of
// `mebibytes` from 127.0.0.1 at full speed: every report reaches the page as
// the bridge sends it, and the archive is then unpacked as in the application.
// The models folder is the application's own, under $HOME, beside the
// diagnostic logs: run.sh gives the run a home of its own.
void benchPage(std::size_t mebibytes)
{
    TempDir dir;
    auto zip = dir / "pack.zip";
    const std::size_t files = 6;
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < files; ++i)
        entries.push_back({.name = "part-" + std::to_string(i) + ".bin", .size = (mebibytes << 20) / files});
    entries.push_back({.name = "ggml-tiny.en.bin", .data = "not a real model"});
    writeZip(zip, entries);
    const std::string body = readFile(zip);
    fs::remove(zip);
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });

    PageHarness page;
    auto events = page.events();
    std::optional<VoicePack::State> last;
    std::size_t reports = 0;
    auto pack = std::make_shared<VoicePack>(
        paths::appSupportDir() / "models", [&] { return host.url("/voice-pack.zip"); },
        [&](VoicePack::State state, std::int64_t got, std::int64_t total, const std::string& err) {
            ++reports;
            last = state;
            nlohmann::json info{{"state", VoicePack::rawName(state)}, {"got", got}, {"total", total}, {"err", err}};
            events->emit("voicepack", info.dump(), "", "");
        });

    // The same length of time with nothing else going on, first.
    std::vector<double> quiet, downloading, installing;
    auto quietStart = Clock::now();
    sampleRoundTrips(*page.view(), [&] { return secondsSince(quietStart) < 8 ? &quiet : nullptr; });

    auto start = Clock::now();
    double downloadSeconds = 0;
    pack->start();
    sampleRoundTrips(*page.view(), [&]() -> std::vector<double>* {
        if (last == VoicePack::State::downloading || !last) return &downloading;
        if (downloadSeconds == 0) downloadSeconds = secondsSince(start);
        return last == VoicePack::State::installing ? &installing : nullptr;
    });
    double total = secondsSince(start);
    std::printf("page responsiveness, %zu MiB voice pack from 127.0.0.1: transfer %.2f s, transfer and install "
                "%.2f s, %zu reports, ended %s%s%s\n",
                mebibytes, downloadSeconds, total, reports, std::string(VoicePack::rawName(*last)).c_str(),
                pack->errText().empty() ? "" : ": ", pack->errText().c_str());
    printSpread("no download", spreadOf(quiet));
    printSpread("downloading", spreadOf(downloading));
    printSpread("installing", spreadOf(installing));
}

}  // namespace

int main(int argc, char** argv)
{
    std::string only = argc > 1 ? argv[1] : "";
    std::size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 600;
    if (only.empty() || only == "download") benchDownload(mebibytes);
    if (only.empty() || only == "install") benchInstall(mebibytes);
    if (only.empty() || only == "page") benchPage(mebibytes);
}
