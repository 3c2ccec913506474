// Decoding Ogg sample blocks: real bitstreams from oggenc, the result-code
// names, the stream adapter, damaged streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/ogg/OggDecoder.h"
#include "core/measure/Snr.h"

namespace {

// Fixture for the tests that need real bitstreams: one temporary folder serves the whole suite. It
// is made before the first test and removed, with everything in it, after the last. Each encode
// writes under folder_ + "/Encode".
class Vorbis : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = MakeTempFolder("vorbis"); }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    // A real bitstream made by oggenc from the given offset-binary PCM.
    static Bytes Encode(const Bytes& pcm, bool sixteenBit, float quality = 4) {
        // The sample is set to 22050 Hz and sized to the PCM byte count. EncodeOggInto then works
        // from RawData, so the width must be set before SetDataLength.
        tModSample s;
        tSampleResult r;
        s.SetSixteenBit(sixteenBit);
        s.SampleRate = 22050;
        s.SetDataLength(static_cast<int32_t>(pcm.size()));
        // The copy is skipped for an empty PCM, so the zero-length case never hands memcpy a
        // pointer from an empty buffer.
        if (!pcm.empty()) std::memcpy(s.RawData.Memory(), pcm.data(), pcm.size());
        EncodeOggInto(s, r, folder_ + "/Encode", quality);
        // The encoder leaves its bitstream in r.OggData, and only those bytes are returned. The
        // sample and the result are dropped.
        return StreamBytes(r.OggData);
    }

    // Copies the bytes into a new memory stream returned by value. Tests that care where reading
    // begins set the position themselves.
    static tMemoryStream Stream(const Bytes& b) {
        tMemoryStream m;
        m.WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
        return m;
    }

    static std::string folder_;
};
std::string Vorbis::folder_;

// Each libvorbis result code maps to its name. Codes just past both runs (-4 and -139), zero and a
// positive code all fall to "Unknown".
TEST(VorbisErrorNames, FollowTheLibraryTable) {
    const std::pair<int, const char*> table[] = {
        {-1, "OV_FALSE"},         {-2, "OV_EOF"},           {-3, "OV_HOLE"},       {-128, "OV_EREAD"},
        {-129, "OV_EFAULT"},      {-130, "OV_EIMPL"},       {-131, "OV_EINVAL"},   {-132, "OV_ENOTVORBIS"},
        {-133, "OV_EBADHEADER"},  {-134, "OV_EVERSION"},    {-135, "OV_ENOTAUDIO"}, {-136, "OV_EBADPACKET"},
        {-137, "OV_EBADLINK"},    {-138, "OV_ENOSEEK"},     {-4, "Unknown"},       {-139, "Unknown"},
        {0, "Unknown"},           {7, "Unknown"}};
    for (const auto& [code, name] : table) EXPECT_EQ(VorbisErrorName(code), name) << code;
}

TEST(StreamAdapter, ReadsWholeItemsAndSeeksWithinSignedRange) {
    // Allocated with new, not on the stack, because StreamClose at the end destroys the stream it
    // is given.
    auto* m = new tMemoryStream;
    m->WriteBuffer("0123456789abcdefghij", 20);
    m->SetPosition(10);
    char buf[32];
    // A zero item size or a zero item count reads nothing, and the position stays at 10.
    EXPECT_EQ(StreamRead(buf, 0, 5, m), 0u);
    EXPECT_EQ(StreamRead(buf, 4, 0, m), 0u);
    EXPECT_EQ(m->GetPosition(), 10);
    EXPECT_EQ(StreamRead(buf, 4, 5, m), 2u);  // 10 bytes left: two whole items, all 10 consumed
    EXPECT_EQ(m->GetPosition(), 20);
    // At the end of the data, even an item size and count whose product is 2^40 read nothing.
    EXPECT_EQ(StreamRead(buf, size_t{1} << 20, size_t{1} << 20, m), 0u);
    // An unrecognised whence value (3) is answered with 0 and leaves the position where it was.
    EXPECT_EQ(StreamSeek(m, 3, 3), 0);
    EXPECT_EQ(m->GetPosition(), 20);
    // An offset of 2^32 does not fit the stream's signed position, so the seek fails with -1 and
    // moves nothing.
    EXPECT_EQ(StreamSeek(m, int64_t{1} << 32, SEEK_SET), -1);
    EXPECT_EQ(m->GetPosition(), 20);
    // SET to 5, then CUR by 2, gives 7. Both succeed with 0.
    EXPECT_EQ(StreamSeek(m, 5, SEEK_SET), 0);
    EXPECT_EQ(StreamSeek(m, 2, SEEK_CUR), 0);
    EXPECT_EQ(StreamTell(m), 7);
    EXPECT_EQ(StreamSeek(m, 0, SEEK_END), 0);
    EXPECT_EQ(StreamTell(m), 20);
    EXPECT_EQ(StreamSeek(m, 100, SEEK_END), 0);  // outside the data is accepted; reads give nothing
    EXPECT_EQ(StreamRead(buf, 1, 4, m), 0u);
    EXPECT_EQ(StreamClose(m), 0);  // destroys the stream
}

