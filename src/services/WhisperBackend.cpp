#include "services/WhisperBackend.h"

#include "platform/Paths.h"
#include "platform/SharedLibrary.h"
#include "platform/SystemLog.h"

#include <ggml-backend.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora::whisperBackend {

namespace fs = std::filesystem;

namespace {

wsp_ggml_backend_dev_t cpuDevice()
{
    return wsp_ggml_backend_dev_by_type(WSP_GGML_BACKEND_DEVICE_TYPE_CPU);
}

// The CPU module of `folder` that ggml would choose there: the one that gives
// this processor the highest score ("libggml-cpu-*.so"), else the plain
// "libggml-cpu.so". ggml's own search of a folder would also load whatever
// library the environment's WSP_GGML_BACKEND_PATH names, as one of ours.
std::optional<fs::path> bestCpuModule(const fs::path& folder)
{
    std::vector<fs::path> variants;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("libggml-cpu-") && name.ends_with(".so") && it->is_regular_file(error)) variants.push_back(it->path());
    }
    std::sort(variants.begin(), variants.end());
    std::optional<fs::path> best;
    int bestScore = 0;
    for (const auto& variant : variants) {
        const int score = sharedLibrary::callIntFunction(variant, "wsp_ggml_backend_score").value_or(0);
        if (score > bestScore) {
            bestScore = score;
            best = variant;
        }
    }
    if (!best && fs::is_regular_file(folder / "libggml-cpu.so", error)) best = folder / "libggml-cpu.so";
    return best;
}

}  // namespace

bool ensureCpuBackend()
{
    // Without a CPU device the library does not fail a model load: it ends the
    // process in an assertion. Hence the check before every load.
    static const bool ready = [] {
        if (cpuDevice()) return true;  // compiled in
        // Only from our own folder: ggml's default search includes the
        // working directory, and a library found there would run as ours.
        const auto folder = paths::privateLibDir();
        if (auto module = folder.empty() ? std::nullopt : bestCpuModule(folder)) wsp_ggml_backend_load(module->c_str());
        wsp_ggml_backend_dev_t device = cpuDevice();
        if (!device) {
            systemLog("PelloraMac: whisper 没有可用的 CPU 后端（" + folder.string() + "）");
            return false;
        }
        const auto library = sharedLibrary::fileHolding(wsp_ggml_backend_dev_backend_reg(device));
        systemLog("PelloraMac: whisper CPU 后端已加载 " + library.filename().string());
        return true;
    }();
    return ready;
}

}  // namespace pellora::whisperBackend
