// A plug-in's video trims of a 60 s 1280x720 clip (H.264 and AAC, a key frame
// every 2 s), from the call to the completion on the main thread: the
// passthrough copy of 1.5 s to the end, and a re-encoded crop of 10 s.

#include "BenchSupport.h"
#include "Plugins/VideoTrimmer.h"
#include "VideoFixtures.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QTemporaryDir* folder = nullptr;

QString clipPath()
{
    return folder->filePath(QStringLiteral("clip720.mp4"));
}

void prepare()
{
    folder = new QTemporaryDir;
    VideoFixtures::Clip clip;
    clip.seconds = 60;
    clip.size = QStringLiteral("1280x720");
    QString error;
    if (!VideoFixtures::make(clipPath(), clip, &error))
        qFatal("cannot make the clip: %s", qPrintable(error));
}

// Runs one trim to its completion; the output is removed afterwards.
bool trimOnce(const VideoTrimRequest& request)
{
    VideoTrimmer trimmer;
    std::optional<std::variant<VideoTrimmer::Outcome, QString>> result;
    trimmer.trim(request, {}, [&](const auto& value) { result = value; });
    while (!result)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const auto* outcome = std::get_if<VideoTrimmer::Outcome>(&*result);
    if (outcome)
        QFile::remove(outcome->outputPath);
    return outcome != nullptr;
}

VideoTrimRequest request(double start, std::optional<double> end)
{
    VideoTrimRequest request;
    request.path = clipPath();
    request.start = start;
    request.end = end;
    return request;
}

void BM_Passthrough60s720p(benchmark::State& state)
{
    for (auto _ : state) {
        if (!trimOnce(request(1.5, std::nullopt)))
            state.SkipWithError("trim failed");
    }
}
BENCHMARK(BM_Passthrough60s720p)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Crop10s720p(benchmark::State& state)
{
    VideoTrimRequest cropped = request(20, 30);
    cropped.crop = VideoCropRect{0.25, 0.25, 0.5, 0.5};
    for (auto _ : state) {
        if (!trimOnce(cropped))
            state.SkipWithError("trim failed");
    }
}
BENCHMARK(BM_Crop10s720p)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int code = runBenchmarks<QApplication>(argc, argv, prepare);
    delete folder;
    return code;
}