// One round-trip case: the number of PCM values TonePcm makes, and whether they are 16-bit.
struct PcmCase {
    int values;
    bool sixteenBit;
};

class VorbisRoundTrip : public Vorbis, public ::testing::WithParamInterface<PcmCase> {};

// Encodes a tone and decodes it back into a sample of the same width and byte length. It then
// compares the decoded bytes with the original by RMS difference.
TEST_P(VorbisRoundTrip, DecodesToTheSampleWidthCloseToTheOriginal) {
    const auto [values, sixteenBit] = GetParam();
    const Bytes pcm = TonePcm(values, sixteenBit, 7);
    const Bytes ogg = Encode(pcm, sixteenBit);
    tModSample s;
    tSampleResult r;
    s.SetSixteenBit(sixteenBit);
    s.SetDataLength(static_cast<int32_t>(pcm.size()));
    tMemoryStream source = Stream(ogg);
    // The stream is left 17 bytes in on purpose. The decode must still end at the stream's end,
    // and the stream's bytes must be unchanged afterwards.
    source.SetPosition(17);
    s.DecodeOgg(source);
    EXPECT_EQ(source.GetPosition(), source.GetSize());
    EXPECT_EQ(StreamBytes(source), ogg);
    // The decode fills the length set beforehand and never resizes RawData.
    ASSERT_EQ(s.RawData.GetSize(), static_cast<int32_t>(pcm.size()));
    EXPECT_EQ(r.OggData.GetSize(), 0);
    // Quality 4 keeps a tone within a few percent of full scale.
    EXPECT_LT(RmsDifference(StreamBytes(s.RawData), pcm, sixteenBit), sixteenBit ? 2500 : 10) << values;
}

// The library gives 16-bit values; an 8-bit sample takes the nearest 8-bit
// value of each, as players round them, with no half step taken off.
TEST_F(Vorbis, EightBitValuesAreRoundedToTheNearestAndCarryNoOffset) {
    // An 8-bit tone of 30000 values. The mean of (decoded − original) over all bytes is the
    // systematic offset. If the low byte were dropped instead of rounded, this mean would sit near
    // half a step, well past the 0.15 allowed.
    const Bytes pcm = TonePcm(30000, false, 3);
    tModSample s;
    s.SetDataLength(static_cast<int32_t>(pcm.size()));
    tMemoryStream source = Stream(Encode(pcm, false));
    source.SetPosition(17);
    s.DecodeOgg(source);
    const Bytes back = StreamBytes(s.RawData);
    ASSERT_EQ(back.size(), pcm.size());
    double offset = 0;
    for (size_t i = 0; i < pcm.size(); ++i) offset += static_cast<double>(back[i]) - pcm[i];
    EXPECT_LT(std::abs(offset / static_cast<double>(pcm.size())), 0.15) << "mean difference in 8-bit steps";
}

// The lengths cover empty, a single value, values just either side of 4096 and of 2048, and longer
// tones of both widths.
INSTANTIATE_TEST_SUITE_P(Lengths, VorbisRoundTrip,
                         ::testing::Values(PcmCase{0, false}, PcmCase{1, false}, PcmCase{4095, false},
                                           PcmCase{4096, false}, PcmCase{4097, false}, PcmCase{2048, true},
                                           PcmCase{2049, true}, PcmCase{6001, true}, PcmCase{30000, false}));

