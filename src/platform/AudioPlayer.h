#pragma once
// Plays mono 32-bit float samples at one rate through the desktop's sound
// server: the audio engine and its player node in one. Buffers are scheduled
// with a completion; `stop` silences at once. Without a sound server, or when
// it goes away, nothing blocks and nothing ends the process: `start` fails,
// and scheduled buffers complete at once as dropped.

#include "platform/Result.h"

#include <functional>
#include <memory>
#include <vector>

namespace pellora {

class AudioPlayer {
public:
    // No connection is made yet. Any thread.
    explicit AudioPlayer(int sampleRate);
    // Stops: every scheduled buffer's completion has run when this returns.
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Connects to the sound server and opens the playback stream (about 100 ms
    // of target latency). Ok when it already runs. The error's message is for
    // a log line.
    Result<void> start();
    bool isRunning() const;

    // Playing: scheduled buffers are played one after another. `play` when
    // not running does nothing harmful.
    void play();
    bool isPlaying() const;

    // Queues `samples` after those already scheduled. `completion` runs once,
    // on the player's own thread (never inside this call), when the last
    // sample of the buffer has been played by the server, or when the buffer
    // is dropped by `stop`, by the server going away or because the player
    // does not run.
    void schedule(std::vector<float> samples, std::function<void()> completion);

    // Drops everything scheduled, what the server still holds included: the
    // output is silent within about 50 ms. Completions of dropped buffers run.
    // Playing ends until the next `play`.
    void stop();

    int sampleRate() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pellora
