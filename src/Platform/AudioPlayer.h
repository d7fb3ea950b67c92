#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// Plays audio held in memory, in any form FFmpeg decodes, into a playback
// stream on the default PulseAudio sink. Decoding runs block by block on a
// worker of the player's own, a little ahead of what is heard, so neither
// the whole file nor the main thread is taken up. Made, used and destroyed
// on the main thread; its two callbacks run there too.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    // What the stream is fed; the server converts to the sink's own rate.
    static constexpr int outputSampleRate = 44100;

    explicit AudioPlayer(QByteArray data, QObject* parent = nullptr);
    // Returns at once; the worker lets go of the stream on its own.
    ~AudioPlayer() override;
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Reads the audio's form and length and decodes its first block, off
    // the main thread, and opens the playback stream. The future (finished
    // on the main thread, once the player's properties are set) holds false
    // for bytes that are no audio the decoder reads; errorString() says why.
    // A missing sound server does not fail it: play() then answers false,
    // and errorString() says why.
    // Calling it again gives the same outcome.
    QFuture<bool> prepareToPlay();
    bool isPrepared() const { return m_prepared; }
    QString errorString() const { return m_error; }

    // False when there is nothing to play into (not prepared, no server, or
    // a stream the server ended since: that player stays unable to play, a
    // new one connects again).
    bool play();
    void pause();
    // Pauses and drops what the server holds; the position stays.
    void stop();
    bool isPlaying() const { return m_playing; }

    // Seconds into the audio, as far as it has been heard.
    double currentTime() const;
    // Clamped to the audio; playing goes on from there.
    void setCurrentTime(double seconds);
    double duration() const { return m_duration; }
    // Channels of the audio as stored.
    int numberOfChannels() const { return m_channels; }
    float volume() const;
    void setVolume(float volume);

    // The audio was played to its end (the position is back at 0).
    std::function<void(bool successfully)> didFinishPlaying;
    // Decoding failed part way, or the sound server ended the stream;
    // playing has stopped.
    std::function<void(const QString& error)> decodeErrorDidOccur;

private:
    struct Engine;
    struct Preparation;
    void applyPreparation(const Preparation& preparation);
    void deliverFinished(int generation);
    void deliverError(const QString& error, bool streamEnded);

    std::shared_ptr<Engine> d;
    QFuture<bool> m_preparation;
    bool m_started = false;
    bool m_prepared = false;
    bool m_canPlay = false;
    bool m_playing = false;
    double m_duration = 0;
    double m_heldTime = 0; // the position while not playing
    int m_channels = 0;
    int m_generation = 0;
    QString m_error;
};
