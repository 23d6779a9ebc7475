#pragma once
// What a credential-store read gave, as one text a test can compare and print.

#include "platform/CredentialStore.h"

#include <string>
#include <string_view>

namespace pellora::test {

inline const std::string absentItem = "<absent>";
inline const std::string failedRead = "<failed>";

// The secret, `absentItem` when there is none, `failedRead` when the store could not tell.
inline std::string credentialItem(CredentialStore& store, std::string_view service, std::string_view account)
{
    auto read = store.read(service, account);
    if (!read) return failedRead;
    return read.value() ? *read.value() : absentItem;
}

}  // namespace pellora::test