// Builds an XM module whose first sample is an Ogg block prefixed with its decoded length of
// 10000. A plain 8-bit delta sample follows it.
TEST_F(Vorbis, OggSampleBlockInAModuleSetsLengthFromItsPrefix) {
    const Bytes pcm = TonePcm(10000, false, 3);
    const Bytes ogg = Encode(pcm, false);
    XmPlan plan;
    InstrumentPlan ins;
    ins.samples = {{"ogg", false, OggBlock(10000, ogg)}, {"after", false, DeltaBlock8({1, 2})}};
    plan.instruments = {ins};
    const Bytes file = BuildXm(plan);
    auto m = LoadBytes(file);
    // Loading must consume the Ogg block's stored length exactly, or the second sample's bytes
    // would be read from the wrong place.
    const tModSample& s = *m->Samples[0];
    EXPECT_EQ(s.DataLength, 10000);
    EXPECT_EQ(s.RawData.GetSize(), 10000);
    // The stored length counts the bitstream plus its 4-byte prefix.
    EXPECT_EQ(s.StoredLength, static_cast<int32_t>(ogg.size() + 4));
    // The bitstream stays in the file image, to be written back as it came.
    EXPECT_EQ(StreamBytes(ResultsAsLoaded(*m)[0].OggData), ogg);
    EXPECT_EQ(s.LoadedForm, tModSample::tForm::Ogg);
    EXPECT_EQ(StreamBytes(m->Samples[1]->RawData), (Bytes{129, 130}));
    // Saved without the Ogg flag, the block becomes deltas of the decoded data.
    const Bytes saved = SaveBytes(*m);
    // The saved file swaps the Ogg block (ogg.size() + 4 bytes) for 10000 delta bytes. For
    // example, a 2000-byte bitstream makes the saved file 10000 − 2004 = 7996 bytes longer.
    EXPECT_EQ(saved.size(), file.size() - (ogg.size() + 4) + 10000);
    auto again = LoadBytes(saved);
    EXPECT_EQ(StreamBytes(again->Samples[0]->RawData), StreamBytes(s.RawData));
}

// 1000 16-bit values fill bytes 0..1999. In a 2001-byte sample, the odd byte at 2000 is no whole
// value and must keep its marker 0x5A.
TEST_F(Vorbis, SixteenBitStreamIntoAnOddLengthKeepsTheLastByte) {
    const Bytes pcm = TonePcm(1000, true, 1);
    tModSample s;
    s.SetSixteenBit(true);
    s.SetDataLength(2001);
    s.RawData.Memory()[2000] = 0x5A;
    tMemoryStream source = Stream(Encode(pcm, true));
    s.DecodeOgg(source);
    EXPECT_EQ(s.RawData.Memory()[2000], 0x5A);
}

// The stream holds 5000 16-bit values (10000 bytes). A 600-byte sample must get the same first 600
// bytes as the full decode. A sample of length zero takes nothing and does not throw.
TEST_F(Vorbis, LongerStreamsGiveTheirFirstValuesAndZeroLengthTakesNothing) {
    const Bytes pcm = TonePcm(5000, true, 2);
    const Bytes ogg = Encode(pcm, true);
    tModSample full;
    full.SetSixteenBit(true);
    full.SetDataLength(10000);
    tMemoryStream a = Stream(ogg);
    full.DecodeOgg(a);
    tModSample part;
    part.SetSixteenBit(true);
    part.SetDataLength(600);
    tMemoryStream b = Stream(ogg);
    part.DecodeOgg(b);
    EXPECT_EQ(0, std::memcmp(part.RawData.Memory(), full.RawData.Memory(), 600));
    tModSample none;
    tMemoryStream c = Stream(ogg);
    EXPECT_NO_THROW(none.DecodeOgg(c));
    EXPECT_EQ(none.RawData.GetSize(), 0);
}

