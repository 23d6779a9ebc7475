#include "services/WhisperBackend.h"

#include "platform/Paths.h"
#include "platform/SharedLibrary.h"
#include "platform/SystemLog.h"

#include <ggml-backend.h>

namespace pellora::whisperBackend {

namespace {

wsp_ggml_backend_dev_t cpuDevice()
{
    return wsp_ggml_backend_dev_by_type(WSP_GGML_BACKEND_DEVICE_TYPE_CPU);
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
        if (!folder.empty()) wsp_ggml_backend_load_all_from_path(folder.c_str());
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
