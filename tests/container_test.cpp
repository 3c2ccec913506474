// The module container: streams, delta coding, sample rates, reading and
// writing XM files, real and damaged modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <filesystem>
#include <unistd.h>

#include "LibopenmptRender.h"
#include "XmBuilder.h"
#include "core/xm/DeltaPaths.h"
#include "core/xm/ModSampleU.h"
#include "core/base/SafeFile.h"

namespace {

Bytes Raw(const tModSample& s) { return StreamBytes(s.RawData); }

XmPlan TwoInstrumentPlan() {
    XmPlan plan;
    plan.patterns = {{Bytes{0x80, 0x80, 0x80, 0x80}}, {Bytes(30, 0x80)}};
    InstrumentPlan a;
    a.samples = {{"kick", false, DeltaBlock8({0, 10, 20, -5})}, {"pad", true, DeltaBlock16({0, 1000, -1000})}};
    InstrumentPlan b;
    b.samples = {{"hat", false, DeltaBlock8({1, 2, 3})}};
    plan.instruments = {a, InstrumentPlan{}, b};
    plan.trailing = {'t', 'a', 'i', 'l'};
    return plan;
}

// ---------------------------------------------------------------------------
// Streams

TEST(MemoryStream, ResizeKeepsTheBytesBelowTheSmallerSize) {
    // Shrinking to 3 and then growing to 10 must keep "abc"; only those first 3 bytes are checked,
    // and the size must follow the last SetSize.
    tMemoryStream m;
    m.WriteBuffer("abcdef", 6);
    m.SetSize(3);
    m.SetSize(10);
    EXPECT_EQ(0, std::memcmp(m.Memory(), "abc", 3));
    EXPECT_EQ(10, m.GetSize());
}

TEST(MemoryStream, SizesMemoryCannotHoldFailWithTheExpandMessage) {
    // Each size is one memory cannot hold: a negative size, one byte past INT32_MAX, and 2^40.
    // Each must fail with the same message instead of truncating or wrapping.
    for (int64_t size : {int64_t{-1}, int64_t{INT32_MAX} + 1, int64_t{1} << 40}) {
        tMemoryStream m;
        EXPECT_EQ(ErrorOf([&] { m.SetSize(size); }), "Out of memory while expanding memory stream") << size;
    }
}

TEST(MemoryStream, PositionOutsideTheDataReadsNothingAndWritesGrow) {
    tMemoryStream m;
    m.WriteBuffer("abcd", 4);
    char buf[8];
    // Seeking to 10 in a 4-byte stream is allowed, but a read there returns 0. Seeking 2 back from
    // the end leaves 2 bytes, so a request for 8 returns only 2.
    m.Seek(10, soBeginning);
    EXPECT_EQ(m.Read(buf, 4), 0);
    m.Seek(-2, soEnd);
    EXPECT_EQ(m.Read(buf, 8), 2);
    // Seeking 100 back from the current position goes before the start. The test only requires
    // that a read there returns nothing.
    m.Seek(-100, soCurrent);
    EXPECT_EQ(m.Read(buf, 4), 0);
    // Writing "xy" at 6 in a 4-byte stream grows it to 8. The test checks bytes 6 and 7 but not
    // the gap at 4 and 5.
    m.Seek(6, soBeginning);
    m.WriteBuffer("xy", 2);
    EXPECT_EQ(m.GetSize(), 8);
    EXPECT_EQ(0, std::memcmp(m.Memory() + 6, "xy", 2));
}

TEST(MemoryStream, CopyFromReportsShortSourcesAndRefusingDestinations) {
    tMemoryStream source;
    source.WriteBuffer("0123456789", 10);
    // At position 7 only 3 of 10 bytes remain, so asking for 4 must fail as a read error, not copy
    // a short block.
    source.SetPosition(7);
    tMemoryStream dest;
    EXPECT_EQ(ErrorOf([&] { dest.CopyFrom(source, 4); }), "Stream read error");
    // The FailingStream takes 5 bytes and then refuses the rest, so copying 10 bytes must surface
    // as a write error.
    FailingStream refusing(5);
    source.SetPosition(0);
    EXPECT_EQ(ErrorOf([&] { refusing.CopyFrom(source, 10); }), "Stream write error");
    // Count 0 copies all of it from the first byte and leaves the source at its end.
    source.SetPosition(4);
    tMemoryStream whole;
    whole.CopyFrom(source, 0);
    EXPECT_EQ(StreamBytes(whole), StreamBytes(source));
    EXPECT_EQ(source.GetPosition(), 10);
}

TEST(FileStreams, FailuresNameThePath) {
    // Each error message must carry the full path and the system's reason text, so the tests build
    // the expected strings from the same temporary folder.
    const std::string dir = MakeTempFolder("streams");
    tMemoryStream m;
    m.WriteBuffer("x", 1);
    // ... and the reason.
    EXPECT_EQ(ErrorOf([&] { m.SaveToFile(dir + "/missing/a.xm"); }),
              "Cannot create file " + dir + "/missing/a.xm: No such file or directory");
    EXPECT_EQ(ErrorOf([&] { m.LoadFromFile(dir + "/none.xm"); }), "Cannot open file " + dir + "/none.xm: No such file or directory");
    // Opening a folder for reading must fail with "Is a directory", not succeed and fail later on
    // the first read.
    EXPECT_EQ(ErrorOf([&] { tFileStream f(dir, tFileStream::OpenRead); }), "Cannot open file " + dir + ": Is a directory");
    // A file being read is open to other readers (a shared lock) and closed
    // to a writer; one being written is closed to readers.
    m.SaveToFile(dir + "/held.xm");
    {
        // `held` stays open to the end of this block, so both the second reader and the writer are
        // tried while the shared lock is held.
        tFileStream held(dir + "/held.xm", tFileStream::OpenRead);
        EXPECT_EQ(ErrorOf([&] { tFileStream again(dir + "/held.xm", tFileStream::OpenRead); }), "");
        EXPECT_EQ(ErrorOf([&] { tFileStream over(dir + "/held.xm", tFileStream::Create); }),
                  "Cannot create file " + dir + "/held.xm: another program holds it locked");
    }
    // `writing` stays open for the rest of the test, so the reader on the next line meets its
    // exclusive lock.
    tFileStream writing(dir + "/held.xm", tFileStream::Create);
    EXPECT_EQ(ErrorOf([&] { tFileStream reader(dir + "/held.xm", tFileStream::OpenRead); }),
              "Cannot open file " + dir + "/held.xm: another program is writing it (it holds an exclusive lock)");
    std::filesystem::remove_all(dir);
}

TEST(SafeFile, AWriteTheSystemRefusesNamesTheFileAndTheReason) {
    const std::string dir = MakeTempFolder("refused");
    const std::string path = dir + "/song.xm";
    WriteFileBytes(path, {1, 2, 3});
    // In a child: files of at most 1000 bytes.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Without ignoring SIGXFSZ, a write past RLIMIT_FSIZE would kill the child. Ignored, the
        // write fails with EFBIG, which gives the "File too large" text.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const std::string message = ErrorOf([&] {
            SaveFileAtomically(path, [](tStream& out) {
                const Bytes big(5000, 7);
                out.WriteBuffer(big.data(), 5000);
            });
        });
        ::_exit(message == "Stream write error: " + path + ": File too large" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The parent checks the child exited normally with code 0. The original 3 bytes must still be
    // there, and the folder must hold only song.xm, so no temporary file is left behind.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}

TEST(SafeFile, AFolderIsCheckedForANewFileBeforeAnyWork) {
    const std::string dir = MakeTempFolder("check");
    // Checking a writable folder must succeed and must leave no file behind, as the next line's
    // count of 0 entries shows.
    EXPECT_EQ(ErrorOf([&] { CheckFolderTakesFile(dir, dir + "/a.oxm"); }), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0) << "the trial file is removed";
    // For a folder that does not exist, the message names both the file that would be created and
    // the folder that caused the failure.
    EXPECT_EQ(ErrorOf([&] { CheckFolderTakesFile(dir + "/none", dir + "/none/a.oxm"); }),
              "Cannot create file " + dir + "/none/a.oxm: " + dir + "/none: No such file or directory");
    WriteFileBytes(dir + "/file", {1});
    EXPECT_EQ(ErrorOf([&] { CheckFolderTakesFile(dir + "/file", dir + "/file/a.oxm"); }),
              "Cannot create file " + dir + "/file/a.oxm: " + dir + "/file: Not a directory");
    std::filesystem::remove_all(dir);
}

TEST(SafeFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    const std::string dir = MakeTempFolder("safe");
    const std::string path = dir + "/song.xm";
    WriteFileBytes(path, {1, 2, 3});
    EXPECT_EQ(ErrorOf([&] {
                  // The writer callback throws after writing 3 bytes. SaveFileAtomically must pass
                  // that error on unchanged and keep the old 1, 2, 3 contents.
                  SaveFileAtomically(path, [](tStream& out) {
                      out.WriteBuffer("abc", 3);
                      throw tError("Stream write error");
                  });
              }),
              "Stream write error");
    EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // A callback that succeeds replaces the contents. The next line confirms the file now holds
    // exactly "new".
    SaveFileAtomically(path, [](tStream& out) { out.WriteBuffer("new", 3); });
    EXPECT_EQ(ReadFileBytes(path), (Bytes{'n', 'e', 'w'}));
    // A missing parent folder fails before the callback runs, with the same "Cannot create file"
    // form as the stream errors.
    EXPECT_EQ(ErrorOf([&] { SaveFileAtomically(dir + "/no/such.xm", [](tStream&) {}); }),
              "Cannot create file " + dir + "/no/such.xm: No such file or directory");
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Delta coding and sample rates

struct DeltaCase {
    // Chooses the 16-bit codec and its two-byte little-endian values; otherwise each byte is one
    // 8-bit value.
    bool sixteenBit;
    Bytes raw;     // offset-binary values
    Bytes stored;  // deltas as the file holds them
};

// Runs the same encode and decode round trip over each DeltaCase listed in the instantiation
// below.
class DeltaCoding : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaCoding, EncodesAndDecodesTheWorkedExamples) {
    const DeltaCase& c = GetParam();
    tModSample s;
    s.SetSixteenBit(c.sixteenBit);
    // SetDataLength sizes RawData to the raw byte count, so the memcpy on the next line has room
    // for the whole case.
    s.SetDataLength(static_cast<int32_t>(c.raw.size()));
    if (!c.raw.empty()) std::memcpy(s.RawData.Memory(), c.raw.data(), c.raw.size());  // never memcpy from null
    tMemoryStream out;
    // Encoding starts from silence, 128 for 8-bit and 0x8000 for 16-bit. For the first case:
    // 128→0, 129−128=1, 127−129=−2 (0xFE), 255−127=128 (0x80), and 0−255 wraps to 1.
    c.sixteenBit ? s.WriteDelta16(out) : s.WriteDelta8(out);
    EXPECT_EQ(StreamBytes(out), c.stored);
    Bytes decoded = c.stored;
    // The in-place decoders take a count of values, not bytes, so the 16-bit count is half the
    // byte count.
    c.sixteenBit ? DecodeDelta16(decoded.data(), decoded.size() / 2) : DecodeDelta8(decoded.data(), decoded.size());
    EXPECT_EQ(decoded, c.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DeltaCoding,
    ::testing::Values(DeltaCase{false, {128, 129, 127, 255, 0}, {0x00, 0x01, 0xFE, 0x80, 0x01}},
                      DeltaCase{true, {0x00, 0x80, 0xE8, 0x83, 0x18, 0x7C}, {0x00, 0x00, 0xE8, 0x03, 0x30, 0xF8}},
                      DeltaCase{true, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x80}, {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00}},
                      DeltaCase{true, {0x00, 0x00, 0xFF, 0xFF}, {0x00, 0x80, 0xFF, 0xFF}},
                      DeltaCase{false, Bytes(9, 128), Bytes(9, 0)}, DeltaCase{true, {0x00, 0x80, 0x00, 0x80}, Bytes(4, 0)},
                      DeltaCase{false, {}, {}}));

TEST(DeltaCodingLong, WrapsAtTheSampleWidthWithoutError) {
    Bytes stored;
    // Each of the 70000 stored deltas is 0x7FFF, so the running value wraps past 65535 again and
    // again. The decoder must reduce modulo 2^16 rather than saturate or fail.
    for (int i = 0; i < 70000; ++i) stored.insert(stored.end(), {0xFF, 0x7F});
    Bytes values = stored;
    DecodeDelta16(values.data(), 70000);
    // The expected sum starts at silence, 32768. The first value is therefore 32768 + 32767 =
    // 65535 and the second wraps to 65534.
    uint16_t running = 32768;
    for (int i = 0; i < 70000; ++i) {
        running = static_cast<uint16_t>(running + 32767);
        ASSERT_EQ(values[2 * i] | (values[2 * i + 1] << 8), running) << i;
    }
    uint16_t previous = 32768;
    Bytes again(stored.size());
    // Encoding the decoded values again from silence must give back exactly the 0xFF 0x7F pairs.
    EncodeDelta16(values.data(), again.data(), 70000, previous);
    EXPECT_EQ(again, stored);
}

TEST(DeltaCodingLong, BlockwiseDecodingMatchesAPlainRunningSum) {
    // Lengths around the 16- and 32-byte steps of the vector code, from offsets 0 and 1.
    for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 1000u, 4099u}) {
        for (size_t offset : {0u, 1u}) {
            // One spare byte lets the offset-1 runs still read 2n bytes for the 16-bit decode.
            Bytes deltas(2 * n + 1);
            // The fill gives varied byte values, so sums carry and wrap at many places across the
            // block boundaries.
            for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = static_cast<uint8_t>(i * 37 + (i >> 3) * 11);
            Bytes out8(n), out16(2 * n);
            // Both widths read the same buffer from the same offset. The 8-bit decode uses its
            // first n bytes; the 16-bit decode uses 2n bytes as little-endian pairs.
            DecodeDelta8(deltas.data() + offset, out8.data(), n);
            DecodeDelta16(deltas.data() + offset, out16.data(), n);
            // The reference sums begin at silence, 128 and 32768, the same start the decoders use.
            uint8_t r8 = 128;
            uint16_t r16 = 32768;
            for (size_t i = 0; i < n; ++i) {
                r8 = static_cast<uint8_t>(r8 + deltas[offset + i]);
                ASSERT_EQ(out8[i], r8) << n << "/" << i;
                r16 = static_cast<uint16_t>(r16 + (deltas[offset + 2 * i] | (deltas[offset + 2 * i + 1] << 8)));
                ASSERT_EQ(out16[2 * i] | (out16[2 * i + 1] << 8), r16) << n << "/" << i;
            }
            uint8_t p8 = 128;
            uint16_t p16 = 32768;
            Bytes back8(n), back16(2 * n);
            EncodeDelta8(out8.data(), back8.data(), n, p8);
            EncodeDelta16(out16.data(), back16.data(), n, p16);
            // Encoding the decoded output must give back the deltas it came from. back8 is
            // compared with n bytes and back16 with 2n bytes, both from the same offset.
            EXPECT_TRUE(std::equal(back8.begin(), back8.end(), deltas.begin() + static_cast<long>(offset)));
            EXPECT_TRUE(std::equal(back16.begin(), back16.end(), deltas.begin() + static_cast<long>(offset)));
        }
    }
}

