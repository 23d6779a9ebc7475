#pragma once
// Test signals and the measures tests take of recorded audio.

#include <cstddef>
#include <span>
#include <vector>

namespace pellora::test {

// `seconds` of a sine wave of `frequency` Hz, mono.
std::vector<float> sine(double frequency, int rate, double seconds, float amplitude = 0.5f);

// Root mean square of the samples; 0 for none.
double rms(std::span<const float> samples);

// Amplitude of the `frequency` Hz component (Goertzel): about the sine's
// amplitude for a pure tone that fills the span, about 0 without one.
double toneAmplitude(std::span<const float> samples, double frequency, int rate);

// The frequency with the most zero crossings' worth of periods: crossings / 2 / seconds.
double zeroCrossingFrequency(std::span<const float> samples, int rate);

// Windows of `window` frames in which the tone stands above `threshold`:
// the first and one past the last such window's start frame, or {0, 0}.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};
Span toneSpan(std::span<const float> samples, double frequency, int rate, std::size_t window, double threshold);

// Seconds of the tone: the number of `window`-frame windows in which it
// stands above `threshold`, times the window's length. Unlike a span, gaps
// (a starved server playing silence for a moment) add nothing.
double toneSeconds(std::span<const float> samples, double frequency, int rate, std::size_t window, double threshold);

// Seconds from the start of the first to the end of the last 10 ms window
// whose loudness (rms) stands above `threshold`: the length of a sound.
double soundSeconds(std::span<const float> samples, int rate, double threshold = 0.003);

// Interleaves `channels` copies of `mono`, the n-th scaled by `gains[n]`.
std::vector<float> interleave(std::span<const float> mono, const std::vector<float>& gains);

}  // namespace pellora::test
