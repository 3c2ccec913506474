// Crafted and unusual modules: sample blocks that claim more than they hold,
// bitstreams that are not one mono stream, stereo and ADPCM samples,
// instruments cut short, and the files a save is pointed at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libopenmpt/libopenmpt.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/base/SafeFile.h"
#include "core/ogg/OggDecoder.h"

namespace fs = std::filesystem;

namespace {

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = MakeTempFolder("hostile"); }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static Bytes Oggenc(const Bytes& pcm, bool sixteenBit, int channels) {
        return OggencBitstream(pcm, sixteenBit, channels, folder_);
    }
    static Bytes Mono(const Bytes& pcm, bool sixteenBit) { return Oggenc(pcm, sixteenBit, 1); }

    static std::string folder_;
};
std::string Hostile::folder_;

XmPlan OneInstrument(std::vector<SamplePlan> samples) {
    XmPlan plan;
    InstrumentPlan ins;
    ins.samples = std::move(samples);
    plan.instruments = {ins};
    return plan;
}

Bytes Interleave(const Bytes& left, const Bytes& right, bool sixteenBit) {
    Bytes out;
    const size_t step = sixteenBit ? 2 : 1;
    for (size_t i = 0; i + step <= left.size(); i += step) {
        out.insert(out.end(), left.begin() + static_cast<long>(i), left.begin() + static_cast<long>(i + step));
        out.insert(out.end(), right.begin() + static_cast<long>(i), right.begin() + static_cast<long>(i + step));
    }
    return out;
}

// The pages of a bitstream, each whole.
std::vector<Bytes> Pages(const Bytes& ogg) {
    std::vector<Bytes> pages;
    for (size_t at = 0; at + 27 <= ogg.size();) {
        const size_t segments = ogg[at + 26];
        size_t size = 27 + segments;
        for (size_t k = 0; k < segments; ++k) size += ogg[at + 27 + k];
        pages.emplace_back(ogg.begin() + static_cast<long>(at), ogg.begin() + static_cast<long>(at + size));
        at += size;
    }
    return pages;
}

Bytes Silence(size_t values, bool sixteenBit) {
    Bytes out;
    for (size_t i = 0; i < values; ++i) {
        if (sixteenBit) out.insert(out.end(), {0x00, 0x80});
        else out.push_back(0x80);
    }
    return out;
}

// Runs f in a child process whose address space is limited to limitBytes
// (so that a load sized by a block's claim fails instead of taking the
// machine), and returns the message f raised ("" when none) and the
// child's peak resident memory in KiB.
struct ChildResult {
    std::string message;
    long peakKiB = 0;
    bool exited = false;
};
// The resident memory of this process now, in KiB.
long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
// AddressSanitizer reserves terabytes of address space for its shadow
// memory, so a limit on the address space stops it before the code under
// test runs; the sanitizer build leaves these tests to the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitsWork = false;
#else
constexpr bool kAddressSpaceLimitsWork = true;
#endif
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMITS()                                                     \
    if (!kAddressSpaceLimitsWork)                                                               \
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer; the plain build " \
                    "runs this test"

