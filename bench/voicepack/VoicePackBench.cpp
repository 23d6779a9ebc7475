// The voice pack's two heavy steps, each beside a baseline measured in the same run:
//   download: a file from a host on 127.0.0.1 through the download session,
//             progress reports on, against `curl -o` of the same file;
//   install:  unpacking a zip of incompressible files into a staging folder
//             and merging it into a models folder, against `bsdtar -x` alone.
// One run each; the figures are reported, never asserted.
//
//   build/bin/voicepack_bench [download MiB] [archive MiB]

#include "platform/Archive.h"
#include "platform/DownloadSession.h"
#include "services/VoicePack.h"
#include "support/FileServing.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/ZipBuilder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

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
    auto start = Clock::now();
    session.downloadTask(HttpRequest{.url = host.url("/pack.zip")})->resume();
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done; });
    }
    double ours = secondsSince(start);
    double curl = run("curl -s -o '" + (dir / "curl.zip").string() + "' " + host.url("/pack.zip"));
    double mib = static_cast<double>(mebibytes);
    std::printf("download %zu MiB on loopback: session %.3f s (%.0f MiB/s, %zu progress reports), curl -o %.3f s "
                "(%.0f MiB/s); session/curl time ratio %.2f\n",
                mebibytes, ours, mib / ours, reports, curl, mib / curl, ours / curl);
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

}  // namespace

int main(int argc, char** argv)
{
    std::size_t downloadMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::size_t archiveMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 600;
    benchDownload(downloadMiB);
    benchInstall(archiveMiB);
}
