// Decoding speed of the compressed-format reader against the ffmpeg command
// line on the same files, in the same run.
//
// The files are encoded first into a temporary folder (three minutes each).
// Each is then decoded from start to end through the program's format manager,
// in blocks the size the waveform analysis uses, opening included (the reader
// scans the stream for its exact length when it opens), and by
//   ffmpeg -flags2 +skip_manual [-ignore_editlist 1] -i FILE -f null -
// whose wall time includes starting the process; the time the tool reports
// itself (-benchmark, rtime) is printed beside it. The best of several runs of
// each counts. The program prints the times and ratios per file and overall.
//
// Usage: bench_decode [seconds per file, default 180] [runs, default 3]
#include "track/AudioFormatManagerEx.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
const char* const ffmpegPath = "/usr/bin/ffmpeg";

bool runQuietly(const juce::StringArray& args, juce::String* output = nullptr)
{
    juce::ChildProcess process;
    if (! process.start(args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    char chunk[4096];
    for (;;)
    {
        const int got = process.readProcessOutput(chunk, sizeof(chunk));
        if (got > 0 && output != nullptr)
            *output += juce::String::fromUTF8(chunk, got);
        else if (got <= 0 && ! process.isRunning())
            break;
    }
    process.waitForProcessToFinish(-1);
    return process.getExitCode() == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens and decodes the whole file through the reader; -1 on failure.
double decodeWithReader(const juce::File& file, int64_t& checksum)
{
    const auto start = std::chrono::steady_clock::now();
    AudioFormatManagerEx manager;
    manager.registerFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(file));
    if (reader == nullptr)
        return -1.0;
    const int block = std::max(1, (int) (reader->lengthInSamples / 1024)); // one waveform point
    std::vector<int> left((size_t) block), right((size_t) block);
    int* channels[] = { left.data(), right.data() };
    for (int64_t pos = 0; pos < reader->lengthInSamples; pos += block)
    {
        if (! reader->read(channels, 2, pos, block, true))
            return -1.0;
        checksum += left[0] + right[(size_t) block - 1];
    }
    return secondsSince(start);
}

// Wall time of the whole command; `inside` gets the decoding time the tool
// reports itself (-benchmark), which leaves out starting the process.
double decodeWithCommandLine(const juce::File& file, double& inside)
{
    juce::StringArray args { ffmpegPath, "-nostdin", "-hide_banner", "-nostats", "-benchmark", "-flags2", "+skip_manual" };
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".m4a" || ext == ".mp4")
        args.addArray({ "-ignore_editlist", "1" });
    args.addArray({ "-i", file.getFullPathName(), "-map", "0:a:0", "-f", "null", "-" });
    const auto start = std::chrono::steady_clock::now();
    juce::String output;
    if (! runQuietly(args, &output))
        return -1.0;
    const double wall = secondsSince(start);
    inside = output.fromFirstOccurrenceOf("rtime=", false, false).getDoubleValue();
    return wall;
}
} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 180;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("ordane-bench-decode-", "", false);
    folder.createDirectory();

    // A chord with a slow tremolo over quiet noise: enough detail that the
    // encoders spend their bits as on music.
    const juce::String source = "aevalsrc=0.3*sin(2*PI*220*t)*(1+0.5*sin(2*PI*2*t))+0.2*sin(2*PI*277*t)"
                                "+0.1*sin(2*PI*3300*t)+0.05*(random(0)-0.5)"
                                "|0.3*sin(2*PI*330*t)+0.2*sin(2*PI*415*t)*(1+0.5*sin(2*PI*3*t))"
                                "+0.1*sin(2*PI*5100*t)+0.05*(random(1)-0.5):s=44100:d="
                                + juce::String(seconds);
    struct Item
    {
        const char* name;
        juce::StringArray options;
    };
    const Item items[] = {
        { "cbr320.mp3", { "-c:a", "libmp3lame", "-b:a", "320k" } },
        { "cbr128.mp3", { "-c:a", "libmp3lame", "-b:a", "128k" } },
        { "vbr.mp3", { "-c:a", "libmp3lame", "-q:a", "2" } },
        { "aac256.m4a", { "-c:a", "aac", "-b:a", "256k" } },
        { "aac128.mp4", { "-c:a", "aac", "-b:a", "128k" } },
        { "adts.aac", { "-c:a", "aac", "-b:a", "192k", "-f", "adts" } },
    };

    int status = 0;
    double totalReader = 0.0, totalTool = 0.0, totalInside = 0.0;
    std::printf("%-12s %10s %10s %8s %12s %8s\n", "file", "reader(s)", "ffmpeg(s)", "ratio", "ffmpeg-in(s)",
                "ratio");
    for (const auto& item : items)
    {
        const auto file = folder.getChildFile(item.name);
        juce::StringArray args { ffmpegPath, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source };
        args.addArray(item.options);
        args.add(file.getFullPathName());
        if (! runQuietly(args))
        {
            std::printf("%-12s could not be encoded\n", item.name);
            status = 1;
            continue;
        }

        double bestReader = 1e9, bestTool = 1e9, bestInside = 1e9, inside = 0.0;
        int64_t checksum = 0;
        for (int r = 0; r < runs; ++r)
        {
            // Alternate the order so that neither side always finds a warm cache.
            const bool readerFirst = (r % 2) == 0;
            double tool = readerFirst ? 0.0 : decodeWithCommandLine(file, inside);
            const double reader = decodeWithReader(file, checksum);
            if (readerFirst)
                tool = decodeWithCommandLine(file, inside);
            if (reader < 0.0 || tool < 0.0)
            {
                bestReader = bestTool = -1.0;
                break;
            }
            bestReader = std::min(bestReader, reader);
            bestTool = std::min(bestTool, tool);
            bestInside = std::min(bestInside, inside);
        }
        if (bestReader < 0.0)
        {
            std::printf("%-12s decoding failed\n", item.name);
            status = 1;
            continue;
        }
        totalReader += bestReader;
        totalTool += bestTool;
        totalInside += bestInside;
        std::printf("%-12s %10.3f %10.3f %8.3f %12.3f %8.3f\n", item.name, bestReader, bestTool,
                    bestReader / bestTool, bestInside, bestInside > 0.0 ? bestReader / bestInside : 0.0);
    }
    if (totalTool > 0.0 && totalInside > 0.0)
    {
        std::printf("%-12s %10.3f %10.3f %8.3f %12.3f %8.3f\n", "all", totalReader, totalTool,
                    totalReader / totalTool, totalInside, totalReader / totalInside);
        std::printf("ratio: reader time / ffmpeg command time (goal: at or below 1.1); ffmpeg-in: the decoding "
                    "time ffmpeg reports itself, without starting the process\n");
    }
    folder.deleteRecursively();
    return status;
}
