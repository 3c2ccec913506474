// Builds XM/OXM byte images in memory for tests, and small helpers around
// loading and saving them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/xm/ModSampleU.h"
#include "core/decide/SampleResult.h"

using Bytes = std::vector<uint8_t>;

struct SamplePlan {
    std::string name;
    bool sixteenBit = false;
    Bytes block;  // the stored data block, exactly as it stands in the file
    int8_t relativeNote = 0;
    int8_t finetune = 0;
    uint8_t reserved = 0;
    int64_t lengthField = -1;  // -1: the block's size
    bool stereo = false;       // type bit 5
    uint8_t loopType = 1;      // type bits 0-1
    uint32_t loopStart = 10;   // in bytes
    uint32_t loopLength = 20;
};

struct InstrumentPlan {
    std::vector<SamplePlan> samples;
    uint32_t headerSize = 263;
    uint32_t sampleHeaderSize = 40;
    Bytes noteMap = {};  // when set, written at offset 33 (the note-to-sample map)
};

struct PatternPlan {
    Bytes data;
    uint32_t headerLength = 9;  // a 1.02 module's default 9 stands for its own 8
    int rows = 64;
};

struct XmPlan {
    std::string title = "test module";
    // Below 0x0104 the file is laid out as XM 1.02/1.03 write it:
    // instruments and sample headers, then patterns (1.02: 8-byte headers,
    // the row count less one in a byte), then every sample's data.
    uint16_t version = 0x0104;
    uint32_t headerSize = 276;
    std::vector<PatternPlan> patterns;
    std::vector<InstrumentPlan> instruments;
    Bytes trailing;
    // A module that players play as written: order 0 is pattern 0, tempo 6 at
    // 125 BPM, and instruments without envelopes whose every note plays
    // sample 0. Otherwise those bytes are filler.
    bool playable = false;
    // For a playable module: the order table (empty: pattern 0 once), the
    // channels, and Amiga periods instead of linear frequencies.
    std::vector<uint8_t> orders = {};
    uint16_t channels = 4;
    bool amiga = false;
};

Bytes BuildXm(const XmPlan& plan);

// A delta-coded block from signed values (8-bit: one byte each; 16-bit: two).
Bytes DeltaBlock8(const std::vector<int>& values);
Bytes DeltaBlock16(const std::vector<int>& values);
// A delta-coded block holding the given offset-binary PCM.
Bytes DeltaBlockOf(const Bytes& pcm, bool sixteenBit);
// A sample of TonePcm values, stored as deltas.
SamplePlan ToneSample(const std::string& name, int values, bool sixteenBit, unsigned seed, int8_t relativeNote = 0);
// An 8-bit ADPCM sample of VALUES values: its 16-entry table, then one
// nibble per value.
SamplePlan AdpcmSample(const std::string& name, uint32_t values);
// The message of the tError that f raises, empty when it raises none.
std::string ErrorOf(const std::function<void()>& f);

// A pattern in which channel 0 plays one note of each listed instrument (1
// upwards) every `spacing` rows, on `channels` channels: the form players
// need to sound the samples.
Bytes NotePattern(const std::vector<int>& instruments, int rows, int channels, int spacing, int note = 49);
// A stereo sample's stored block: each half delta-coded from zero.
Bytes StereoDeltaBlock(const Bytes& leftPcm, const Bytes& rightPcm, bool sixteenBit);

// A bitstream made by oggenc (quality 4) from offset-binary PCM of one or two
// interleaved channels; its work files go to workFolder.
Bytes OggencBitstream(const Bytes& pcm, bool sixteenBit, int channels, const std::string& workFolder, int rate = 22050);

// An Ogg sample block: prefix then bitstream.
Bytes OggBlock(int32_t uncompressedLength, const Bytes& bitstream);

std::unique_ptr<tXMModule> LoadBytes(const Bytes& bytes);
// The module as saved with those results (none: every sample as deltas).
Bytes SaveBytes(const tXMModule& module, const tSampleResults& results = {});
// Encodes the sample with oggenc through the work files at basePath into
// the result, at one quality and without a pass's rules: its bitstream, SNR
// and perceptual figure, told the result's EncoderRate (the header's rate
// where that is 0) and LowpassRate.
void EncodeOggInto(const tModSample& sample, tSampleResult& result, const std::string& basePath, float quality);
Bytes StreamBytes(const tMemoryStream& stream);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// A stream that takes only the first limit bytes written to it.
class FailingStream : public tStream {
public:
    explicit FailingStream(int64_t limit) : limit_(limit) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t, tSeekOrigin) override { return static_cast<int64_t>(written.size()); }
    int64_t Size() override { return static_cast<int64_t>(written.size()); }
    Bytes written;

