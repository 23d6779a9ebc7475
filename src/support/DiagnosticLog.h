#pragma once
// The writer behind the two diagnostic logs (stt_log.txt, tts_log.txt).

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pellora::diagnostic_log {

// A file larger than this is deleted before the next line is appended; a file
// of exactly this size stays.
inline constexpr std::uintmax_t kSizeLimit = 512000;

// Appends "MM-dd HH:mm:ss  <text>\n" (local time) to `file`, creating the file
// and its missing folders. Any thread. The line is written with one write on a
// descriptor opened for appending, under an exclusive flock on the file, so
// lines of concurrent writers (threads or processes) never mix, and the size
// check, the deletion and the append of one call act as one step. Every
// failure is swallowed; nothing is kept between calls.
void append(const std::filesystem::path& file, std::string_view text) noexcept;

// The two logs of the application-support folder: "stt_log.txt", shared by
// the page channel and recognition, and "tts_log.txt" of speech output.
void appendStt(std::string_view text) noexcept;
void appendTts(std::string_view text) noexcept;

}  // namespace pellora::diagnostic_log