// Every way 8-bit decoding can run gives the plain running sum, from aligned
// and unaligned starts, into another buffer and in place: the paths a
// processor does not take by default (SSE2 where SSSE3 is there, the plain
// loop on x86-64) are checked too.
TEST(DeltaCodingLong, EveryDecodingPathGivesThePlainRunningSum) {
    // DeltaPaths lists the decoders this build and processor can run. The plain loop comes first,
    // and Sse2 must be listed wherever the compiler targets SSE2.
    const std::vector<tDeltaPath> paths = DeltaPaths();
    ASSERT_EQ(paths.front(), tDeltaPath::Plain);
#ifdef __SSE2__
    EXPECT_NE(std::find(paths.begin(), paths.end(), tDeltaPath::Sse2), paths.end());
#endif
    // The lengths include 0 and an odd 70001, as well as sizes just around the 16- and 32-byte
    // block steps.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 1000u, 4099u, 70001u}) {
        Bytes deltas(n + 1);
        for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        for (size_t offset : {0u, 1u}) {
            Bytes expected(n);
            uint8_t running = 128;
            // The expected output is the plain running sum from 128, worked out for each offset
            // before any decoder runs.
            for (size_t i = 0; i < n; ++i) expected[i] = running = static_cast<uint8_t>(running + deltas[offset + i]);
            for (tDeltaPath path : paths) {
                SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", " + std::to_string(n) + " values from " +
                             std::to_string(offset));
                Bytes out(n);
                DecodeDelta8By(path, deltas.data() + offset, out.data(), n);
                EXPECT_EQ(out, expected);
                // The in-place run decodes a copy of the same n deltas, so each path is checked
                // both when source and destination differ and when they are the same buffer.
                Bytes inPlace(deltas.begin() + static_cast<long>(offset), deltas.begin() + static_cast<long>(offset + n));
                DecodeDelta8By(path, inPlace.data(), inPlace.data(), n);
                EXPECT_EQ(inPlace, expected);
            }
        }
    }
}

