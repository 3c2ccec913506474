#include "encoder/EncodeOgg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "container/ModSampleU.h"
#include "container/NumberText.h"
#include "encoder/AppDir.h"
#include "encoder/RunProcess.h"
#include "vorbis/OggDecoder.h"

namespace {
bool IsExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string EncoderPath() {
    const std::string beside = GetAppDir() + "/oggenc";
    if (IsExecutableFile(beside)) return beside;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/' && IsExecutableFile(dir + "/oggenc")) return dir + "/oggenc";
        start = end + 1;
    }
    return beside;
}

std::vector<std::string> EncoderArguments(const std::string& encoder, const std::string& basePath, float quality,
                                          int sampleRate, bool sixteenBit, char decimalSeparator) {
    return {encoder,
            "-q" + FormatGeneral(static_cast<double>(quality), decimalSeparator),
            "--raw",
            "-C1",
            "-R" + std::to_string(sampleRate),
            "-o" + basePath + ".ogg",
            sixteenBit ? "-B16" : "-B8",
            basePath + ".tmp"};
}

void ToEncoderPcm(unsigned char* data, int size, bool sixteenBit) {
    if (!sixteenBit) return;
    for (int i = 1; i < size; i += 2) data[i] ^= 0x80;  // high byte of each whole little-endian value
}

void tModSample::EncodeOgg(const std::string& basePath, float quality) {
    const std::string inputPath = basePath + ".tmp";
    const std::string outputPath = basePath + ".ogg";
    // Another process encoding into the same work files waits here until
    // this one has read its output.
    tLockedWorkFile input(inputPath);
    // An output left by an earlier run must never pass for this one's.
    ::unlink(outputPath.c_str());
    // The encoder's form of the values, a piece at a time; RawData stays as it is.
    input.Empty();
    constexpr int kChunk = 1 << 16;  // even: 16-bit values never straddle two pieces
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min(kChunk, RawData.GetSize())));
    for (int done = 0; done < RawData.GetSize();) {
        const int n = std::min(kChunk, RawData.GetSize() - done);
        std::memcpy(chunk.data(), RawData.Memory() + done, static_cast<size_t>(n));
        ToEncoderPcm(chunk.data(), n, SixteenBit);
        input.Append(chunk.data(), n);
        done += n;
    }

    const int status = RunProcess(
        EncoderArguments(EncoderPath(), basePath, quality, SampleRate, SixteenBit, UserDecimalSeparator()), GetAppDir(),
        true);
    const std::string failure = DescribeWaitStatus(status);
    if (!failure.empty()) throw tError("Encoder failed: " + failure);

    tMemoryStream output;
    output.LoadFromFile(outputPath);
    if (output.GetSize() == 0) throw tError("Encoder failed: empty output");
    // Each thread keeps its decoding buffer from one sample to the next.
    thread_local tMemoryStream decoded;
    decoded.Truncate();
    const int64_t needed = SixteenBit ? RawData.GetSize() / 2 : RawData.GetSize();
    int64_t got = 0;
    try {
        tVorbisStream stream(output.Memory(), output.GetSize());
        if (stream.Channels() != 1 || stream.Links() != 1)
            throw tError(std::to_string(stream.Channels()) + " channels in " + std::to_string(stream.Links()) + " streams");
        got = stream.ReadValues(decoded, SixteenBit, needed);
    } catch (const tError& e) {
        throw tError(std::string("Encoder output does not decode: ") + e.what());
    }
    if (got < needed)
        throw tError("Encoder output is too short: " + std::to_string(got) + " of " + std::to_string(needed) + " values");
    OggData.Swap(output);
    OggData.SetPosition(0);
    OggSnr = MeasureSnr(RawData, decoded, SixteenBit);
}
