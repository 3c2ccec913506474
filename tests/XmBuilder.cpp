#include "XmBuilder.h"

#include "encoder/EncodeOgg.h"
#include "encoder/RunProcess.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
}  // namespace

Bytes BuildXm(const XmPlan& plan) {
    Bytes b(60, 0);
    std::memcpy(b.data(), "Extended Module: ", 17);
    for (size_t i = 0; i < plan.title.size() && i < 20; ++i) b[17 + i] = static_cast<uint8_t>(plan.title[i]);
    b[37] = 0x1A;
    std::memcpy(b.data() + 38, "Tarvex tests        ", 20);
    Put16(b, 58, plan.version);
    // Song header from offset 60: header size, then the fields the reader uses,
    // then an order table filling the declared size (at least 14 bytes).
    Bytes header(std::max<uint32_t>(plan.headerSize, 14), 0);
    Put32(header, 0, plan.headerSize);
    Put16(header, 4, 1);  // song length
    Put16(header, 8, 4);  // channels
    Put16(header, 10, static_cast<uint16_t>(plan.patterns.size()));
    Put16(header, 12, static_cast<uint16_t>(plan.instruments.size()));
    for (size_t i = 14; i < header.size(); ++i) header[i] = plan.playable ? 0 : static_cast<uint8_t>(i * 7);
    if (plan.playable) {
        Put16(header, 14, 1);    // linear frequencies
        Put16(header, 16, 6);    // tempo
        Put16(header, 18, 125);  // BPM
    }
    Append(b, header);
    for (const auto& p : plan.patterns) {
        Bytes ph(std::max<uint32_t>(p.headerLength, 9), 0);
        Put32(ph, 0, p.headerLength);
        Put16(ph, 5, 64);
        Put16(ph, 7, static_cast<uint16_t>(p.data.size()));
        ph.resize(p.headerLength);
        Append(b, ph);
        Append(b, p.data);
    }
    for (const auto& ins : plan.instruments) {
        Bytes ih(std::max<uint32_t>(ins.headerSize, 33), 0);
        Put32(ih, 0, ins.headerSize);
        std::memcpy(ih.data() + 4, "instrument", 10);
        Put16(ih, 27, static_cast<uint16_t>(ins.samples.size()));
        Put32(ih, 29, ins.sampleHeaderSize);
        for (size_t i = 33; i < ih.size(); ++i) ih[i] = plan.playable ? 0 : static_cast<uint8_t>(i);
        if (ins.headerSize < 33 && ins.samples.empty()) ih.resize(ins.headerSize);
        Append(b, ih);
        for (const auto& s : ins.samples) {
            Bytes sh(std::max<uint32_t>(ins.sampleHeaderSize, 40), 0);
            Put32(sh, 0, static_cast<uint32_t>(s.lengthField >= 0 ? s.lengthField : static_cast<int64_t>(s.block.size())));
            Put32(sh, 4, s.loopStart);
            Put32(sh, 8, s.loopLength);
            sh[12] = 64;
            sh[13] = static_cast<uint8_t>(s.finetune);
            sh[14] = static_cast<uint8_t>((s.sixteenBit ? 0x10 : 0) | (s.stereo ? 0x20 : 0) | (s.loopType & 3));
            sh[15] = 128;
            sh[16] = static_cast<uint8_t>(s.relativeNote);
            sh[17] = s.reserved;
            for (size_t i = 0; i < s.name.size() && i < 22; ++i) sh[18 + i] = static_cast<uint8_t>(s.name[i]);
            for (size_t i = 40; i < sh.size(); ++i) sh[i] = static_cast<uint8_t>(0xA0 + i);
            Append(b, sh);
        }
        for (const auto& s : ins.samples) Append(b, s.block);
    }
    Append(b, plan.trailing);
    return b;
}

Bytes DeltaBlock8(const std::vector<int>& values) {
    Bytes out;
    int previous = 0;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v - previous));
        previous = v;
    }
    return out;
}

Bytes DeltaBlock16(const std::vector<int>& values) {
    Bytes out;
    int previous = 0;
    for (int v : values) {
        const uint16_t d = static_cast<uint16_t>(v - previous);
        out.push_back(static_cast<uint8_t>(d));
        out.push_back(static_cast<uint8_t>(d >> 8));
        previous = v;
    }
    return out;
}

Bytes DeltaBlockOf(const Bytes& pcm, bool sixteenBit) {
    std::vector<int> values;
    if (sixteenBit)
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) values.push_back((pcm[i] | (pcm[i + 1] << 8)) - 32768);
    else
        for (uint8_t b : pcm) values.push_back(int(b) - 128);
    return sixteenBit ? DeltaBlock16(values) : DeltaBlock8(values);
}

SamplePlan ToneSample(const std::string& name, int values, bool sixteenBit, unsigned seed, int8_t relativeNote) {
    return {name, sixteenBit, DeltaBlockOf(TonePcm(values, sixteenBit, seed), sixteenBit), relativeNote, 0};
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const tError& e) {
        return e.what();
    }
    return "";
}

