/*
 * Generates sine tones and measures recorded samples: loudness, the strength of one frequency, and
 * how long a tone or sound lasts. The duration measures cut the samples into back-to-back windows
 * and compare each with a threshold, using toneAmplitude() for tones and rms() for sound in
 * general. A remainder shorter than a window is left out. The functions share no state.
 */
#include "support/Signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pellora::test {

std::vector<float> sine(double frequency, int rate, double seconds, float amplitude)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    return out;
}

double rms(std::span<const float> samples)
{
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double toneAmplitude(std::span<const float> samples, double frequency, int rate)
{
    if (samples.empty()) return 0;
    // One recurrence per sample gives the strength of a single frequency without a full transform.
    double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A sine of amplitude A over N samples has magnitude A * N / 2, so 0.5 over 480 samples gives
    // 120, and 2 * 120 / 480 is 0.5 again. Rounding can push the power just below 0, where sqrt
    // would return NaN.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

double zeroCrossingFrequency(std::span<const float> samples, int rate)
{
    if (samples.size() < 2) return 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    // A period crosses zero twice: 880 crossings in one second mean 440 Hz.
    return static_cast<double>(crossings) / 2 / (static_cast<double>(samples.size()) / rate);
}

Span toneSpan(std::span<const float> samples, double frequency, int rate, std::size_t window, double threshold)
{
    Span found;
    bool any = false;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        if (toneAmplitude(samples.subspan(at, window), frequency, rate) < threshold) continue;
        if (!any) found.begin = at;
        any = true;
        // Gaps stay inside the span: with 480-frame windows and the tone in windows 2 and 5,
        // counted from 0, the result is {960, 2880}.
        found.end = at + window;
    }
    return found;
}

double soundSeconds(std::span<const float> samples, int rate, double threshold)
{
    const auto window = static_cast<std::size_t>(rate / 100);
    // These starting values keep first above or equal to last when no window is loud enough, so
    // the result is 0.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
        if (rms(samples.subspan(at, window)) < threshold) continue;
        first = std::min(first, at);
        last = at + window;
    }
    return first < last ? static_cast<double>(last - first) / rate : 0;
}

double toneSeconds(std::span<const float> samples, double frequency, int rate, std::size_t window, double threshold)
{
    std::size_t windows = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window)
        if (toneAmplitude(samples.subspan(at, window), frequency, rate) >= threshold) ++windows;
    return static_cast<double>(windows * window) / rate;
}

std::vector<float> interleave(std::span<const float> mono, const std::vector<float>& gains)
{
    std::vector<float> out;
    out.reserve(mono.size() * gains.size());
    // Frame by frame: samples a, b with gains {1, 0} become a, 0, b, 0.
    for (float s : mono)
        for (float g : gains) out.push_back(s * g);
    return out;
}

}  // namespace pellora::test