ChildResult RunLimited(const std::function<std::string()>& f, rlim_t limitBytes) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const rlimit limit{limitBytes, limitBytes};
        ::setrlimit(RLIMIT_AS, &limit);
        std::string message;
        try {
            message = f();
        } catch (const std::exception& e) {
            message = std::string("exception: ") + e.what();
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const std::string report = std::to_string(usage.ru_maxrss) + "\n" + message;
        [[maybe_unused]] auto n = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const size_t eol = report.find('\n');
    if (eol != std::string::npos) {
        r.peakKiB = std::stol(report.substr(0, eol));
        r.message = report.substr(eol + 1);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The table: crafted sample blocks and what loading them gives.

struct Crafted {
    const char* name;
    std::function<Bytes(Hostile&)> file;
    std::string expected;        // prefix of the refusal, or "" for a load
    std::function<void(const tXMModule&)> check;  // after a load
    int64_t sampleDataLimit = xm::kMaxSampleDataBytes;
};

TEST_F(Hostile, CraftedBlocksGiveAClearMessageOrTheSoundResult) {
    const Bytes tone8 = TonePcm(4000, false, 1);
    const Bytes tone16 = TonePcm(3000, true, 2);
    const Bytes mono8 = Mono(tone8, false);
    const Bytes left = TonePcm(6000, true, 3), right = TonePcm(6000, true, 4);
    const Bytes twoChannel16 = Oggenc(Interleave(left, right, true), true, 2);
    // Silence packs tightly: a few KiB of bitstream decode to megabytes.
    const Bytes silence = Mono(Silence(4'000'000, true), true);
    Bytes chained = mono8;
    const Bytes other = Mono(TonePcm(3000, false, 9), false);
    chained.insert(chained.end(), other.begin(), other.end());
    // The same two streams grouped: their pages taken in turn, both begun
    // before either has audio.
    Bytes interleaved;
    {
        const auto a = Pages(mono8), b = Pages(other);
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) interleaved.insert(interleaved.end(), a[i].begin(), a[i].end());
            if (i < b.size()) interleaved.insert(interleaved.end(), b[i].begin(), b[i].end());
        }
    }

    const std::vector<Crafted> cases = {
        {"huge prefix", [&](Hostile&) { return BuildXm(OneInstrument({{"x", false, OggBlock(INT32_MAX, mono8)}})); },
         "Ogg sample block of sample 0 of instrument 1 claims 2147483647 bytes but decodes to 4000", nullptr},
        {"prefix a little above what decodes (a damaged page)",
         [&](Hostile&) { return BuildXm(OneInstrument({{"x", false, OggBlock(6000, mono8)}})); }, "",
         [&](const tXMModule& m) {
             const Bytes raw = StreamBytes(m.Samples[0]->RawData);
             ASSERT_EQ(raw.size(), 6000u);
             EXPECT_LT(RmsDifference(Bytes(raw.begin(), raw.begin() + 4000), tone8, false), 10);
             EXPECT_EQ(Bytes(raw.begin() + 4000, raw.end()), Bytes(2000, 128));
         }},
        {"prefix below what decodes takes the first values",
         [&](Hostile&) { return BuildXm(OneInstrument({{"x", false, OggBlock(1000, mono8)}})); }, "",
         [&](const tXMModule& m) {
             // The same values as the first 1000 of the whole stream, not just as many.
             const auto whole = LoadBytes(BuildXm(OneInstrument({{"x", false, OggBlock(4000, mono8)}})));
             const Bytes all = StreamBytes(whole->Samples[0]->RawData);
             ASSERT_EQ(all.size(), 4000u);
             EXPECT_EQ(StreamBytes(m.Samples[0]->RawData), Bytes(all.begin(), all.begin() + 1000));
             EXPECT_LT(RmsDifference(StreamBytes(m.Samples[0]->RawData), Bytes(tone8.begin(), tone8.begin() + 1000), false), 10);
         }},
        {"bitstream bomb under a small prefix",
         [&](Hostile&) { return BuildXm(OneInstrument({{"x", true, OggBlock(1000, silence)}})); }, "",
         [&](const tXMModule& m) {
             EXPECT_EQ(StreamBytes(m.Samples[0]->RawData), Silence(500, true));
         }},
        {"bitstream bomb past the module's limit",
         [&](Hostile&) { return BuildXm(OneInstrument({{"x", true, OggBlock(INT32_MAX, silence)}})); },
         "Sample data passes the limit of 1048576 bytes per module at sample 0 of instrument 1", nullptr, 1 << 20},
        {"delta samples past the module's limit",
         [&](Hostile&) {
             return BuildXm(OneInstrument({{"a", false, Bytes(700, 1)}, {"b", false, Bytes(700, 1)}}));
         },
         "Sample data passes the limit of 1024 bytes per module at sample 1 of instrument 1", nullptr, 1024},
        {"chained bitstreams", [&](Hostile&) { return BuildXm(OneInstrument({{"x", false, OggBlock(4000, chained)}})); },
         "Ogg sample block of sample 0 of instrument 1 chains 2 bitstreams", nullptr},
        {"interleaved bitstreams", [&](Hostile&) { return BuildXm(OneInstrument({{"x", false, OggBlock(4000, interleaved)}})); },
         "Ogg sample block of sample 0 of instrument 1 interleaves 2 bitstreams; a sample holds one", nullptr},
        {"two channels on a mono sample",
         [&](Hostile&) { return BuildXm(OneInstrument({{"x", true, OggBlock(24000, twoChannel16)}})); },
         "Ogg sample block of sample 0 of instrument 1 has 2 channels; a mono sample takes 1", nullptr},
        {"two channels on a stereo sample fill its halves",
         [&](Hostile&) {
             SamplePlan s{"st", true, OggBlock(24000, twoChannel16)};
             s.stereo = true;
             return BuildXm(OneInstrument({s}));
         },
         "",
         [&](const tXMModule& m) {
             const Bytes raw = StreamBytes(m.Samples[0]->RawData);
             ASSERT_EQ(raw.size(), 24000u);
             EXPECT_LT(RmsDifference(Bytes(raw.begin(), raw.begin() + 12000), left, true), 1500);
             EXPECT_LT(RmsDifference(Bytes(raw.begin() + 12000, raw.end()), right, true), 1500);
         }},
        {"one channel on a stereo sample is taken as it is",
         [&](Hostile&) {
             Bytes both = left;
             both.insert(both.end(), right.begin(), right.end());
             SamplePlan s{"st", true, OggBlock(24000, Mono(both, true))};
             s.stereo = true;
             return BuildXm(OneInstrument({s}));
         },
         "",
         [&](const tXMModule& m) {
             const Bytes raw = StreamBytes(m.Samples[0]->RawData);
             ASSERT_EQ(raw.size(), 24000u);
             EXPECT_LT(RmsDifference(Bytes(raw.begin() + 12000, raw.end()), right, true), 1500);
         }},
        {"ADPCM sample loads and the walk goes on after its short block",
         [&](Hostile&) {
             Bytes block(16 + 3, 0);
             for (int i = 0; i < 16; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(i < 8 ? i : i - 16);
             block[16] = 0x21;  // +1, +2
             block[17] = 0xF9;  // -7, -1
             block[18] = 0x03;  // +3 (the high nibble of the last byte is unused)
             SamplePlan s{"packed", false, block};
             s.reserved = 0xAD;
             s.lengthField = 5;
             return BuildXm(OneInstrument({s, {"after", true, DeltaBlock16({5, -5})}}));
         },
         "",
         [&](const tXMModule& m) {
             EXPECT_EQ(StreamBytes(m.Samples[0]->RawData), (Bytes{129, 131, 124, 123, 126}));
             EXPECT_EQ(m.Samples[0]->StoredLength, 19);
             EXPECT_EQ(StreamBytes(m.Samples[1]->RawData), (Bytes{5, 0x80, 0xFB, 0x7F}));
         }},
        {"ADPCM block cut short",
         [&](Hostile&) {
             SamplePlan s{"packed", false, Bytes(20, 0)};
             s.reserved = 0xAD;
             s.lengthField = 100;
             return BuildXm(OneInstrument({s}));
         },
         "Unexpected end of file: sample 0 of instrument 1 needs 66 bytes", nullptr},
        {"an empty sample with the ADPCM mark is just empty",
         [&](Hostile&) {
             SamplePlan s{"none", false, {}};
             s.reserved = 0xAD;
             return BuildXm(OneInstrument({s, {"after", false, DeltaBlock8({1, 2})}}));
         },
         "", [&](const tXMModule& m) { EXPECT_EQ(StreamBytes(m.Samples[1]->RawData), (Bytes{129, 130})); }},
        {"file ends inside a sampleless instrument's header",
         [&](Hostile&) {
             XmPlan plan = OneInstrument({{"a", false, DeltaBlock8({1, 2, 3})}});
             plan.instruments.push_back(InstrumentPlan{});
             Bytes file = BuildXm(plan);
             file.resize(file.size() - 200);  // 63 of its 263 header bytes are there
             return file;
         },
         "", [&](const tXMModule& m) { EXPECT_EQ(m.Samples.size(), 1u); }},
        // Players end the instruments where a header stops before its
        // sample count (real modules end 24 and 3 bytes into one).
        {"file ends before a sampleless instrument's sample count",
         [&](Hostile&) {
             XmPlan plan = OneInstrument({});
             Bytes file = BuildXm(plan);
             file.resize(file.size() - 263 + 20);
             return file;
         },
         "", [&](const tXMModule& m) {
             EXPECT_TRUE(m.Samples.empty());
             EXPECT_TRUE(m.Layout.InstrumentsCut);
         }},
        {"file ends before the sample count of an instrument with samples",
         [&](Hostile&) {
             XmPlan plan = OneInstrument({{"a", false, DeltaBlock8({1, 2, 3})}});
             plan.instruments.push_back(InstrumentPlan{{{"b", false, DeltaBlock8({4, 5})}}});
             Bytes file = BuildXm(plan);
             file.resize(file.size() - 263 - 40 - 2 + 24);
             return file;
         },
         "", [&](const tXMModule& m) {
             ASSERT_EQ(m.Samples.size(), 1u);
             EXPECT_EQ(m.Samples[0]->Name, "a");
             EXPECT_EQ(m.Layout.Instruments.size(), 1u);
         }},
        {"file ends after the sample count, before the sample header size",
         [&](Hostile&) {
             XmPlan plan = OneInstrument({{"a", false, DeltaBlock8({1, 2, 3})}});
             Bytes file = BuildXm(plan);
             file.resize(file.size() - 263 - 40 - 3 + 31);
             return file;
         },
         "Unexpected end of file: the header of instrument 1 needs 33 bytes", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.file(*this);
        std::unique_ptr<tXMModule> m;
        const std::string message = ErrorOf([&] {
            tMemoryStream source;
            source.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
            m = std::make_unique<tXMModule>();
            m->SampleDataLimit = c.sampleDataLimit;
            m->LoadFromStream(source);
        });
        if (!c.expected.empty()) {
            EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << message;
            continue;
        }
        ASSERT_EQ(message, "");
        if (c.check) c.check(*m);
        // Whatever loads comes back byte for byte when nothing is ticked,
        // unless it arrived as Ogg (then it becomes deltas); with the Ogg
        // samples ticked as loaded, their blocks come back as they were,
        // whatever their prefix claimed.
        bool anyOgg = false;
        tSampleResults results = ResultsAsLoaded(*m);
        for (size_t i = 0; i < m->Samples.size(); ++i) {
            const bool ogg = m->Samples[i]->LoadedForm == tModSample::tForm::Ogg;
            anyOgg |= ogg;
            results[i].UseOgg = ogg;
        }
        if (!anyOgg) {
            EXPECT_EQ(SaveBytes(*m), file);
        }
        EXPECT_EQ(SaveBytes(*m, results), file);
    }
}

TEST_F(Hostile, ClaimsOfGigabytesTakeMemoryInProportionToTheFile) {
    // Four blocks of a 4 KB bitstream, each claiming 2 GiB: sized by their
    // claims rather than by what decodes, they would take 8 GiB.
    const Bytes mono8 = Mono(TonePcm(4000, false, 5), false);
    std::vector<SamplePlan> samples;
    for (int i = 0; i < 4; ++i) samples.push_back({"x", false, OggBlock(INT32_MAX, mono8)});
    const Bytes file = BuildXm(OneInstrument(samples));
    SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
    const ChildResult r = RunLimited([&] { return ErrorOf([&] { LoadBytes(file); }); }, rlim_t{1} << 30);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.message, "Ogg sample block of sample 0 of instrument 1 claims 2147483647 bytes but decodes to 4000");
    EXPECT_LT(r.peakKiB, 200 * 1024);
    // A claim within the module's limit is decoded into the sample itself;
    // what the stream does not fill is never touched before it is refused.
    const Bytes within = BuildXm(OneInstrument({{"x", false, OggBlock(1'000'000'000, mono8)}}));
    const ChildResult w = RunLimited([&] { return ErrorOf([&] { LoadBytes(within); }); }, rlim_t{2} << 30);
    ASSERT_TRUE(w.exited);
    EXPECT_EQ(w.message, "Ogg sample block of sample 0 of instrument 1 claims 1000000000 bytes but decodes to 4000");
    EXPECT_LT(w.peakKiB, 200 * 1024);
}

TEST_F(Hostile, AnOggSampleBlockIsDecodedIntoItsSampleWithNoSecondCopy) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
    // 12 million silent 16-bit values: a 24 MB sample from a few KB.
    const Bytes silence = Mono(Silence(12'000'000, true), true);
    const Bytes file = BuildXm(OneInstrument({{"quiet", true, OggBlock(24'000'000, silence)}}));
    const auto growth = [&](bool keep) {
        return RunLimited(
            [&] {
                const long before = ResidentKiB();
                tMemoryStream source;
                source.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
                tXMModule m;
                m.KeepSampleData = keep;
                m.LoadFromStream(source);
                rusage usage{};
                ::getrusage(RUSAGE_SELF, &usage);
                return std::to_string(usage.ru_maxrss - before) + " " + std::to_string(m.Samples[0]->DataLength) + " " +
                       std::to_string(m.Samples[0]->RawData.GetSize());
            },
            rlim_t{4} << 30);
    };
    // Held: the sample's 24 MB, and not much more.
    const ChildResult held = growth(true);
    ASSERT_TRUE(held.exited);
    long kib = 0;
    int32_t length = 0, raw = 0;
    std::sscanf(held.message.c_str(), "%ld %d %d", &kib, &length, &raw);
    EXPECT_EQ(length, 24'000'000);
    EXPECT_EQ(raw, 24'000'000);
    EXPECT_LT(kib, 30 * 1024) << "KiB grown";
    // Listed: nothing of it.
    const ChildResult listed = growth(false);
    ASSERT_TRUE(listed.exited);
    std::sscanf(listed.message.c_str(), "%ld %d %d", &kib, &length, &raw);
    EXPECT_EQ(length, 24'000'000);
    EXPECT_EQ(raw, 0);
    EXPECT_LT(kib, 4 * 1024) << "KiB grown";
}

// Vorbis header packets written bit by bit (least significant bit first)
// and laid in Ogg pages, for bitstreams no encoder would make.
class BitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++used_) {
            if (used_ % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() = static_cast<uint8_t>(bytes.back() | (1 << (used_ % 8)));
        }
    }
    void Text(const char* text) {
        for (; *text; ++text) Put(static_cast<uint8_t>(*text), 8);
    }
    Bytes bytes;

private:
    int64_t used_ = 0;
};

uint32_t OggCrc(const Bytes& page) {
    uint32_t crc = 0;
    for (uint8_t b : page) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

Bytes OggPage(uint8_t type, uint32_t sequence, const std::vector<Bytes>& packets) {
    Bytes lacing, body;
    for (const Bytes& p : packets) {
        for (size_t n = p.size(); ; n -= 255) {
            lacing.push_back(static_cast<uint8_t>(std::min<size_t>(n, 255)));
            if (n < 255) break;
        }
        body.insert(body.end(), p.begin(), p.end());
    }
    Bytes page = {'O', 'g', 'g', 'S', 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    for (int k = 0; k < 4; ++k) page.push_back(static_cast<uint8_t>(sequence >> (8 * k)));
    page.insert(page.end(), {0, 0, 0, 0, static_cast<uint8_t>(lacing.size())});
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), body.begin(), body.end());
    const uint32_t crc = OggCrc(page);
    for (int k = 0; k < 4; ++k) page[22 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (8 * k));
    return page;
}

// The three header packets of a mono stream whose setup declares `books`
// codebooks of 2^23 - 1 entries, each in 12 bytes (one run of equal code
// lengths). The setup ends after the books, so the stream never opens.
Bytes HeadersWithHugeCodebooks(int books) {
    BitWriter id;
    id.Put(1, 8);
    id.Text("vorbis");
    id.Put(0, 32);      // version
    id.Put(1, 8);       // channels
    id.Put(22050, 32);  // rate
    id.Put(0, 32);
    id.Put(0, 32);
    id.Put(0, 32);
    id.Put(8, 4);   // short blocks of 256
    id.Put(11, 4);  // long blocks of 2048
    id.Put(1, 1);
    BitWriter comment;
    comment.Put(3, 8);
    comment.Text("vorbis");
    comment.Put(0, 32);
    comment.Put(0, 32);
    comment.Put(1, 1);
    BitWriter setup;
    setup.Put(5, 8);
    setup.Text("vorbis");
    setup.Put(static_cast<uint32_t>(books - 1), 8);
    const uint32_t entries = (1u << 23) - 1;
    for (int i = 0; i < books; ++i) {
        setup.Put(0x564342, 24);  // codebook sync
        setup.Put(1, 16);         // dimensions
        setup.Put(entries, 24);
        setup.Put(1, 1);          // lengths ordered
        setup.Put(23, 5);         // first length 24
        setup.Put(entries, 23);   // every entry has it
        setup.Put(0, 4);          // no value lookup
    }
    Bytes out = OggPage(0x02, 0, {id.bytes});
    const Bytes rest = OggPage(0x00, 1, {comment.bytes, setup.bytes});
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST_F(Hostile, CodebooksDeclaredInAFewBytesTakeNoGigabytes) {
    // 48 codebooks in under 700 bytes: the decoder's setup reserves 8 MiB of
    // code lengths for each before it finds the setup incomplete. 256 such
    // books (a 3.9 KB file) took 2.1 GB and 25 s.
    const Bytes ogg = HeadersWithHugeCodebooks(48);
    ASSERT_LT(ogg.size(), 800u);
    const Bytes file = BuildXm(OneInstrument({{"x", false, OggBlock(1000, ogg)}}));
    SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
    const ChildResult r = RunLimited([&] { return ErrorOf([&] { LoadBytes(file); }); }, rlim_t{1} << 30);
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.message, "");
    EXPECT_LT(r.peakKiB, 200 * 1024);
}

TEST_F(Hostile, DecodingStopsAtTheLimitItIsGiven) {
    const Bytes silence = Mono(Silence(1'000'000, false), false);
    tVorbisStream stream(silence.data(), static_cast<int32_t>(silence.size()));
    tMemoryStream out;
    EXPECT_EQ(stream.ReadValues(out, false, 12345), 12345);
    EXPECT_EQ(out.GetSize(), 12345);
    EXPECT_EQ(stream.ReadValues(out, false, INT64_MAX), 1'000'000 - 12345);
    EXPECT_EQ(out.GetSize(), 1'000'000);
}

// ---------------------------------------------------------------------------
// Stereo samples: two runs of deltas, each from zero.

TEST(Stereo, EachHalfIsDeltaCodedOnItsOwnAndComesBackByteForByte) {
    struct Case {
        bool sixteenBit;
        int values;
        Bytes tail;  // bytes after the two halves, kept as stored
    };
    for (const Case& c : {Case{false, 500, {}}, Case{false, 501, {7}}, Case{true, 400, {}}, Case{true, 400, {1, 2, 3}},
                          Case{true, 0, {9}}}) {
        SCOPED_TRACE(std::to_string(c.values) + (c.sixteenBit ? " 16-bit" : " 8-bit"));
        const Bytes l = TonePcm(c.values, c.sixteenBit, 1), r = TonePcm(c.values, c.sixteenBit, 2);
        Bytes block = StereoDeltaBlock(l, r, c.sixteenBit);
        block.insert(block.end(), c.tail.begin(), c.tail.end());
        SamplePlan s{"st", c.sixteenBit, block};
        s.stereo = true;
        const Bytes file = BuildXm(OneInstrument({s}));
        auto m = LoadBytes(file);
        Bytes expected = l;
        expected.insert(expected.end(), r.begin(), r.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(StreamBytes(m->Samples[0]->RawData), expected);
        EXPECT_TRUE(m->Samples[0]->Stereo);
        EXPECT_EQ(SaveBytes(*m), file);
    }
}

TEST(Stereo, TheAdpcmMarkOnAStereoSampleIsReadAsLibopenmptReadsIt) {
    // libopenmpt unpacks ADPCM only for 8-bit mono samples: a stereo sample
    // with the mark holds its full length of deltas, and the walk goes on
    // after them. Taken as ADPCM, the walk lands inside those deltas and
    // refuses a module that libopenmpt plays (or misses the samples after it).
    SamplePlan marked{"st", false, StereoDeltaBlock(TonePcm(100, false, 1), TonePcm(100, false, 2), false)};
    marked.stereo = true;
    marked.reserved = 0xAD;
    XmPlan plan = OneInstrument({marked});
    plan.instruments.push_back(InstrumentPlan{{ToneSample("after", 300, false, 3)}});
    const Bytes file = BuildXm(plan);

    openmpt_module* mod = openmpt_module_create_from_memory2(file.data(), file.size(), nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mod, nullptr);
    ASSERT_EQ(openmpt_module_get_num_samples(mod), 2);
    const char* name = openmpt_module_get_sample_name(mod, 1);
    EXPECT_STREQ(name, "after");
    openmpt_free_string(name);
    openmpt_module_destroy(mod);

    std::unique_ptr<tXMModule> m;
    ASSERT_EQ(ErrorOf([&] { m = LoadBytes(file); }), "");
    ASSERT_EQ(m->Samples.size(), 2u);
    EXPECT_EQ(m->Samples[0]->LoadedForm, tModSample::tForm::Delta);
    EXPECT_EQ(m->Samples[0]->StoredLength, 200);
    EXPECT_EQ(m->Samples[1]->Name, "after");
    EXPECT_EQ(SaveBytes(*m), file);
}

TEST(Stereo, TheRealStereoModuleDecodesEachHalfFromZero) {
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const std::string path = CorpusDir() + "/real/xmp_stereo.xm";
    const Bytes file = ReadFileBytes(path);
    if (file.empty()) GTEST_SKIP() << path << " is not in this corpus";
    auto m = LoadBytes(file);
    int stereo = 0;
    for (const auto& s : m->Samples) {
        if (!s->Stereo || s->RawData.GetSize() < 4) continue;
        ++stereo;
        // The right half's first stored delta is its first value.
        const int64_t half = s->SixteenBit ? s->RawData.GetSize() / 4 * 2 : s->RawData.GetSize() / 2;
        const uint8_t* stored = file.data() + s->DataStart;
        if (s->SixteenBit)
            EXPECT_EQ(s->RawData.Memory()[half + 1], static_cast<uint8_t>(stored[half + 1] ^ 0x80));
        else
            EXPECT_EQ(s->RawData.Memory()[half], static_cast<uint8_t>(stored[half] + 128));
    }
    EXPECT_GT(stereo, 0);
    EXPECT_EQ(SaveBytes(*m), file);
}

// ---------------------------------------------------------------------------
// Inputs and outputs that are not plain module files.

TEST(Files, InputsThatAreNoRegularFileOrTooLargeAreRefusedAtOnce) {
    const std::string dir = MakeTempFolder("files");
    const std::string fifo = dir + "/pipe.xm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer; it is refused instead.
    EXPECT_EQ(ErrorOf([&] { tFileStream f(fifo, tFileStream::OpenRead); }), "Cannot open file " + fifo + ": not a regular file");
    // A sparse file of 3 GB: refused by its size before anything is read.
    const std::string big = dir + "/big.xm";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{3} << 30), 0);
    ::close(fd);
    tFileStream source(big, tFileStream::OpenRead);
    tXMModule m;
    EXPECT_EQ(ErrorOf([&] { m.LoadFromStream(source); }),
              "The file is 3221225472 bytes long; a module is at most 2147483647 bytes");
    EXPECT_EQ(m.FileImage.GetSize(), 0);
    fs::remove_all(dir);
}

TEST(Files, SavingWritesThroughLinksAndRefusesWhatIsNoRegularFile) {
    const std::string dir = MakeTempFolder("targets");
    const auto write = [](const Bytes& b) { return [b](tStream& out) { out.WriteBuffer(b.data(), static_cast<int32_t>(b.size())); }; };
    // A link to a file in another folder: the target gets the content, the link stays a link.
    fs::create_directory(dir + "/real");
    WriteFileBytes(dir + "/real/song.xm", {1});
    fs::create_symlink("real/song.xm", dir + "/link.xm");
    SaveFileAtomically(dir + "/link.xm", write({7, 7}));
    EXPECT_TRUE(fs::is_symlink(dir + "/link.xm"));
    EXPECT_EQ(ReadFileBytes(dir + "/real/song.xm"), (Bytes{7, 7}));
    // A link to a name not yet taken creates the file it names.
    fs::create_symlink(dir + "/real/new.xm", dir + "/dangling.xm");
    SaveFileAtomically(dir + "/dangling.xm", write({5}));
    EXPECT_EQ(ReadFileBytes(dir + "/real/new.xm"), (Bytes{5}));
    EXPECT_TRUE(fs::is_symlink(dir + "/dangling.xm"));
    // A FIFO, a folder and a loop of links are refused and left as they were.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    fs::create_directory(dir + "/folder");
    fs::create_symlink("loop2", dir + "/loop1");
    fs::create_symlink("loop1", dir + "/loop2");
    EXPECT_EQ(ErrorOf([&] { SaveFileAtomically(dir + "/fifo", write({1})); }), "Cannot create file " + dir + "/fifo: not a regular file");
    EXPECT_EQ(ErrorOf([&] { SaveFileAtomically(dir + "/folder", write({1})); }), "Cannot create file " + dir + "/folder: not a regular file");
    EXPECT_EQ(ErrorOf([&] { SaveFileAtomically(dir + "/loop1", write({1})); }),
              "Cannot create file " + dir + "/loop1: too many levels of symbolic links");
    EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
    EXPECT_TRUE(fs::is_directory(dir + "/folder"));
    // A character device such as /dev/null is never replaced.
    EXPECT_EQ(ErrorOf([&] { ResolveSaveTarget("/dev/null"); }), "Cannot create file /dev/null: not a regular file");
    fs::remove_all(dir);
}

TEST(Files, AnOutputPastTwoGigabytesIsRefusedBeforeAnythingIsWritten) {
    auto m = LoadBytes(BuildXm(OneInstrument({{"a", false, DeltaBlock8({1, 2, 3})}})));
    // Sized, never touched: the pages are not taken until written.
    m->Samples[0]->RawData.SetSize(INT32_MAX - 100);
    FailingStream out(INT64_MAX);
    const std::string message = ErrorOf([&] { m->SaveToStream(out, {}); });
    EXPECT_EQ(message.rfind("Range check error: the module would be ", 0), 0u) << message;
    EXPECT_TRUE(out.written.empty());
}

}  // namespace
