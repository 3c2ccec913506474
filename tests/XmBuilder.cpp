#include "XmBuilder.h"

#include "core/encode/EncodeOgg.h"
#include "core/decide/Savings.h"
#include "core/base/RunProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    Put16(header, 8, plan.channels);
    Put16(header, 10, static_cast<uint16_t>(plan.patterns.size()));
    Put16(header, 12, static_cast<uint16_t>(plan.instruments.size()));
    for (size_t i = 14; i < header.size(); ++i) header[i] = plan.playable ? 0 : static_cast<uint8_t>(i * 7);
    if (plan.playable) {
        Put16(header, 14, plan.amiga ? 0 : 1);  // linear frequencies, or Amiga periods
        Put16(header, 16, 6);    // tempo
        Put16(header, 18, 125);  // BPM
        if (!plan.orders.empty()) {
            Put16(header, 4, static_cast<uint16_t>(plan.orders.size()));
            for (size_t i = 0; i < plan.orders.size() && 20 + i < header.size(); ++i) header[20 + i] = plan.orders[i];
        }
    }
    Append(b, header);
    const bool oldLayout = plan.version < 0x0104;
    const bool v102 = plan.version <= 0x0102;
    auto patterns = [&] {
        for (const auto& p : plan.patterns) {
            const uint32_t length = v102 && p.headerLength == 9 ? 8 : p.headerLength;
            Bytes ph(std::max<uint32_t>(length, 9), 0);
            Put32(ph, 0, length);
            if (v102) {
                ph[5] = static_cast<uint8_t>(p.rows - 1);
                Put16(ph, 6, static_cast<uint16_t>(p.data.size()));
            } else {
                Put16(ph, 5, static_cast<uint16_t>(p.rows));
                Put16(ph, 7, static_cast<uint16_t>(p.data.size()));
            }
            ph.resize(length);
            Append(b, ph);
            Append(b, p.data);
        }
    };
    if (!oldLayout) patterns();
    for (const auto& ins : plan.instruments) {
        Bytes ih(std::max<uint32_t>(ins.headerSize, 33), 0);
        Put32(ih, 0, ins.headerSize);
        std::memcpy(ih.data() + 4, "instrument", 10);
        Put16(ih, 27, static_cast<uint16_t>(ins.samples.size()));
        Put32(ih, 29, ins.sampleHeaderSize);
        for (size_t i = 33; i < ih.size(); ++i) ih[i] = plan.playable ? 0 : static_cast<uint8_t>(i);
        for (size_t i = 0; i < ins.noteMap.size() && 33 + i < ih.size(); ++i) ih[33 + i] = ins.noteMap[i];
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
        if (!oldLayout)
            for (const auto& s : ins.samples) Append(b, s.block);
    }
    if (oldLayout) {
        patterns();
        for (const auto& ins : plan.instruments)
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

SamplePlan AdpcmSample(const std::string& name, uint32_t values) {
    Bytes block(16 + (values + 1) / 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i < 16 ? (i < 8 ? i : i - 16) : i * 37);
    SamplePlan adpcm{name, false, block};
    adpcm.reserved = 0xAD;
    adpcm.lengthField = values;
    return adpcm;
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

Bytes SaveBytes(const tXMModule& module, const tSampleResults& results) {
    tMemoryStream out;
    SaveModule(module, results, out);
    return StreamBytes(out);
}

void EncodeOggInto(const tModSample& sample, tSampleResult& result, const std::string& basePath, float quality) {
    tEncoded encoded;
    const tToldRate told{result.EncoderRate > 0 ? result.EncoderRate : sample.SampleRate, result.LowpassRate};
    EncodeWithOggenc(sample, basePath, quality, told, EncoderTimeLimit(sample.RawData.GetSize()), encoded);
    result.OggData.Swap(encoded.Ogg);
    result.OggData.SetPosition(0);
    result.OggSnr = encoded.Snr;
    result.OggPerceptual = MeasurePerceptual(sample.RawData, encoded.Decoded, sample.SixteenBit, EncoderRate(told.Rate));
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

bool WaitUntil(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uid_t UnusedUid(uid_t from) {
    uid_t uid = from;
    while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) ++uid;
    return uid;
}

bool RunAsUser(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string AclXattr(const std::vector<AclEntry>& entries) {
    std::string value;
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);  // POSIX_ACL_XATTR_VERSION
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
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
    return env && *env ? env : "";
}

std::vector<std::string> CorpusFiles(const std::string& subfolder) {
    std::vector<std::string> files;
    if (CorpusDir().empty()) return files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir() + "/" + subfolder, ec))
        if (e.is_regular_file() && e.path().extension() == ".xm") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string CorpusAbsence(const std::string& subfolder) {
    if (CorpusDir().empty()) return "TARVEX_CORPUS is not set: no corpus folder to read " + subfolder + "/ from";
    const std::string folder = CorpusDir() + "/" + subfolder;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return "";
    return "no corpus folder at " + folder + " (TARVEX_CORPUS names " + CorpusDir() + ")";
}

std::string CorpusFilesAbsence(const std::string& subfolder) {
    if (std::string absence = CorpusAbsence(subfolder); !absence.empty()) return absence;
    if (CorpusFiles(subfolder).empty()) return "no .xm files in " + CorpusDir() + "/" + subfolder;
    return "";
}

std::vector<NamedModule> UnusualModules() {
    std::vector<NamedModule> out;
    auto looped = [](SamplePlan s, uint8_t type, uint32_t start, uint32_t length) {
        s.loopType = type;
        s.loopStart = start;
        s.loopLength = length;
        return s;
    };
    {
        // Song headers of 21 bytes (the shortest that holds the counts) and 300.
        for (uint32_t size : {21u, 300u}) {
            XmPlan plan;
            plan.headerSize = size;
            plan.patterns = {{Bytes(12, 0x80)}};
            plan.instruments = {InstrumentPlan{{looped(ToneSample("no loop", 300, false, 1), 0, 0, 0),
                                                looped(ToneSample("forward", 6000, true, 2), 1, 40, 200),
                                                looped(ToneSample("ping-pong", 250, false, 3), 2, 17, 101)}}};
            out.push_back({"song-header-" + std::to_string(size), BuildXm(plan)});
        }
    }
    {
        XmPlan plan;
        plan.headerSize = 22;
        plan.instruments = {InstrumentPlan{{ToneSample("last", 12000, false, 4)}}};
        plan.trailing = Bytes(130, 0);
        for (size_t i = 0; i < plan.trailing.size(); ++i) plan.trailing[i] = static_cast<uint8_t>(i * 13);
        out.push_back({"trailing-bytes", BuildXm(plan)});
    }
    {
        // Instruments without samples whose headers stop at 29 or 33 bytes
        // (the sample count, or the sample header size too), among full ones.
        XmPlan plan;
        InstrumentPlan short29, short33, full;
        short29.headerSize = 29;
        short33.headerSize = 33;
        plan.instruments = {short29, InstrumentPlan{{ToneSample("first", 12000, false, 5)}}, short33, full,
                            InstrumentPlan{{ToneSample("second", 120, true, 6)}}, short29};
        out.push_back({"sampleless-instruments", BuildXm(plan)});
    }
    {
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{{"", false, {}}, ToneSample("between", 12000, false, 7), {"empty 16", true, {}},
                                            {"", false, {}}}}};
        out.push_back({"empty-samples", BuildXm(plan)});
    }
    {
        SamplePlan s8{"stereo 8", false, StereoDeltaBlock(TonePcm(180, false, 8), TonePcm(180, false, 9), false)};
        s8.stereo = true;
        SamplePlan s16{"stereo 16", true, StereoDeltaBlock(TonePcm(90, true, 10), TonePcm(90, true, 11), true)};
        s16.stereo = true;
        s16 = looped(s16, 1, 20, 100);
        XmPlan plan;
        plan.headerSize = 22;
        plan.instruments = {InstrumentPlan{{s8}}, InstrumentPlan{{s16, ToneSample("mono", 12000, false, 12)}}};
        plan.trailing = {1, 2, 3};
        out.push_back({"stereo", BuildXm(plan)});
    }
    {
        // 101 values take 16 table entries and 51 bytes.
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{AdpcmSample("packed", 101), ToneSample("after", 6000, true, 13)}}};
        out.push_back({"adpcm", BuildXm(plan)});
    }
    {
        // The last instrument has no samples and its header is cut after 33
        // of its 263 bytes, as some trackers save it.
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{ToneSample("only", 12000, false, 14)}}, InstrumentPlan{}};
        Bytes file = BuildXm(plan);
        file.resize(file.size() - (263 - 33));
        out.push_back({"cut-instrument-header", file});
    }
    {
        // A sample header size of 0, as some trackers wrote it: players read
        // the headers 40 bytes apart all the same.
        XmPlan plan;
        InstrumentPlan zero;
        zero.sampleHeaderSize = 0;
        zero.samples = {ToneSample("first", 3000, false, 15), ToneSample("second", 4000, true, 16), ToneSample("third", 200, false, 17)};
        plan.instruments = {zero, InstrumentPlan{{ToneSample("after", 5000, false, 18)}}};
        out.push_back({"sample-header-size-0", BuildXm(plan)});
    }
    return out;
}

uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

namespace {
// Text between quotes, with quotes, backslashes and bytes outside printable
// ASCII as \xHH, so that golden files stay plain text.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}
}  // namespace

std::string DescribeModel(const tXMModule& module) {
    static const char* const forms[] = {"delta", "ogg", "adpcm"};
    std::string out = "title " + Quoted(module.ModuleTitle) + "\nsamples " + std::to_string(module.Samples.size()) + "\n";
    for (size_t i = 0; i < module.Samples.size(); ++i) {
        const tModSample& s = *module.Samples[i];
        char line[512];
        std::snprintf(line, sizeof line,
                      "%zu %s bits %d channels %d loop %u %" PRIu32 " %" PRIu32 " rate %" PRId32 " length %" PRId32
                      " raw %" PRId32 " stored %" PRId32 " header %" PRId32 " data %" PRId32 " form %s values %016" PRIx64
                      "\n",
                      i, Quoted(s.Name).c_str(), s.SixteenBit ? 16 : 8, s.Stereo ? 2 : 1, unsigned{s.LoopType}, s.LoopStart,
                      s.LoopLength, s.SampleRate, s.DataLength, s.RawData.GetSize(), s.StoredLength, s.HeaderStart,
                      s.DataStart, forms[static_cast<int>(s.LoadedForm)],
                      Fnv1a(s.RawData.Memory(), static_cast<size_t>(s.RawData.GetSize())));
        out += line;
    }
    return out;
}

std::string ShellQuoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CommandRun RunCommandLine(const std::string& commandLine) {
    CommandRun r;
    FILE* p = popen(commandLine.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