// StoreDecodedValues writes a stream of decoded values into RawData. It cuts the values at the
// sample's length and fills any shortfall with silence: 128 for 8-bit, bytes 0x00 0x80 for 16-bit.
// A stereo sample with two channels gets the first channel in its first half and the second in the
// second half. Each half is length / 2 bytes rounded down to whole values, so an odd last byte
// keeps 0x33.
TEST(DecodedValues, ShortValuesEndInSilenceAndTwoChannelsFillTwoHalves) {
    const auto stream = [](const Bytes& b) {
        tMemoryStream m;
        m.WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
        return m;
    };
    struct Case {
        const char* name;
        bool sixteenBit, stereo;
        int channels;
        int32_t length;
        Bytes values;
        Bytes raw;  // RawData after; 0x33 marks bytes left alone
    };
    // Worked cases. "stereo 8-bit" at length 7 has halves of 3 bytes: {1,2,128} then
    // {101,102,128}, and byte 6 left alone. "stereo 16-bit" at length 9 has halves of 4 bytes.
    // "stereo from one channel" copies the single channel straight through and stops at 5 bytes.
    const std::vector<Case> cases = {
        {"8-bit short", false, false, 1, 7, {0x00, 0x7F, 0x80, 0x80, 0xFF}, {0x00, 0x7F, 0x80, 0x80, 0xFF, 128, 128}},
        {"8-bit longer", false, false, 1, 3, {1, 2, 3, 4, 5}, {1, 2, 3}},
        {"16-bit five values, four taken", true, false, 1, 8, {0, 0, 0xFF, 0x7F, 0, 0x80, 0xFF, 0x80, 0xFF, 0xFF},
         {0, 0, 0xFF, 0x7F, 0, 0x80, 0xFF, 0x80}},
        {"16-bit odd length short", true, false, 1, 7, {1, 2}, {1, 2, 0, 0x80, 0, 0x80, 0x33}},
        {"stereo 8-bit", false, true, 2, 7, {1, 101, 2, 102}, {1, 2, 128, 101, 102, 128, 0x33}},
        {"stereo 16-bit", true, true, 2, 9, {1, 1, 9, 9, 2, 2, 8, 8}, {1, 1, 2, 2, 9, 9, 8, 8, 0x33}},
        {"stereo from one channel", false, true, 1, 5, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        tModSample s;
        s.SetSixteenBit(c.sixteenBit);
        s.Stereo = c.stereo;
        s.SetDataLength(c.length);
        // Every byte starts as 0x33 so that bytes the call leaves alone show in the expected raw.
        std::memset(s.RawData.Memory(), 0x33, static_cast<size_t>(c.length));
        StoreDecodedValues(stream(c.values), c.channels, s);
        EXPECT_EQ(StreamBytes(s.RawData), c.raw) << c.name;
    }
}

// Offsets of every place the four capture bytes "OggS" appear. Each match is taken as a page
// start.
std::vector<size_t> PageStarts(const Bytes& ogg) {
    std::vector<size_t> pages;
    for (size_t i = 0; i + 4 <= ogg.size(); ++i)
        if (std::memcmp(ogg.data() + i, "OggS", 4) == 0) pages.push_back(i);
    return pages;
}

// Each damaged stream must make DecodeOgg throw one of the listed library code names. The call
// must change neither RawData nor the source stream's bytes.
TEST_F(Vorbis, DamagedStreamsFailWithTheLibraryCodeAndLeaveRawDataAlone) {
    const Bytes ogg = Encode(TonePcm(20000, false, 4), false);
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> messages;
    };
    // A page missing in the middle is a hole: the whole decode fails.
    const Bytes longer = Encode(TonePcm(60000, false, 6), false);
    const auto pages = PageStarts(longer);
    EXPECT_GE(pages.size(), 6u);
    // Drops page k, the bytes from pages[k] up to pages[k + 1]. With at least 6 pages, k + 1 is
    // always a valid page.
    const size_t k = pages.size() / 2;
    Bytes holed(longer.begin(), longer.begin() + static_cast<long>(pages[k]));
    holed.insert(holed.end(), longer.begin() + static_cast<long>(pages[k + 1]), longer.end());
    // Some damage can be reported by more than one library code, so each case lists every name it
    // accepts.
    const std::vector<Case> cases = {
        {"page missing", holed, {"OV_HOLE"}},
        {"empty", {}, {"OV_EREAD", "OV_ENOTVORBIS"}},
        {"text", Bytes(200, 'x'), {"OV_ENOTVORBIS"}},
        {"capture only", {'O', 'g', 'g', 'S', 0}, {"OV_EREAD", "OV_ENOTVORBIS", "OV_EBADHEADER"}},
        {"headers cut", Bytes(ogg.begin(), ogg.begin() + 100), {"OV_EREAD", "OV_ENOTVORBIS", "OV_EBADHEADER"}},
    };
    for (const auto& c : cases) {
        tModSample s;
        s.SetDataLength(20000);
        std::memset(s.RawData.Memory(), 0x33, 20000);
        tMemoryStream source = Stream(c.stream);
        // ErrorOf runs the decode and gives back the message it failed with.
        const std::string message = ErrorOf([&] { s.DecodeOgg(source); });
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end()) << c.name << ": " << message;
        EXPECT_EQ(StreamBytes(s.RawData), Bytes(20000, 0x33)) << c.name;
        EXPECT_EQ(StreamBytes(source), c.stream) << c.name;
    }
}