TEST(SampleRate, FollowsTheNoteAndFinetuneTable) {
    struct Row {
        int note, fine, rate;
    };
    // Note 0 with finetune 0 gives 8363. +12 doubles it to 16726, and −12 halves it to 4181.5,
    // rounded to 4182. The last two rows test both ends of the int8_t range.
    for (const Row& r : {Row{0, 0, 8363}, Row{12, 0, 16726}, Row{-12, 0, 4182}, Row{1, 0, 8860}, Row{0, 2, 8371},
                         Row{0, -3, 8355}, Row{0, -16, 8303}, Row{-48, 0, 523}, Row{127, 127, 13581778},
                         Row{-128, -128, 5}})
        EXPECT_EQ(SampleRateFromNote(static_cast<int8_t>(r.note), static_cast<int8_t>(r.fine)), r.rate)
            << r.note << "/" << r.fine;
}

// ---------------------------------------------------------------------------
// Reading

TEST(Reader, WalksInstrumentsInFileOrder) {
    // The plan has three samples in all: the middle instrument has none, so its header adds no
    // entry to Samples.
    const Bytes file = BuildXm(TwoInstrumentPlan());
    const auto m = LoadBytes(file);
    EXPECT_EQ(m->ModuleTitle, "test module");
    ASSERT_EQ(m->Samples.size(), 3u);
    EXPECT_EQ(m->Samples[0]->Name, "kick");
    EXPECT_EQ(m->Samples[1]->Name, "pad");
    EXPECT_EQ(m->Samples[2]->Name, "hat");
    EXPECT_TRUE(m->Samples[1]->SixteenBit);
    // DeltaBlock8 takes signed values, and loading adds 128: 0, 10, 20, −5 become 128, 138, 148,
    // 123. The 16-bit values 0, 1000, −1000 become 0x8000, 0x83E8, 0x7C18.
    EXPECT_EQ(Raw(*m->Samples[0]), (Bytes{128, 138, 148, 123}));
    EXPECT_EQ(Raw(*m->Samples[1]), (Bytes{0x00, 0x80, 0xE8, 0x83, 0x18, 0x7C}));
    EXPECT_LT(m->Samples[0]->DataStart, m->Samples[1]->DataStart);
    EXPECT_LT(m->Samples[1]->DataStart, m->Samples[2]->DataStart);
    // The last sample's 3 bytes and the 4 trailing "tail" bytes end the file, so its DataStart
    // plus 7 equals the file size.
    EXPECT_EQ(m->Samples[2]->DataStart + 3 + 4, static_cast<int32_t>(file.size()));
    // FileImage keeps every byte of the file as read.
    EXPECT_EQ(StreamBytes(m->FileImage), file);
    for (const auto& s : m->Samples) EXPECT_EQ(s->DataLength, s->RawData.GetSize());
    // As loaded, each sample has one result that uses no Ogg data.
    const tSampleResults results = ResultsAsLoaded(*m);
    ASSERT_EQ(results.size(), m->Samples.size());
    for (const tSampleResult& r : results) {
        EXPECT_EQ(r.OggData.GetSize(), 0);
        EXPECT_FALSE(r.UseOgg);
    }
}

