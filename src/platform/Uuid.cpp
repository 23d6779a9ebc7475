/*
 * Draws 16 bytes from the kernel, stamps the version and variant bits over them and prints them as
 * hex; the dashed form is made from that same hex text.
 */
#include "platform/Uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cctype>
#include <cstdlib>

namespace pellora::uuid {

std::string randomHex()
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // The call may return fewer bytes than asked or be interrupted by a signal, so each round
        // goes on at the first unfilled byte.
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // Without the kernel's random source no identifier can be trusted to be unique.
            std::abort();
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (const std::uint8_t byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

std::string randomString()
{
    std::string hex = randomHex();
    std::string text;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Positions count hex digits, not characters written, so the dashes already added do not
        // shift them.
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return text;
}

}  // namespace pellora::uuid