Bytes NotePattern(const std::vector<int>& instruments, int rows, int channels, int spacing, int note) {
    Bytes data;
    size_t next = 0;
    for (int row = 0; row < rows; ++row)
        for (int ch = 0; ch < channels; ++ch) {
            if (ch == 0 && row % spacing == 0 && next < instruments.size()) {
                // An unpacked cell: note, instrument, volume, effect, parameter.
                data.insert(data.end(), {static_cast<uint8_t>(note), static_cast<uint8_t>(instruments[next++]), 0, 0, 0});
            } else {
                data.push_back(0x80);  // packed, nothing follows
            }
        }
    return data;
}

Bytes StereoDeltaBlock(const Bytes& leftPcm, const Bytes& rightPcm, bool sixteenBit) {
    Bytes out = DeltaBlockOf(leftPcm, sixteenBit);
    Append(out, DeltaBlockOf(rightPcm, sixteenBit));
    return out;
}

Bytes OggencBitstream(const Bytes& pcm, bool sixteenBit, int channels, const std::string& workFolder, int rate) {
    static std::atomic<int> counter{0};
    const std::string base = workFolder + "/oggenc-" + std::to_string(counter++);
    Bytes input = pcm;
    ToEncoderPcm(input.data(), static_cast<int>(input.size()), sixteenBit);
    WriteFileBytes(base + ".raw", input);
    const int status = RunProcess({EncoderPath(), "-Q", "-q4", "--raw", "-C" + std::to_string(channels),
                                   "-R" + std::to_string(rate), sixteenBit ? "-B16" : "-B8", "-o", base + ".ogg",
                                   base + ".raw"},
                                  "", true);
    if (!DescribeWaitStatus(status).empty()) throw tError("oggenc failed: " + DescribeWaitStatus(status));
    Bytes out = ReadFileBytes(base + ".ogg");
    std::filesystem::remove(base + ".raw");
    std::filesystem::remove(base + ".ogg");
    return out;
}

Bytes OggBlock(int32_t uncompressedLength, const Bytes& bitstream) {
    Bytes out(4);
    Put32(out, 0, static_cast<uint32_t>(uncompressedLength));
    Append(out, bitstream);
    return out;
}

std::unique_ptr<tXMModule> LoadBytes(const Bytes& bytes) {
    tMemoryStream source;
    source.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    auto module = std::make_unique<tXMModule>();
    module->LoadFromStream(source);
    return module;
}

Bytes StreamBytes(const tMemoryStream& stream) {
    return Bytes(stream.Memory(), stream.Memory() + stream.GetSize());
}

Bytes SaveBytes(tModule& module) {
    tMemoryStream out;
    module.SaveToStream(out);
    return StreamBytes(out);
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int32_t FailingStream::Write(const void* buffer, int32_t count) {
    const int64_t room = std::max<int64_t>(0, limit_ - static_cast<int64_t>(written.size()));
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(room, count));
    const auto* p = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), p, p + n);
    return n;
}

std::vector<std::string> FileLines(const std::string& path) {
    const Bytes b = ReadFileBytes(path);
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t c : b) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    return lines;
}

void FillSample(tModSample& s, const Bytes& pcm, bool sixteenBit, int rate) {
    s.SetSixteenBit(sixteenBit);
    s.SampleRate = rate;
    s.SetDataLength(static_cast<int32_t>(pcm.size()));
    if (!pcm.empty()) std::memcpy(s.RawData.Memory(), pcm.data(), pcm.size());
}

double RmsDifference(const Bytes& a, const Bytes& b, bool sixteenBit) {
    const size_t step = sixteenBit ? 2 : 1;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i + step <= a.size() && i + step <= b.size(); i += step, ++n) {
        const int x = sixteenBit ? a[i] | (a[i + 1] << 8) : a[i];
        const int y = sixteenBit ? b[i] | (b[i + 1] << 8) : b[i];
        sum += double(x - y) * (x - y);
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

std::string MakeTempFolder(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvex-" + tag + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) std::abort();
    return name.data();
}

Bytes TonePcm(int values, bool sixteenBit, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-200, 200);
    Bytes out;
    for (int i = 0; i < values; ++i) {
        const double t = std::sin(i * 0.05 * (1 + seed % 5)) * 0.6;
        if (sixteenBit) {
            const int v = std::clamp(static_cast<int>(t * 32767) + noise(rng), -32768, 32767) + 32768;
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        } else {
            out.push_back(static_cast<uint8_t>(std::clamp(static_cast<int>(t * 127) + noise(rng) / 64, -128, 127) + 128));
        }
    }
    return out;
}

std::string CorpusDir() {
    const char* env = std::getenv("TARVEX_CORPUS");
    return env && *env ? env : TARVEX_DEFAULT_CORPUS;
}

bool CorpusMissing() { return !std::filesystem::is_directory(CorpusDir()); }

std::vector<std::string> CorpusFiles(const std::string& subfolder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir() + "/" + subfolder, ec))
        if (e.is_regular_file() && e.path().extension() == ".xm") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}