// Keeping only the bytes before the fourth page leaves the headers and one audio page. The decode
// must not throw. It fills what that page holds and leaves the rest of the 60000 bytes silent, so
// the last byte is 128 and not every byte is.
TEST_F(Vorbis, StreamCutAfterItsFirstAudioPageDecodesShortIntoSilence) {
    const Bytes pcm = TonePcm(60000, false, 5);
    const Bytes ogg = Encode(pcm, false);
    // oggenc writes the identification header alone, then the comment and
    // setup headers on one page: the third page is the first of audio.
    const auto pages = PageStarts(ogg);
    ASSERT_GE(pages.size(), 4u);
    const Bytes cut(ogg.begin(), ogg.begin() + static_cast<long>(pages[3]));
    tModSample s;
    s.SetDataLength(60000);
    tMemoryStream source = Stream(cut);
    EXPECT_NO_THROW(s.DecodeOgg(source));
    const Bytes raw = StreamBytes(s.RawData);
    EXPECT_EQ(raw.back(), 128);
    EXPECT_NE(std::count(raw.begin(), raw.end(), 128), 60000);
}

}  // namespace

namespace {

// Turns signed 16-bit values into little-endian offset-binary bytes. For example, 0 becomes
// 0x8000, written as 0x00 then 0x80, and -32768 becomes 0x0000.
tMemoryStream Values16(const std::vector<int>& signedValues) {
    tMemoryStream m;
    for (int v : signedValues) {
        const uint16_t u = static_cast<uint16_t>(v + 32768);
        const uint8_t b[2] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)};
        m.WriteBuffer(b, 2);
    }
    return m;
}

// The SNR compares squared original values with squared differences. Here the original is a
// 10000-amplitude sine and the error alternates between +100 and -100.
TEST(Snr, IdenticalNoisyEmptyAndSilentSignals) {
    std::vector<int> x, noisy;
    double signal = 0, noise = 0;
    for (int i = 0; i < 1000; ++i) {
        const int v = static_cast<int>(10000 * std::sin(i * 0.1));
        const int d = i % 2 ? 100 : -100;
        x.push_back(v);
        noisy.push_back(v + d);
        signal += double(v) * v;
        noise += double(d) * d;
    }
    const tMemoryStream raw = Values16(x);
    EXPECT_EQ(MeasureSnr(raw, Values16(x), true).Kind, tSnr::Exact);
    // Identical signals give the Exact kind, shown as "exact" rather than a number of dB.
    EXPECT_EQ(FormatSnr(MeasureSnr(raw, Values16(x), true), '.'), "exact");
    const tSnr measured = MeasureSnr(raw, Values16(noisy), true);
    ASSERT_EQ(measured.Kind, tSnr::Measured);
    EXPECT_NEAR(measured.Db, 10 * std::log10(signal / noise), 1e-9);
    // The figure is shown to one decimal with the given separator: 37.04 becomes "37,0 dB".
    EXPECT_EQ(FormatSnr({tSnr::Measured, 37.04}, ','), "37,0 dB");
    tMemoryStream empty;
    // An empty original, like a default tSnr, has nothing to measure and is shown as "-".
    EXPECT_EQ(FormatSnr(MeasureSnr(empty, Values16(x), true), '.'), "-");
    EXPECT_EQ(FormatSnr(tSnr{}, '.'), "-");
    // A silent original with any error has a signal power of zero, so the figure is -inf dB.
    EXPECT_EQ(FormatSnr(MeasureSnr(Values16({0, 0, 0}), Values16({0, 5, 0}), true), '.'), "-inf dB");
    // Missing decoded values count as silence.
    EXPECT_NEAR(MeasureSnr(Values16({100, 100}), Values16({100}), true).Db, 10 * std::log10(2.0), 1e-9);
}