private:
    int64_t limit_;
};

// The lines of a text file, without their line ends.
std::vector<std::string> FileLines(const std::string& path);
// A sample holding the given offset-binary PCM.
void FillSample(tModSample& s, const Bytes& pcm, bool sixteenBit, int rate);
// Root-mean-square difference of two offset-binary signals, in value units.
double RmsDifference(const Bytes& a, const Bytes& b, bool sixteenBit);

// TEXT as one word for the shell: between single quotes, each quote of its
// own escaped.
std::string ShellQuoted(const std::string& text);
// Runs a shell command line to its end: its exit status (-1 when a signal
// ended it) and all it wrote to standard output.
struct CommandRun {
    int status = -1;
    std::string out;
};
CommandRun RunCommandLine(const std::string& commandLine);

// A fresh empty folder under the test temporary folder.
std::string MakeTempFolder(const std::string& tag);

// Waits until `condition` holds, looking every few milliseconds, and says
// whether it came. Tests wait for what they need (a file, a line, a count)
// however busy the machine is: the bound, five minutes, only turns a hang
// into a failure before CTest's own limit.
bool WaitUntil(const std::function<bool()>& condition);

// Another user for tests run as root: a user id (and group id) that no
// account has, counting up from `from`.
uid_t UnusedUid(uid_t from = 47101);
// Runs fn in a child switched to uid and gid (setresuid, no supplementary
// groups; no account needed). True when fn returned true in the child.
bool RunAsUser(uid_t uid, gid_t gid, const std::function<bool()>& fn);
// The value of a file's system.posix_acl_access attribute for these entries
// (tag, permission bits, id), as the kernel stores it: the ACL without
// libacl. Tags: 0x01 owner, 0x02 a user, 0x04 the owning group, 0x08 a
// group, 0x10 the mask, 0x20 others.
struct AclEntry {
    uint16_t tag, perm;
    uint32_t id = 0xFFFFFFFF;
};
std::string AclXattr(const std::vector<AclEntry>& entries);

// Generated PCM: a tone with some noise, deterministic for a seed.
Bytes TonePcm(int values, bool sixteenBit, unsigned seed);

// The real corpus folder (shared with other projects, never copied into this
// one) is the one TARVEX_CORPUS names; "" when it is not set
// (scripts/test.sh sets it to ../shared/corpus where that is there). Tests
// over it are skipped, naming TARVEX_CORPUS or the folder, where it is absent.
std::string CorpusDir();
// The .xm files of CorpusDir()/subfolder, sorted; none without a corpus.
std::vector<std::string> CorpusFiles(const std::string& subfolder);
// Why a test over the corpus cannot run: "" when CorpusDir()/subfolder is
// there, else a text naming TARVEX_CORPUS or the folder looked in.
std::string CorpusAbsence(const std::string& subfolder);
// The same, and also when the folder holds no .xm file (for benchmarks,
// which have nothing to time then).
std::string CorpusFilesAbsence(const std::string& subfolder);
// For GoogleTest tests over the corpus: skips the test, naming the folder,
// when a fresh clone has no corpus beside it. A folder that is there but
// lacks files still fails the test.
#define TARVEX_SKIP_WITHOUT_CORPUS(subfolder)                              \
    do {                                                                   \
        const std::string tarvexAbsence_ = CorpusAbsence(subfolder);       \
        if (!tarvexAbsence_.empty()) GTEST_SKIP() << tarvexAbsence_;       \
    } while (0)

// Generated modules of the shapes real files take beyond a default plan:
// song headers other than 276 bytes, bytes after the last sample,
// sampleless instruments with short headers, empty samples, stereo samples,
// every loop type, ADPCM blocks, a file that ends inside the header of a
// sampleless instrument, and a sample header size of 0. Each loads and comes
// back byte for byte.
struct NamedModule {
    std::string name;
    Bytes file;
};
std::vector<NamedModule> UnusualModules();

// The model a load gives, one line per fact: the title, then per sample its
// name, width, channels, loop, rate, lengths, positions, stored form and a
// hash of its values (FNV-1a over RawData). Golden files hold these texts.
std::string DescribeModel(const tXMModule& module);
// FNV-1a, 64 bits.
uint64_t Fnv1a(const uint8_t* data, size_t size);