TEST(Reader, FollowsTheStoredSizes) {
    // Odd song header, pattern header and sample header sizes are followed as stored.
    XmPlan plan;
    // The headers here are larger than the module type needs, so the reader must skip each one by
    // its stored size rather than a fixed size.
    plan.headerSize = 300;
    plan.patterns = {{Bytes{1, 2, 3}, 12}};
    InstrumentPlan ins;
    ins.headerSize = 250;
    ins.sampleHeaderSize = 44;
    ins.samples = {{"a", false, DeltaBlock8({5, 6})}, {"b", false, DeltaBlock8({7})}};
    plan.instruments = {ins};
    const auto m = LoadBytes(BuildXm(plan));
    ASSERT_EQ(m->Samples.size(), 2u);
    // The two sample headers are 44 bytes apart, the stored sample header size. The second
    // sample's value 7 loads as 128 + 7 = 135.
    EXPECT_EQ(m->Samples[1]->HeaderStart - m->Samples[0]->HeaderStart, 44);
    EXPECT_EQ(Raw(*m->Samples[1]), (Bytes{135}));
}

TEST(Reader, ASampleHeaderSizeBelowFortyIsReadAsFortyAsPlayersReadIt) {
    // The same song with the field below 40 and at 40: the same file but for it.
    const auto plan = [](uint32_t sampleHeaderSize) {
        XmPlan p;
        p.playable = true;
        p.patterns = {{NotePattern({1, 2}, 64, 4, 8)}};
        InstrumentPlan a;
        a.sampleHeaderSize = sampleHeaderSize;
        a.samples = {ToneSample("first", 3000, false, 1), ToneSample("second", 4000, true, 2), ToneSample("third", 2000, false, 3)};
        // Each note maps to the second sample, so what plays depends on the reader finding that
        // sample's header and data where players find them.
        a.noteMap = Bytes(96, 1);  // every note plays the second sample
        p.instruments = {a, InstrumentPlan{{ToneSample("after", 5000, false, 4)}}};
        return p;
    };
    const Bytes forty = BuildXm(plan(40));
    const auto f = LoadBytes(forty);
    const std::vector<float> renderForty = RenderWithLibopenmpt(forty, 4);
    // 0 as some trackers wrote it; 1 to 39 as a damaged or crafted file has it.
    for (uint32_t field : {0u, 1u, 20u, 39u}) {
        SCOPED_TRACE("sample header size " + std::to_string(field));
        const Bytes zero = BuildXm(plan(field));
        // The file's size stays the same for each field value, so the builder still lays the
        // headers out 40 bytes apart and only the field differs.
        ASSERT_EQ(zero.size(), forty.size());
        const auto z = LoadBytes(zero);
        ASSERT_EQ(z->Samples.size(), 4u);
        ASSERT_EQ(f->Samples.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const tModSample& a = *z->Samples[i];
            const tModSample& b = *f->Samples[i];
            EXPECT_EQ(a.HeaderStart, b.HeaderStart);
            EXPECT_EQ(a.DataStart, b.DataStart);
            EXPECT_EQ(a.Name, b.Name);
            EXPECT_EQ(a.DataLength, b.DataLength);
            EXPECT_EQ(a.SixteenBit, b.SixteenBit);
            EXPECT_EQ(Raw(a), Raw(b));
            // Samples 1 and 2 follow a header of the same instrument, so they must start 40 bytes
            // later. Sample 3 belongs to the next instrument and is skipped here.
            if (i > 0 && i < 3) {
                EXPECT_EQ(a.HeaderStart, z->Samples[i - 1]->HeaderStart + 40);
            }
        }
        EXPECT_EQ(z->Samples[1]->Name, "second");
        // Saving must reproduce the small field exactly, not rewrite it as 40.
        EXPECT_EQ(SaveBytes(*z), zero);
        // libopenmpt reads the file as the reader does: the same names, and the
        // same song as the file whose field says 40.
        openmpt_module* mod = openmpt_module_create_from_memory2(zero.data(), zero.size(), nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr);
        ASSERT_NE(mod, nullptr);
        ASSERT_EQ(openmpt_module_get_num_samples(mod), 4);
        for (int i = 0; i < 4; ++i) {
            const char* name = openmpt_module_get_sample_name(mod, i);
            // Only the first part of libopenmpt's name is compared, as long as the reader's name.
            EXPECT_EQ(std::string(name).substr(0, z->Samples[size_t(i)]->Name.size()), z->Samples[size_t(i)]->Name) << i;
            openmpt_free_string(name);
        }
        openmpt_module_destroy(mod);
        const tRenderDifference d = CompareRenders(RenderWithLibopenmpt(zero, 4), renderForty);
        EXPECT_GT(d.Peak, 0.01);
        EXPECT_EQ(d.Largest, 0);
    }
    // The field-0 file is loaded again for the Ogg part below, apart from the loop's own copies.
    const auto z = LoadBytes(BuildXm(plan(0)));
    // Written with Ogg samples, it still plays its own samples in libopenmpt.
    const std::string work = MakeTempFolder("zero");
    tSampleResults results = ResultsAsLoaded(*z);
    for (size_t i = 0; i < z->Samples.size(); ++i) {
        // Each sample is encoded into its own result in the temporary folder. The folder is
        // removed once all results hold their data.
        EncodeOggInto(*z->Samples[i], results[i], work + "/Encode", 6);
        results[i].UseOgg = true;
    }
    std::filesystem::remove_all(work);
    const Bytes saved = SaveBytes(*z, results);
    const auto back = LoadBytes(saved);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back->Samples[i]->Name, f->Samples[i]->Name);
    const std::vector<float> renderSaved = RenderWithLibopenmpt(saved, 4);
    ASSERT_EQ(renderSaved.size(), renderForty.size());
    // The Ogg render is compared sample by sample with the field-40 render, adding up the squared
    // error and the reference energy.
    double error = 0, energy = 0;
    for (size_t i = 0; i < renderSaved.size(); ++i) {
        error += (renderSaved[i] - renderForty[i]) * double(renderSaved[i] - renderForty[i]);
        energy += renderForty[i] * double(renderForty[i]);
    }
    // The signal-to-noise ratio must exceed 15 dB. For example, energy 100 times the error gives
    // 20 dB. The 1e-12 floor stops a zero error from dividing by zero.
    EXPECT_GT(10 * std::log10(energy / std::max(error, 1e-12)), 15) << "dB";
}

