/*
 * Asks the dynamic loader which file holds an address, and calls one function of a library loaded
 * just for that.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace pellora::sharedLibrary {

std::filesystem::path fileHolding(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::optional<int> callIntFunction(const std::filesystem::path& file, const char* symbol)
{
    // Binding everything now makes a library with unresolved functions fail here, not during the
    // call; its symbols stay hidden from libraries loaded later.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    std::optional<int> result;
    if (void* function = dlsym(library, symbol)) result = reinterpret_cast<int (*)()>(function)();
    dlclose(library);
    return result;
}

}  // namespace pellora::sharedLibrary
