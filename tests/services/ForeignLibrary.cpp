// A library that is none of the recogniser's: loading it, for whatever
// reason, leaves a mark in the file that PELLORA_FOREIGN_MARK names.

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void markLoaded()
{
    if (const char* mark = std::getenv("PELLORA_FOREIGN_MARK")) {
        if (std::FILE* file = std::fopen(mark, "w")) std::fclose(file);
    }
}

}  // namespace