TEST(Reader, TextFields) {
    XmPlan plan;
    // The title fills all 20 characters with no terminating NUL, and its trailing blank must be
    // kept.
    plan.title = "abcdefghijklmnopqrs ";  // 20 characters, no NUL
    InstrumentPlan ins;
    // The 22-character name fills its field. Both samples have empty blocks, so they take no space
    // in the file.
    ins.samples = {{"0123456789012345678901", false, {}}, {"", false, {}}};
    plan.instruments = {ins};
    auto m = LoadBytes(BuildXm(plan));
    EXPECT_EQ(m->ModuleTitle, "abcdefghijklmnopqrs ");
    EXPECT_EQ(m->Samples[0]->Name, "0123456789012345678901");
    EXPECT_EQ(m->Samples[1]->Name, "");
    EXPECT_EQ(m->Samples[1]->DataLength, 0);
    // Two empty blocks in a row start at the same offset.
    EXPECT_EQ(m->Samples[1]->DataStart, m->Samples[0]->DataStart);
    plan.title = "";
    EXPECT_EQ(LoadBytes(BuildXm(plan))->ModuleTitle, "");
}

TEST(Reader, OddSixteenBitBlockKeepsItsLastByte) {
    XmPlan plan;
    InstrumentPlan ins;
    // The block is 5 bytes, two 16-bit deltas and one leftover byte. Decoding: 0x0100 + 0x8000
    // gives 0x8100 (00 81), then 0x0302 + 0x8100 gives 0x8402 (02 84). The last 0xFF is kept as it
    // is.
    ins.samples = {{"odd", true, Bytes{0x00, 0x01, 0x02, 0x03, 0xFF}}};
    plan.instruments = {ins};
    const auto m = LoadBytes(BuildXm(plan));
    EXPECT_EQ(Raw(*m->Samples[0]), (Bytes{0x00, 0x81, 0x02, 0x84, 0xFF}));
}

TEST(Reader, OggCaptureDecidesTheFormOnlyAboveEightBytes) {
    XmPlan plan;
    InstrumentPlan ins;
    // An 8-byte block that ends with "OggS" is still read as deltas.
    ins.samples = {{"eight", false, Bytes{1, 2, 3, 4, 'O', 'g', 'g', 'S'}}};
    plan.instruments = {ins};
    const auto m = LoadBytes(BuildXm(plan));
    EXPECT_EQ(m->Samples[0]->DataLength, 8);
    // The last value is 128 plus the sum of all eight bytes, taken modulo 256.
    EXPECT_EQ(m->Samples[0]->RawData.Memory()[7], static_cast<uint8_t>(128 + 1 + 2 + 3 + 4 + 'O' + 'g' + 'g' + 'S'));
    // Nine bytes with the capture pattern go to the Ogg branch, which refuses them.
    plan.instruments[0].samples[0].block = {16, 0, 0, 0, 'O', 'g', 'g', 'S', 0};
    const std::string message = ErrorOf([&] { LoadBytes(BuildXm(plan)); });
    EXPECT_EQ(message.rfind("OV_ENOTVORBIS: Ogg sample block of sample 0 of instrument 1 (at offset ", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - 17), "): no Vorbis data") << message;
}

