#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace pellora::sharedLibrary {

std::filesystem::path fileHolding(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace pellora::sharedLibrary
