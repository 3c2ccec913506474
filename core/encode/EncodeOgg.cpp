#include "core/encode/EncodeOgg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/xm/ModSampleU.h"
#include "core/base/NumberText.h"
#include "core/base/AppDir.h"
#include "core/base/RunProcess.h"
#include "core/encode/VorbisEncoder.h"
#include "core/ogg/OggDecoder.h"

namespace {
bool IsExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The running program's file name (tarvex, tarvex-cli), for messages.
std::string ProgramName() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "the program";
    return path.substr(path.rfind('/') + 1);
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

bool IsEncoderQuality(double quality) { return quality >= kLowestQuality && quality <= kHighestQuality; }

std::string QualityRangeMessage() { return "quality must be from -1 to 10"; }

std::chrono::milliseconds EncoderTimeLimit(int64_t rawBytes) {
    constexpr int64_t kBaseMs = 60'000, kPerMiBMs = 5'000;
    return std::chrono::milliseconds(kBaseMs + (rawBytes * kPerMiBMs >> 20));
}

uint32_t EncoderSerial(const tMemoryStream& raw, float quality, int sampleRate, bool sixteenBit) {
    // FNV-1a over the values, then the settings.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(raw.Memory(), static_cast<size_t>(raw.GetSize()));
    uint32_t q;
    std::memcpy(&q, &quality, sizeof q);
    const uint32_t settings[] = {q, static_cast<uint32_t>(sampleRate), sixteenBit ? 16u : 8u};
    mix(reinterpret_cast<const uint8_t*>(settings), sizeof settings);
    // Kept positive: oggenc reads it as a signed number.
    return static_cast<uint32_t>((h ^ (h >> 32)) & 0x7FFFFFFF);
}

std::vector<std::string> EncoderArguments(const std::string& encoder, const std::string& basePath, float quality,
                                          int sampleRate, bool sixteenBit, char decimalSeparator, uint32_t serial,
                                          int lowpassHz) {
    std::vector<std::string> arguments = {encoder,
                                          "-q" + FormatGeneral(static_cast<double>(quality), decimalSeparator),
                                          "--raw",
                                          "-C1",
                                          "-R" + std::to_string(EncoderRate(sampleRate)),
                                          "-o" + basePath + ".ogg",
                                          sixteenBit ? "-B16" : "-B8",
                                          "-Q",  // no progress on standard error: what it writes there is trouble
                                          "-s" + std::to_string(serial)};
    if (lowpassHz > 0) {
        // kHz with every digit of the whole Hz, so that its atof gives the
        // double LowpassKhz gives libvorbisenc.
        char khz[32];
        std::snprintf(khz, sizeof khz, "%d%c%03d", lowpassHz / 1000, decimalSeparator, lowpassHz % 1000);
        arguments.insert(arguments.end(), {"--advanced-encode-option", std::string("lowpass_frequency=") + khz});
    }
    arguments.push_back(basePath + ".tmp");
    return arguments;
}

void ToEncoderPcm(unsigned char* data, int size, bool sixteenBit) {
    if (!sixteenBit) return;
    for (int i = 1; i < size; i += 2) data[i] ^= 0x80;  // high byte of each whole little-endian value
}

namespace {

// The last lines the encoder wrote to standard error, on one line.
std::string Explanation(const std::string& errorTail) {
    std::string text;
    for (char c : errorTail) {
        if (c == '\r' || c == '\n') {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

void EncodeWithOggenc(const tModSample& sample, const std::string& basePath, float quality, const tToldRate& told,
                      std::chrono::milliseconds timeLimit, tEncoded& result) {
    const tMemoryStream& raw = sample.RawData;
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
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min(kChunk, raw.GetSize())));
    for (int done = 0; done < raw.GetSize();) {
        const int n = std::min(kChunk, raw.GetSize() - done);
        std::memcpy(chunk.data(), raw.Memory() + done, static_cast<size_t>(n));
        ToEncoderPcm(chunk.data(), n, sample.SixteenBit);
        input.Append(chunk.data(), n);
        done += n;
    }

    // The rate the song plays the sample at; the header's rate stays. The
    // encoder reads its quality in the C locale whatever the user's is (it
    // cannot always set the user's, and then reads "0,5" as 0): it is given
    // a full stop and LC_ALL=C.
    const int rate = told.Rate;
    const std::string encoder = EncoderPath();
    tProcessResult run;
    try {
        run = RunProcessCaptured(EncoderArguments(encoder, basePath, quality, rate, sample.SixteenBit, '.',
                                                  EncoderSerial(raw, quality, rate, sample.SixteenBit),
                                                  EncoderLowpassHz(EncoderRate(rate), told.LowpassRate, quality)),
                                 GetAppDir(), timeLimit, 4096, {"LC_ALL=C"});
    } catch (const tError& e) {
        if (!IsExecutableFile(encoder))
            throw tError(std::string(e.what()) + ": oggenc not found beside " + ProgramName() + " or on PATH");
        throw;
    }
    const std::string said = Explanation(run.ErrorTail);
    if (run.TimedOut)
        throw tEncoderFailure("no result after " + FormatGeneral(static_cast<double>(timeLimit.count()) / 1000, '.') +
                              " s; stopped");
    const std::string status = DescribeWaitStatus(run.Status);
    if (!status.empty()) throw tEncoderFailure(said.empty() ? status : said);

    tMemoryStream& output = result.Ogg;
    output.Truncate();
    try {
        output.LoadFromFile(outputPath);
    } catch (const tError&) {
        throw tEncoderFailure(said.empty() ? "no output" : said);
    }
    if (output.GetSize() == 0) throw tEncoderFailure("empty output");
    MeasureEncoding(sample, result);
}

void MeasureEncoding(const tModSample& sample, tEncoded& result, const std::function<void()>& between) {
    const tMemoryStream& raw = sample.RawData;
    tMemoryStream& output = result.Ogg;
    tMemoryStream& decoded = result.Decoded;
    decoded.Truncate();
    const int64_t needed = sample.SixteenBit ? raw.GetSize() / 2 : raw.GetSize();
    // Room for every value at once: growing by steps would hold the old
    // buffer and the new one together, near twice the sample.
    decoded.Reserve(sample.SixteenBit ? 2 * needed : needed);
    const auto undecodable = [](const tError& e) {
        return tEncoderFailure(std::string("output does not decode: ") + e.what());
    };
    std::unique_ptr<tVorbisStream> stream;
    try {
        stream = std::make_unique<tVorbisStream>(output.Memory(), output.GetSize());
        if (stream->Channels() != 1) throw tError(std::to_string(stream->Channels()) + " channels");
    } catch (const tError& e) {
        throw undecodable(e);
    }
    // In pieces, so that a long sample can be given up on part way.
    constexpr int64_t kPiece = int64_t{1} << 16;
    int64_t got = 0;
    for (int64_t n = 1; n > 0 && got < needed; got += n) {
        if (between) between();
        try {
            n = stream->ReadValues(decoded, sample.SixteenBit, std::min(kPiece, needed - got));
        } catch (const tError& e) {
            throw undecodable(e);
        }
    }
    if (got < needed)
        throw tEncoderFailure("output is too short: " + std::to_string(got) + " of " + std::to_string(needed) + " values");
    output.SetPosition(0);
    result.Snr = MeasureSnr(raw, decoded, sample.SixteenBit);
}