struct RefusalCase {
    const char* name;
    // Each case builds its bytes only when it runs, so building a case's file is part of that case
    // rather than of suite setup.
    std::function<Bytes()> file;
    std::string messageStart;
};

class ReaderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefuses, WithAClearMessage) {
    const std::string message = ErrorOf([&] { LoadBytes(GetParam().file()); });
    // Only the start of the message is checked, so offsets and other details after it can vary.
    EXPECT_EQ(message.substr(0, GetParam().messageStart.size()), GetParam().messageStart) << message;
}

// Takes the file by value, so each case changes its own copy.
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

// Builds one instrument holding only sample s, with the plan's other fields left at their
// defaults.
XmPlan OneSample(SamplePlan s) {
    XmPlan plan;
    InstrumentPlan ins;
    ins.samples = {s};
    plan.instruments = {ins};
    return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRefuses,
    ::testing::Values(
        RefusalCase{"LowerCaseM", [] { return WithByte(BuildXm(XmPlan{}), 9, 'm'); },
                    "Not a valid XM header: it does not start with 'Extended Module: '"},
        RefusalCase{"NoFinalBlank", [] { return WithByte(BuildXm(XmPlan{}), 16, '_'); },
                    "Not a valid XM header: it does not start with 'Extended Module: '"},
        RefusalCase{"ShortMagic", [] { return Bytes{'E', 'x', 't'}; },
                    "Not a valid XM header: it does not start with 'Extended Module: '"},
        RefusalCase{"Empty", [] { return Bytes{}; }, "Not a valid XM header: the file is empty"},
        RefusalCase{"LengthField2Pow31",
                    [] {
                        SamplePlan s{"big", false, {}};
                        s.lengthField = int64_t{1} << 31;
                        return BuildXm(OneSample(s));
                    },
                    "Range check error: the length of sample 0 of instrument 1 (at offset "},
        RefusalCase{"HeaderSizeBeyondRange",
                    [] {
                        Bytes b = BuildXm(XmPlan{});
                        // Offset 60 holds the song header size. 0xFFFFFFFF from offset 60 reaches
                        // 4294967355, past the largest module offset of 2^31−1.
                        b[60] = b[61] = b[62] = b[63] = 0xFF;
                        return b;
                    },
                    "Range check error: the song header's size (offset 60) leads from offset 60 to 4294967355, past the "
                    "largest offset of a module (2147483647)"},
        RefusalCase{"OldVersion",
                    [] {
                        XmPlan s;
                        // The message prints 0x0101 as version "1.01".
                        s.version = 0x0101;
                        return BuildXm(s);
                    },
                    "XM version 1.01 is not supported"},
        RefusalCase{"BlockPastTheEnd",
                    [] {
                        // Not the last sample: the file cannot be cut inside it.
                        SamplePlan s{"long", false, Bytes(10, 1)};
                        // The length field says 4000 bytes, but only 10 follow before the next
                        // sample, so the file cannot be read as cut short.
                        s.lengthField = 4000;
                        XmPlan plan = OneSample(s);
                        plan.instruments[0].samples.push_back({"after", false, DeltaBlock8({1})});
                        return BuildXm(plan);
                    },
                    "Unexpected end of file: sample 0 of instrument 1 needs 4000 bytes at offset"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that ends inside (or right before) its last sample's block, as a
// tracker or a transfer that stopped writing leaves it, loads as players
// load it: what is there, then silence, the sample as long as its header says.
TEST(Reader, AModuleCutInsideItsLastSampleLoadsAsPlayersLoadIt) {
    struct Case {
        const char* what;
        bool sixteenBit;
        int missing;
    };
    // Each case names how many bytes the file lacks. 1001 bytes cuts through the middle of a
    // 16-bit value, and 8000 removes the whole 16-bit block.
    for (const Case& c : {Case{"8-bit, 1000 bytes missing", false, 1000}, Case{"16-bit, inside a value", true, 1001},
                          Case{"16-bit, the whole block missing", true, 8000}, Case{"8-bit, one byte missing", false, 1}}) {
        SCOPED_TRACE(c.what);
        XmPlan plan;
        plan.instruments = {InstrumentPlan{{ToneSample("first", 3000, false, 1)}},
                            InstrumentPlan{{ToneSample("last", 4000, c.sixteenBit, 2)}}};
        const Bytes whole = BuildXm(plan);
        // Every cut comes from the end of the file, where the last sample's block is; the plan has
        // no trailing bytes.
        const Bytes cut(whole.begin(), whole.end() - c.missing);
        const auto full = LoadBytes(whole);
        std::unique_ptr<tXMModule> m;
        ASSERT_EQ(ErrorOf([&] { m = LoadBytes(cut); }), "");
        EXPECT_EQ(m->Layout.SampleBytesMissing, c.missing);
        EXPECT_EQ(m->Layout.SampleCutNote, "the file ends " + std::to_string(c.missing) +
                                               " bytes short of the end of sample 0 of instrument 2: they are read as silence");
        const tModSample& last = *m->Samples[1];
        const Bytes expected = Raw(*full->Samples[1]);
        ASSERT_EQ(last.DataLength, full->Samples[1]->DataLength);
        const Bytes got = Raw(last);
        const int width = c.sixteenBit ? 2 : 1;
        // Only whole values before the cut are kept. For 16-bit with 1001 missing from 8000 bytes,
        // 6999 becomes 6998, so the half value at byte 6998 turns into silence.
        const size_t kept = static_cast<size_t>((int(expected.size()) - c.missing) / width * width);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(kept), expected.begin()));
        // Filled silence is 0x80 for 8-bit and 0x00 0x80, little-endian 0x8000, for 16-bit.
        for (size_t i = kept; i < got.size(); ++i) ASSERT_EQ(got[i], (width == 1 || i % 2 == 1) ? 0x80 : 0x00) << i;
        EXPECT_EQ(Raw(*m->Samples[0]), Raw(*full->Samples[0]));
        // Saved, the file is whole again: every byte before the cut as it
        // was, the sample's block as long as its length field.
        const Bytes saved = SaveBytes(*m);
        ASSERT_EQ(saved.size(), whole.size());
        // The saved file matches the whole one up to the kept bytes. The rest of that sample is
        // written as silence, not as the original data.
        EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + static_cast<long>(last.DataStart + kept), whole.begin()));
        // After saving, the file is complete again, so loading it reports no missing bytes.
        EXPECT_EQ(LoadBytes(saved)->Layout.SampleBytesMissing, 0);
    }
}

