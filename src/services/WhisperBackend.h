#pragma once
// The CPU backend that recognition computes with. The application carries it
// once per instruction-set level (libggml-cpu-*.so among the private
// libraries); ggml scores each against this processor and takes the best it
// can run, so one package serves a Celeron and an AVX-512 desktop alike. A
// build for one machine (PELLORA_WHISPER_MARCH) has it compiled in instead.

namespace pellora::whisperBackend {

// Makes sure the library has a CPU backend, loading it on the first call and
// writing to the system log which build was chosen; false when there is none,
// and then no model can be loaded. Any thread; before the first model.
bool ensureCpuBackend();

}  // namespace pellora::whisperBackend