// 8-bit values are measured about 128. The original 128, 200, 50 becomes 0, 72, -78. One value off
// by one gives signal 72² + 78² and noise 1.
TEST(Snr, EightBitSamplesCompareEightBitValues) {
    tMemoryStream raw, decoded;
    const uint8_t values[] = {128, 200, 50};
    raw.WriteBuffer(values, 3);
    decoded.WriteBuffer(values, 3);
    EXPECT_EQ(MeasureSnr(raw, decoded, false).Kind, tSnr::Exact);
    const uint8_t off[] = {128, 201, 50};
    // Rewinds to 0 so the second write replaces the three decoded bytes instead of appending.
    decoded.SetPosition(0);
    decoded.WriteBuffer(off, 3);
    const tSnr snr = MeasureSnr(raw, decoded, false);
    ASSERT_EQ(snr.Kind, tSnr::Measured);
    EXPECT_NEAR(snr.Db, 10 * std::log10((72.0 * 72 + 78.0 * 78) / 1.0), 1e-9);
}

// Encoding stores a measured SNR of the bitstream against the sample in the result. For a 16-bit
// tone at quality 6 it lies between 15 and 80 dB. An empty sample gets the Empty kind.
TEST_F(Vorbis, EncodingMeasuresTheQualityFigure) {
    tModSample s;
    tSampleResult r;
    s.SampleRate = 22050;
    const Bytes pcm = TonePcm(20000, true, 3);
    s.SetSixteenBit(true);
    s.SetDataLength(static_cast<int32_t>(pcm.size()));
    std::memcpy(s.RawData.Memory(), pcm.data(), pcm.size());
    EncodeOggInto(s, r, folder_ + "/Encode", 6);
    ASSERT_EQ(r.OggSnr.Kind, tSnr::Measured);
    EXPECT_GT(r.OggSnr.Db, 15);
    EXPECT_LT(r.OggSnr.Db, 80);
    tModSample empty;
    tSampleResult emptyResult;
    empty.SampleRate = 8363;
    EncodeOggInto(empty, emptyResult, folder_ + "/Encode", 0);
    EXPECT_EQ(emptyResult.OggSnr.Kind, tSnr::Empty);
}

// The residue ranges oggenc's setup headers declare depend on the rate and
// the quality alone: known answers from real streams, both sides of the
// 1024 that libxmp 4.5's decoder takes at most.
TEST_F(Vorbis, SetupHeaderGivesTheWidestResidueRange) {
    struct Case {
        int rate;
        float quality;
        int64_t widest;
    };
    // Known widest residue ranges for each rate and quality pair, with answers on both sides of
    // 1024.
    const Case cases[] = {{44100, -1, 1312}, {44100, -0.5f, 1344}, {44100, 0, 704}, {32000, -1, 1600},
                          {29800, -0.5f, 1760}, {48000, -0.2f, 1280}, {48000, 3, 736}, {22050, -1, 448},
                          {8363, 3, 256}, {96000, -1, 608}, {200000, -1, 288}};
    const Bytes pcm = TonePcm(6000, true, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, q" + std::to_string(c.quality));
        tModSample s;
        tSampleResult r;
        // FillSample loads the PCM as 16-bit at the case's rate. Only the rate and quality change
        // between cases.
        FillSample(s, pcm, true, c.rate);
        EncodeOggInto(s, r, folder_ + "/Encode", c.quality);
        const tBitstreamLayout layout = InspectBitstream(r.OggData.Memory(), r.OggData.GetSize());
        EXPECT_EQ(layout.WidestResidue, c.widest);
        // Every stream's setup header also holds more than 2000 codebook entries.
        EXPECT_GT(layout.CodebookEntries, 2000);
    }
    // A setup header cut anywhere before its residues tells nothing.
    tModSample s;
    tSampleResult r;
    FillSample(s, pcm, true, 44100);
    EncodeOggInto(s, r, folder_ + "/Encode", -1);
    const Bytes stream = StreamBytes(r.OggData);
    int unknown = 0;
    // Cuts the stream every 97 bytes. Each prefix must give either -1 (not found) or the full
    // answer 1312, never a partial value.
    for (size_t cut = 0; cut < stream.size(); cut += 97) {
        const tBitstreamLayout layout = InspectBitstream(stream.data(), static_cast<int32_t>(cut));
        EXPECT_TRUE(layout.WidestResidue == -1 || layout.WidestResidue == 1312) << cut;
        unknown += layout.WidestResidue == -1;
    }
    // At least one cut falls before the residues, so the unknown answer really occurs.
    EXPECT_GT(unknown, 0);
}

}  // namespace