TEST(Reader, AdpcmMarkOnSixteenBitSamplesIsNotPacking) {
    // The block holds the full length of 16-bit deltas, and the walk goes on after it.
    SamplePlan s{"wide", true, DeltaBlock16({1, 2, -300})};
    // 0xAD in the reserved byte of a 16-bit sample must not switch the block to packed 8-bit data.
    s.reserved = 0xAD;
    XmPlan plan = OneSample(s);
    plan.instruments[0].samples.push_back({"after", false, DeltaBlock8({3, 4})});
    const Bytes file = BuildXm(plan);
    const auto m = LoadBytes(file);
    ASSERT_EQ(m->Samples.size(), 2u);
    EXPECT_EQ(m->Samples[0]->LoadedForm, tModSample::tForm::Delta);
    // The stored length is the full 6 bytes of three 16-bit deltas. The values 1, 2, −300 load as
    // 0x8001, 0x8002, 0x7ED4.
    EXPECT_EQ(m->Samples[0]->StoredLength, 6);
    EXPECT_EQ(Raw(*m->Samples[0]), (Bytes{0x01, 0x80, 0x02, 0x80, 0xD4, 0x7E}));
    EXPECT_EQ(Raw(*m->Samples[1]), (Bytes{131, 132}));
    // The marked file saves byte for byte, reserved byte included.
    EXPECT_EQ(SaveBytes(*m), file);
}

TEST(Reader, EveryTruncationIsRefusedCleanlyOrLoadsWhatIsThere) {
    const Bytes full = BuildXm(TwoInstrumentPlan());
    // The 4 trailing bytes belong to no header, so cuts inside them are left out of the loop and
    // tested once at the end.
    const size_t withoutTrailing = full.size() - 4;
    int loaded = 0;
    for (size_t n = 0; n < withoutTrailing; ++n) {
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        std::unique_ptr<tXMModule> m;
        const std::string message = ErrorOf([&] { m = LoadBytes(cut); });
        if (message.empty()) {
            // Only a file that ends before an instrument's sample count, or
            // inside a sampleless instrument's header, loads: the instruments
            // end there and the bytes pass through. So does one that ends
            // inside its last sample's block: it is saved whole, the rest
            // of the sample as silence.
            ++loaded;
            if (m->Layout.SampleBytesMissing > 0) {
                // The saved file puts back the missing sample bytes, so it is exactly as long as
                // the cut plus what was missing.
                EXPECT_EQ(SaveBytes(*m).size(), n + static_cast<size_t>(m->Layout.SampleBytesMissing)) << n;
                continue;
            }
            EXPECT_TRUE(m->Layout.InstrumentsCut) << n;
            EXPECT_EQ(SaveBytes(*m), cut) << n;
            continue;
        }
        EXPECT_TRUE(message.rfind("Not a valid XM header", 0) == 0 || message.rfind("Unexpected end of file: ", 0) == 0)
            << n << ": " << message;
        // 17 is the length of "Extended Module: ". Once a cut keeps at least that much, the
        // end-of-file message must give the file's actual length.
        if (n >= 17) {
            EXPECT_NE(message.find("the file has " + std::to_string(n)), std::string::npos) << message;
        }
    }
    // Cut before the sample count of the first and of the third instrument,
    // anywhere in the header of the second, sampleless one, or at or inside
    // the last sample's block of 3 bytes.
    EXPECT_EQ(loaded, 29 + 263 + 29 + 3);
    // Trailing bytes are not declared by any header: cutting them still loads.
    EXPECT_NO_THROW(LoadBytes(Bytes(full.begin(), full.begin() + static_cast<long>(withoutTrailing))));
}

// ---------------------------------------------------------------------------
// Writing

TEST(Writer, GeneratedModulesComeBackByteForByte) {
    std::vector<XmPlan> specs;
    specs.push_back(XmPlan{});
    specs.push_back(TwoInstrumentPlan());
    for (unsigned seed = 1; seed <= 6; ++seed) {
        XmPlan plan;
        // Each seed changes the song header size, the pattern bytes, the number of instruments and
        // samples, and the trailing length, so the save is tested over many layouts.
        plan.headerSize = 20 + seed * 3;
        plan.patterns = {{Bytes(seed * 5, static_cast<uint8_t>(seed))}};
        for (unsigned i = 0; i < seed; ++i) {
            InstrumentPlan ins;
            // Sample header sizes of 40, 42 or 44 bytes, chosen by seed, check that the writer
            // keeps the stored size.
            ins.sampleHeaderSize = 40 + (seed % 3) * 2;
            for (unsigned k = 0; k < (i + seed) % 4; ++k) {
                const bool wide = (i + k) % 2 == 1;
                Bytes pcm = TonePcm(static_cast<int>(100 * (k + 1) + seed), wide, seed + k);
                // One extra byte gives an odd length, so the writer has to keep a 16-bit block's
                // leftover byte.
                if (wide && k == 2) pcm.push_back(0x5A);  // odd 16-bit length
                ins.samples.push_back({"s" + std::to_string(k), wide, pcm, static_cast<int8_t>(k), static_cast<int8_t>(seed)});
            }
            plan.instruments.push_back(ins);
        }
        plan.trailing = Bytes(seed, 0xEE);
        specs.push_back(plan);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        const Bytes file = BuildXm(specs[i]);
        auto m = LoadBytes(file);
        EXPECT_EQ(SaveBytes(*m), file) << "module " << i;
        // A second save must match too, which shows saving leaves the module as it was.
        EXPECT_EQ(SaveBytes(*m), file) << "second save of module " << i;
    }
}

TEST(Writer, OggSampleBlockReplacesTheDeltasAndItsLengthField) {
    SamplePlan s{"tone", false, Bytes(1000, 1)};
    const Bytes file = BuildXm(OneSample(s));
    auto m = LoadBytes(file);
    tModSample& smp = *m->Samples[0];
    tSampleResults results = ResultsAsLoaded(*m);
    Bytes ogg(300);
    for (size_t i = 0; i < ogg.size(); ++i) ogg[i] = static_cast<uint8_t>(i);
    results[0].OggData.WriteBuffer(ogg.data(), 300);
    results[0].UseOgg = true;
    const Bytes saved = SaveBytes(*m, results);
    // The 1000 delta bytes are replaced by 300 Ogg bytes and a 4-byte prefix, so the file changes
    // by −1000 + 304.
    ASSERT_EQ(saved.size(), file.size() - 1000 + 304);
    const size_t h = static_cast<size_t>(smp.HeaderStart);
    // The sample's length field becomes 0x130, which is 304, the prefix plus the Ogg bytes.
    EXPECT_EQ(Bytes(saved.begin() + static_cast<long>(h), saved.begin() + static_cast<long>(h) + 4), (Bytes{0x30, 0x01, 0, 0}));
    const size_t d = static_cast<size_t>(smp.DataStart);
    // The prefix holds the original length of 1000 (0x03E8) as a little-endian 32-bit number, and
    // the Ogg bytes follow it.
    EXPECT_EQ(Bytes(saved.begin() + static_cast<long>(d), saved.begin() + static_cast<long>(d) + 4), (Bytes{0xE8, 0x03, 0, 0}));
    EXPECT_EQ(Bytes(saved.begin() + static_cast<long>(d) + 4, saved.end()), ogg);
    // Every other header byte is unchanged.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<long>(h), saved.begin()));
    EXPECT_TRUE(std::equal(file.begin() + static_cast<long>(h) + 4, file.begin() + static_cast<long>(d),
                           saved.begin() + static_cast<long>(h) + 4));
    // Clearing the flag gives the plain file again; the module itself never changed.
    results[0].UseOgg = false;
    // With UseOgg cleared, the same results give back the original file. The module's FileImage is
    // never changed.
    EXPECT_EQ(SaveBytes(*m, results), file);
    EXPECT_EQ(StreamBytes(m->FileImage), file);
}

TEST(Writer, ARefusedWriteStopsWithTheWriteErrorAfterAnExactPrefix) {
    const Bytes file = BuildXm(TwoInstrumentPlan());
    auto m = LoadBytes(file);
    // The limits cover nothing written, a cut inside the header, and cuts inside the first and
    // second samples' data, up to one byte short of the file.
    for (int64_t limit : {int64_t{0}, int64_t{10}, int64_t{m->Samples[0]->DataStart + 2},
                          int64_t{m->Samples[1]->DataStart + 3}, int64_t(file.size()) - 1}) {
        FailingStream out(limit);
        EXPECT_EQ(ErrorOf([&] { m->SaveToStream(out, {}); }), "Stream write error") << limit;
        // Everything up to the limit is written exactly before the error, with nothing reordered
        // or skipped.
        EXPECT_EQ(out.written, Bytes(file.begin(), file.begin() + limit)) << limit;
    }
}

// Load, save, reload: the model read back from the written file matches.
void ExpectSameSamples(const tModule& a, const tModule& b) {
    ASSERT_EQ(a.Samples.size(), b.Samples.size());
    EXPECT_EQ(a.ModuleTitle, b.ModuleTitle);
    for (size_t i = 0; i < a.Samples.size(); ++i) {
        const tModSample& x = *a.Samples[i];
        const tModSample& y = *b.Samples[i];
        EXPECT_EQ(x.Name, y.Name) << i;
        EXPECT_EQ(x.SixteenBit, y.SixteenBit) << i;
        EXPECT_EQ(x.SampleRate, y.SampleRate) << i;
        EXPECT_EQ(Raw(x), Raw(y)) << i;
    }
}

// ---------------------------------------------------------------------------
// Real and damaged modules

TEST(Corpus, RealModulesComeBackByteForByte) {
    // This test is skipped when the "real" corpus folder is missing. Once it runs, it needs at
    // least 20 modules, so an almost empty folder cannot pass unnoticed.
    TARVEX_SKIP_WITHOUT_CORPUS("real");
    const auto files = CorpusFiles("real");
    ASSERT_GE(files.size(), 20u) << "too few modules in " << CorpusDir() << "/real";
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        const Bytes file = ReadFileBytes(path);
        auto m = LoadBytes(file);
        const Bytes saved = SaveBytes(*m);
        EXPECT_EQ(saved, file);
        // Each module must save to the same bytes, and loading that saved copy must give the same
        // samples.
        ExpectSameSamples(*m, *LoadBytes(saved));
    }
}

TEST(Corpus, DamagedModulesLoadAndRoundTripOrAreRefused) {
    TARVEX_SKIP_WITHOUT_CORPUS("malformed");
    const auto files = CorpusFiles("malformed");
    ASSERT_GE(files.size(), 5u) << "damaged modules not found at " << CorpusDir();
    int refused = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        const Bytes file = ReadFileBytes(path);
        std::unique_ptr<tXMModule> m;
        const std::string message = ErrorOf([&] { m = LoadBytes(file); });
        if (message.empty()) {
            // A damaged module that loads must still save to the very bytes it came from.
            EXPECT_EQ(SaveBytes(*m), file);
        } else {
            ++refused;
            // Refusals are allowed only as an end-of-file or a range error. At least one file must
            // be refused, so the corpus really does test refusal.
            EXPECT_TRUE(message.rfind("Unexpected end of file: ", 0) == 0 || message.rfind("Range check error: ", 0) == 0)
                << message;
        }
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
