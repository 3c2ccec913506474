// Saving: the mode of the saved file, and load–save–reload over saves that
// change bytes (Ogg sample blocks written, an OXM decompressed), where a
// writer fault shows as a model that differs after the reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ogg/ogg.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"
#include "core/pass/OutputCheck.h"
#include "core/base/SafeFile.h"
#include "core/decide/CompressSample.h"
#include "core/measure/Snr.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the process's umask for the lifetime of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

TEST(SafeFile, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
    const std::string dir = MakeTempFolder("modes");
    const auto write = [](tStream& out) { out.WriteBuffer("xm", 2); };
    {
        ScopedUmask mask(022);
        // Files shared with a group, readable by all, or kept private keep
        // what their owner gave them, whatever the umask says.
        for (mode_t mode : {mode_t{0664}, mode_t{0604}, mode_t{0600}, mode_t{0640}}) {
            const std::string path = dir + "/old-" + std::to_string(mode) + ".xm";
            WriteFileBytes(path, {1});
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            SaveFileAtomically(path, write);
            EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
            EXPECT_EQ(ReadFileBytes(path), (Bytes{'x', 'm'}));
        }
    }
    // A new file gets 0666 less the umask, as any program's new file does.
    for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        ScopedUmask scoped(mask);
        const std::string path = dir + "/new-" + std::to_string(mask) + ".xm";
        SaveFileAtomically(path, write);
        EXPECT_EQ(ModeOf(path), 0666 & ~mask) << std::oct << mask;
    }
    fs::remove_all(dir);
}

TEST(SafeFile, ANewFileTakesNoPermissionItsSourceLacks) {
    const std::string dir = MakeTempFolder("source-modes");
    const auto write = [](tStream& out) { out.WriteBuffer("xm", 2); };
    const ScopedUmask mask(022);
    for (const auto& [source, expected] : std::vector<std::pair<mode_t, mode_t>>{
             {0600, 0600}, {0640, 0640}, {0644, 0644}, {0700, 0600}, {0444, 0444}, {0666, 0644}, {0000, 0000}}) {
        const std::string from = dir + "/in-" + std::to_string(source) + ".xm";
        WriteFileBytes(from, {1});
        ASSERT_EQ(::chmod(from.c_str(), source), 0);
        const std::string path = dir + "/new-" + std::to_string(source) + ".oxm";
        SaveFileAtomically(path, write, {}, from);
        EXPECT_EQ(ModeOf(path), expected) << std::oct << source;
        // A file that is replaced keeps its own mode, within the source's.
        ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
        SaveFileAtomically(path, write, {}, from);
        EXPECT_EQ(ModeOf(path), 0664u & source) << std::oct << source;
    }
    fs::remove_all(dir);
}

// Hidden files a save left in folder.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".tarvex-", 0) == 0) found.push_back(e.path().filename().string());
    return found;
}

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

Owner OwnerOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

// In a sticky folder a file planted by another user is never written
// through, whoever saves and whatever the content: the window's Save and
// the command line's outputs go through SaveFileAtomically alike.
TEST(SafeFile, InAStickyFolderAFileOfAnotherUserIsNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users, made by a child switched to an unused uid";
    const uid_t other = UnusedUid(), third = UnusedUid(other + 1);
    const std::string dir = MakeTempFolder("sticky");
    ::chmod(dir.c_str(), 0755);
    const auto write = [](tStream& out) { out.WriteBuffer("private", 7); };
    const std::string source = dir + "/private.xm";
    WriteFileBytes(source, {1});
    ::chmod(source.c_str(), 0600);
    struct Case {
        const char* what;
        uid_t folderOwner, fileOwner;
        mode_t folderMode;
        bool replaced;
    };
    int n = 0;
    for (const Case& c : {Case{"another user's file in root's sticky folder", 0, other, 01777, false},
                          Case{"another user's file in a third user's sticky folder", third, other, 01777, false},
                          Case{"a file of the sticky folder's owner", other, other, 01777, true},
                          Case{"root's own file in its sticky folder", 0, 0, 01777, true},
                          Case{"another user's file in a folder that is not sticky", 0, other, 0777, true}}) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir + "/f" + std::to_string(n++);
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string planted = folder + "/secret.oxm";
        ASSERT_TRUE(RunAsUser(c.fileOwner, c.fileOwner, [&] {
            ::umask(0);
            const int fd = ::open(planted.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0666);
            return fd >= 0 && ::write(fd, "bait", 4) == 4 && ::close(fd) == 0;
        }));
        const std::string error = ErrorOf([&] { SaveFileAtomically(planted, write, {}, source); });
        if (c.replaced) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(ReadFileBytes(planted), (Bytes{'p', 'r', 'i', 'v', 'a', 't', 'e'}));
            // Its content is not that file's: the new file is the saver's,
            // and takes no permission bit the source lacks.
            EXPECT_EQ(OwnerOf(planted).uid, 0u);
            EXPECT_EQ(ModeOf(planted), 0600u);
        } else {
            EXPECT_EQ(error, "Cannot create file " + planted + ": it belongs to user " + std::to_string(c.fileOwner) +
                                 " in the sticky folder " + folder +
                                 ", where a file is replaced only when it is yours or the folder owner's");
            EXPECT_EQ(ReadFileBytes(planted), (Bytes{'b', 'a', 'i', 't'}));
            EXPECT_EQ(OwnerOf(planted).uid, c.fileOwner);
        }
        EXPECT_TRUE(Leftovers(folder).empty());
    }
    fs::remove_all(dir);
}

// A file's access control list and user attributes go over to the file
// that replaces it; its group bits (the list's mask) never reach the whole
// group.
TEST(SafeFile, AReplacedFileKeepsItsAccessControlListAndAttributes) {
    const std::string dir = MakeTempFolder("acl");
    const std::string path = dir + "/team.oxm";
    WriteFileBytes(path, {1});
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Owner rw, one more user r, the owning group nothing, mask r, others nothing.
    const std::string acl = AclXattr({{0x01, 6}, {0x02, 4, UnusedUid()}, {0x04, 0}, {0x10, 4}, {0x20, 0}});
    if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "the file system of " << dir << " takes no access control list: " << std::strerror(errno);
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "tracker", 7, 0), 0) << std::strerror(errno);
    const auto attribute = [](const std::string& file, const char* name) {
        std::string value(256, '\0');
        const ssize_t n = ::getxattr(file.c_str(), name, value.data(), value.size());
        return n < 0 ? std::string("none") : value.substr(0, static_cast<size_t>(n));
    };
    const std::string source = dir + "/in.xm";
    WriteFileBytes(source, {1});
    ::chmod(source.c_str(), 0640);
    const auto write = [](tStream& out) { out.WriteBuffer("new", 3); };
    // In place, and from another file of the same or wider modes.
    for (const std::string& from : {path, source}) {
        SCOPED_TRACE(from);
        SaveFileAtomically(path, write, {}, from);
        EXPECT_EQ(ReadFileBytes(path), (Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(path, "user.origin"), "tracker");
        EXPECT_EQ(ModeOf(path), 0640u);  // the mask shows as the group bits
    }
    fs::remove_all(dir);
}

// The file a save replaces with content read from it must still be what was
// read: another program's save meanwhile is never lost.
TEST(SafeFile, AFileChangedWhileItWasBeingCompressedIsKept) {
    const std::string dir = MakeTempFolder("changed");
    const std::string path = dir + "/song.xm", other = dir + "/other.oxm";
    const Bytes saved{'s', 'a', 'v', 'e', 'd', '!'};
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string target;
        bool refused;
    };
    for (const Case& c : {Case{"rewritten in place", [&] { WriteFileBytes(path, saved); }, path, true},
                          Case{"replaced by a rename", [&] {
                                   WriteFileBytes(dir + "/saving", saved);
                                   fs::rename(dir + "/saving", path);
                               }, path, true},
                          Case{"left alone", [] {}, path, false},
                          Case{"changed, and the output is another file", [&] { WriteFileBytes(path, saved); }, other, false}}) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(path, {'o', 'l', 'd'});
        tFileIdentity read;
        {
            tFileStream file(path, tFileStream::OpenRead);
            read = file.Opened();
        }
        const std::string error = ErrorOf([&] {
            SaveFileAtomically(c.target, [&](tStream& out) {
                c.change();
                out.WriteBuffer("compressed", 10);
            }, {}, tSaveSource(path, read));
        });
        if (c.refused) {
            EXPECT_EQ(error, "Cannot create file " + path + ": it changed while it was being compressed; the file there is kept as it is");
            EXPECT_EQ(ReadFileBytes(path), saved);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(ReadFileBytes(c.target).size(), 10u);
        }
        EXPECT_TRUE(Leftovers(dir).empty());
    }
    fs::remove_all(dir);
}

// A save killed with SIGKILL, which no handler sees, leaves no file behind.
TEST(SafeFile, AKilledSaveLeavesNothingBehind) {
    const std::string dir = MakeTempFolder("killed");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        SaveFileAtomically(dir + "/out.xm", [&](tStream& out) {
            const std::vector<char> block(1 << 20, 'x');
            out.WriteBuffer(block.data(), static_cast<int32_t>(block.size()));
            (void)::write(ready[1], "w", 1);
            for (;;) ::pause();
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the save has written a megabyte
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(Leftovers(dir).empty());
    EXPECT_FALSE(fs::exists(dir + "/out.xm"));
    fs::remove_all(dir);
}

// Hidden files that killed runs left where the file system takes no
// unnamed file are removed by the next save into the folder; one that a
// save holds (locked) stays, and so does any other name.
TEST(SafeFile, TemporariesOfKilledRunsAreSweptAndHeldOnesKept) {
    const std::string dir = MakeTempFolder("sweep");
    WriteFileBytes(dir + "/.tarvex-Stale1", {1});
    WriteFileBytes(dir + "/.tarvex-Held22", {2});
    WriteFileBytes(dir + "/.tarvex-not-one-of-ours", {3});
    const int held = ::open((dir + "/.tarvex-Held22").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    SaveFileAtomically(dir + "/out.xm", [](tStream& out) { out.WriteBuffer("xm", 2); });
    std::vector<std::string> left = Leftovers(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".tarvex-Held22", ".tarvex-not-one-of-ours"}));
    ::close(held);
    fs::remove_all(dir);
}

// The model a reload gives against the one saved: everything the headers
// hold but the positions (blocks before may have changed size), and the values exactly (`exact`) or as close as Ogg Vorbis keeps them.
// `results` are saved's, as it was written.
void ExpectSameModel(const tXMModule& saved, const tSampleResults& results, const tXMModule& reloaded, bool exact) {
    ASSERT_EQ(results.size(), saved.Samples.size());
    ASSERT_EQ(saved.Samples.size(), reloaded.Samples.size());
    EXPECT_EQ(saved.ModuleTitle, reloaded.ModuleTitle);
    for (size_t i = 0; i < saved.Samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const tModSample& x = *saved.Samples[i];
        const tModSample& y = *reloaded.Samples[i];
        EXPECT_EQ(x.Name, y.Name);
        EXPECT_EQ(x.SixteenBit, y.SixteenBit);
        EXPECT_EQ(x.Stereo, y.Stereo);
        EXPECT_EQ(x.LoopType, y.LoopType);
        EXPECT_EQ(x.LoopStart, y.LoopStart);
        EXPECT_EQ(x.LoopLength, y.LoopLength);
        EXPECT_EQ(x.SampleRate, y.SampleRate);
        EXPECT_EQ(x.DataLength, y.DataLength);
        const Bytes a = StreamBytes(x.RawData), b = StreamBytes(y.RawData);
        if (exact || !results[i].UseOgg) {
            EXPECT_EQ(a, b);
        } else {
            ASSERT_EQ(a.size(), b.size());
            EXPECT_LT(RmsDifference(a, b, x.SixteenBit), x.SixteenBit ? 1500 : 6);
        }
    }
}

class SaveReload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = MakeTempFolder("save-reload"); }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    // A module of every kind of sample the writer treats apart: 8- and
    // 16-bit tones that go to Ogg (one with an odd byte, one looped), a
    // short one and an empty one that stay deltas, a stereo sample, an ADPCM
    // block, and bytes after the last sample.
    static Bytes Song(uint16_t version = 0x0104) {
        SamplePlan loop = ToneSample("looped 16", 6000, true, 2);
        loop.loopType = 2;
        loop.loopStart = 100;
        loop.loopLength = 2000;
        SamplePlan odd = ToneSample("odd 16", 5000, true, 3, -5);
        odd.block.push_back(0x77);
        SamplePlan stereo{"stereo", false, StereoDeltaBlock(TonePcm(400, false, 4), TonePcm(400, false, 5), false)};
        stereo.stereo = true;
        SamplePlan adpcm{"adpcm", false, Bytes(16 + 20, 0x31)};
        adpcm.reserved = 0xAD;
        adpcm.lengthField = 40;
        XmPlan plan;
        plan.title = "save and reload";
        plan.version = version;
        plan.headerSize = 22;
        plan.patterns = {{Bytes(20, 0x80)}};
        plan.instruments = {InstrumentPlan{{ToneSample("tone 8", 12000, false, 1, 7), loop}}, InstrumentPlan{},
                            InstrumentPlan{{odd, {"tiny", false, DeltaBlock8({1, 2, 3})}, {"empty", true, {}}}},
                            InstrumentPlan{{stereo, adpcm}}};
        plan.trailing = {'e', 'n', 'd'};
        return BuildXm(plan);
    }

    // The module's results with every mono sample of over 1000 bytes given
    // an oggenc bitstream and ticked to be stored as Ogg.
    static tSampleResults StoreAsOgg(const tXMModule& m) {
        tSampleResults results = ResultsAsLoaded(m);
        for (size_t i = 0; i < m.Samples.size(); ++i) {
            const tModSample& s = *m.Samples[i];
            if (s.Stereo || s.LoadedForm != tModSample::tForm::Delta || s.RawData.GetSize() <= 1000) continue;
            const Bytes ogg = OggencBitstream(StreamBytes(s.RawData), s.SixteenBit, 1, folder_, s.SampleRate);
            results[i].OggData.Clear();
            results[i].OggData.WriteBuffer(ogg.data(), static_cast<int32_t>(ogg.size()));
            results[i].UseOgg = true;
        }
        return results;
    }

    static std::string folder_;
};
std::string SaveReload::folder_;

TEST_F(SaveReload, AnOxmWithOggSamplesReadsBackAsItWasSaved) {
    const Bytes original = Song();
    auto m = LoadBytes(original);
    const tSampleResults results = StoreAsOgg(*m);
    int ogg = 0;
    for (const tSampleResult& x : results) ogg += x.UseOgg;
    ASSERT_EQ(ogg, 3);
    const Bytes oxm = SaveBytes(*m, results);
    ASSERT_NE(oxm, original);
    const auto r = LoadBytes(oxm);
    ExpectSameModel(*m, results, *r, false);
    const tSampleResults reloaded = ResultsAsLoaded(*r);
    for (size_t i = 0; i < m->Samples.size(); ++i) {
        SCOPED_TRACE(i);
        const tModSample& x = *m->Samples[i];
        const tModSample& y = *r->Samples[i];
        if (results[i].UseOgg) {
            EXPECT_EQ(y.LoadedForm, tModSample::tForm::Ogg);
            EXPECT_EQ(y.StoredLength, results[i].OggData.GetSize() + 4);
            EXPECT_EQ(StreamBytes(reloaded[i].OggData), StreamBytes(results[i].OggData));
        } else {
            EXPECT_EQ(y.LoadedForm, x.LoadedForm);
            EXPECT_EQ(y.StoredLength, x.StoredLength);
        }
    }
    // Outside the sample blocks and their length fields nothing moved.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + m->Samples[0]->HeaderStart, oxm.begin()));
    EXPECT_TRUE(std::equal(original.end() - 3, original.end(), oxm.end() - 3));
    // Saved again as it came, the OXM gives itself back.
    tSampleResults again = ResultsAsLoaded(*r);
    for (size_t i = 0; i < r->Samples.size(); ++i) again[i].UseOgg = r->Samples[i]->LoadedForm == tModSample::tForm::Ogg;
    EXPECT_EQ(SaveBytes(*r, again), oxm);
}

// The size a save checks against the largest module and reserves is the
// number of bytes it writes: for delta, ADPCM, stereo and empty blocks as
// loaded, with Ogg blocks, and for a 1.02/1.03 module laid out anew.
TEST_F(SaveReload, TheSavedSizeIsWhatTheSaveWrites) {
    for (const uint16_t version : {uint16_t{0x0104}, uint16_t{0x0103}, uint16_t{0x0102}}) {
        SCOPED_TRACE(version);
        const Bytes original = Song(version);
        auto m = LoadBytes(original);
        EXPECT_EQ(m->SavedSize({}), static_cast<int64_t>(original.size()));
        EXPECT_EQ(SavedModuleSize(*m, {}), static_cast<int64_t>(original.size()));
        const tSampleResults results = StoreAsOgg(*m);
        const Bytes oxm = SaveBytes(*m, results);
        ASSERT_NE(oxm.size(), original.size());
        EXPECT_EQ(SavedModuleSize(*m, results), static_cast<int64_t>(oxm.size()));
        EXPECT_EQ(m->SavedSize(StoredOggBlocks(*m, results)), static_cast<int64_t>(oxm.size()));
    }
}

TEST_F(SaveReload, ADecompressedOxmHoldsTheValuesItsOggSamplesDecodedTo) {
    const Bytes original = Song();
    auto m = LoadBytes(original);
    const tSampleResults results = StoreAsOgg(*m);
    const auto oxm = LoadBytes(SaveBytes(*m, results));
    // Every sample stored as deltas again: the values are those the Ogg
    // samples decoded to, exactly, and the file has the original's size.
    const tSampleResults oxmResults = ResultsAsLoaded(*oxm);
    const Bytes xm = SaveBytes(*oxm, oxmResults);
    ASSERT_EQ(xm.size(), original.size());
    const auto r = LoadBytes(xm);
    ExpectSameModel(*oxm, oxmResults, *r, true);
    for (size_t i = 0; i < r->Samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(r->Samples[i]->LoadedForm, tModSample::tForm::Ogg);
        EXPECT_EQ(r->Samples[i]->DataStart, LoadBytes(original)->Samples[i]->DataStart);
    }
    // The samples that never were Ogg come back byte for byte, and so would
    // the whole file if the Ogg samples had decoded to their originals.
    ExpectSameModel(*m, results, *r, false);
}

// An OXM of every kind of block a pass's results start from: Ogg sample
// blocks of both widths, delta samples between and after them, an ADPCM
// block, an empty delta block, and bytes after the last sample.
class LoadedResults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string work = MakeTempFolder("loaded-results");
        ogg8_ = OggencBitstream(TonePcm(7000, false, 31), false, 1, work);
        ogg16_ = OggencBitstream(TonePcm(5000, true, 32), true, 1, work);
        fs::remove_all(work);
    }
    static XmPlan Plan() {
        XmPlan plan;
        plan.title = "as loaded";
        plan.instruments = {InstrumentPlan{{{"ogg 8", false, OggBlock(7000, ogg8_)}, ToneSample("deltas", 3000, false, 33),
                                            {"ogg 16", true, OggBlock(10000, ogg16_)}}},
                            InstrumentPlan{{AdpcmSample("packed", 301), {"empty", false, {}}}},
                            InstrumentPlan{{ToneSample("last", 2000, true, 34)}}};
        plan.trailing = {'e', 'n', 'd'};
        return plan;
    }
    // The samples that came as Ogg sample blocks, and their bitstreams.
    static std::vector<std::pair<size_t, Bytes>> OggSamples() { return {{0, ogg8_}, {2, ogg16_}}; }
    static Bytes ogg8_, ogg16_;
};
Bytes LoadedResults::ogg8_, LoadedResults::ogg16_;

TEST_F(LoadedResults, HoldTheOggSampleBlocksBitstreamsAndNoneForAnyOtherBlock) {
    XmPlan plan = Plan();
    // An Ogg sample block that claims no values is an empty sample.
    plan.instruments[1].samples.push_back({"empty ogg", false, OggBlock(0, ogg8_)});
    const auto m = LoadBytes(BuildXm(plan));
    ASSERT_EQ(m->Samples.size(), 7u);
    const tSampleResults results = ResultsAsLoaded(*m);
    ASSERT_EQ(results.size(), 7u);
    std::vector<Bytes> expected(7);
    for (const auto& [i, ogg] : OggSamples()) expected[i] = ogg;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(m->Samples[i]->Name);
        const tSampleResult& r = results[i];
        EXPECT_EQ(StreamBytes(r.OggData), expected[i]);
        EXPECT_EQ(r.OggData.GetPosition(), 0);
        EXPECT_FALSE(r.UseOgg);
        EXPECT_EQ(r.Outcome.Kind, tSampleOutcome::Pending);
        EXPECT_TRUE(r.Outcome.Reasons.empty());
        EXPECT_EQ(r.OggSnr.Kind, tSnr{}.Kind);
        EXPECT_FALSE(r.OggOdg.has_value());
        EXPECT_EQ(r.EncoderRate, 0);
        EXPECT_EQ(r.LowpassRate, 0);
    }
    EXPECT_EQ(m->Samples[3]->LoadedForm, tModSample::tForm::Adpcm);
    EXPECT_EQ(m->Samples[5]->LoadedForm, tModSample::tForm::Ogg);
    EXPECT_EQ(m->Samples[5]->RawData.GetSize(), 0);

    // Listed without its values, a module holds no bitstream either.
    tMemoryStream source;
    const Bytes file = BuildXm(plan);
    source.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
    source.SetPosition(0);
    tXMModule listed;
    listed.KeepSampleData = false;
    listed.LoadFromStream(source);
    ASSERT_EQ(listed.Samples[0]->LoadedForm, tModSample::tForm::Ogg);
    const tSampleResults none = ResultsAsLoaded(listed);
    ASSERT_EQ(none.size(), 7u);
    for (const tSampleResult& r : none) EXPECT_EQ(r.OggData.GetSize(), 0);
}

// The writer stores what the results say and nothing of the file it came
// from: without results every sample goes as deltas (an Ogg sample as the
// values it decoded to); with the results as loaded and the Ogg samples
// ticked, the OXM comes back byte for byte.
TEST_F(LoadedResults, SavedWithoutResultsAllIsDeltasAndTickedAsLoadedTheOxmComesBack) {
    const XmPlan plan = Plan();
    const Bytes oxm = BuildXm(plan);
    const auto m = LoadBytes(oxm);
    XmPlan asDeltas = plan;
    for (const auto& [i, ogg] : OggSamples()) {
        const tModSample& s = *m->Samples[i];
        asDeltas.instruments[0].samples[i].block = DeltaBlockOf(StreamBytes(s.RawData), s.SixteenBit);
    }
    const Bytes deltas = BuildXm(asDeltas);
    EXPECT_EQ(SaveBytes(*m), deltas);
    EXPECT_EQ(SavedModuleSize(*m, {}), static_cast<int64_t>(deltas.size()));
    tSampleResults results = ResultsAsLoaded(*m);
    EXPECT_EQ(SaveBytes(*m, results), deltas) << "nothing ticked";
    for (size_t i = 0; i < results.size(); ++i) results[i].UseOgg = m->Samples[i]->LoadedForm == tModSample::tForm::Ogg;
    EXPECT_EQ(SaveBytes(*m, results), oxm);
    EXPECT_EQ(SavedModuleSize(*m, results), static_cast<int64_t>(oxm.size()));
    // The ADPCM and the empty block ticked as well (with a bitstream, even):
    // they are stored as they came all the same.
    for (const size_t i : {size_t{3}, size_t{4}}) {
        results[i].OggData.WriteBuffer(ogg8_.data(), static_cast<int32_t>(ogg8_.size()));
        results[i].UseOgg = true;
    }
    EXPECT_EQ(SaveBytes(*m, results), oxm);
    // A tick without a bitstream stores deltas, never a bare length prefix;
    // so does the writer given an empty bitstream.
    XmPlan firstAsDeltas = plan;
    firstAsDeltas.instruments[0].samples[0].block = asDeltas.instruments[0].samples[0].block;
    tSampleResults cleared = ResultsAsLoaded(*m);
    for (tSampleResult& r : cleared) r.UseOgg = true;
    cleared[0].OggData.Clear();
    EXPECT_EQ(SaveBytes(*m, cleared), BuildXm(firstAsDeltas));
    const tMemoryStream empty;
    tOggBlocks blocks = StoredOggBlocks(*m, results);
    blocks[0] = &empty;
    tMemoryStream written;
    m->SaveToStream(written, blocks);
    EXPECT_EQ(StreamBytes(written), BuildXm(firstAsDeltas));
    EXPECT_EQ(m->SavedSize(blocks), written.GetSize());
    // Results for the first samples only: the others go as deltas.
    results.resize(1);
    asDeltas.instruments[0].samples[0].block = OggBlock(7000, ogg8_);
    EXPECT_EQ(SaveBytes(*m, results), BuildXm(asDeltas));
}

}  // namespace

namespace {

// The pages of the bitstream in [from, to) of a file: where each starts and
// how long it is.
std::vector<std::pair<size_t, size_t>> PagesIn(const Bytes& file, size_t from, size_t to) {
    std::vector<std::pair<size_t, size_t>> pages;
    for (size_t at = from; at + 27 <= to;) {
        const size_t segments = file[at + 26];
        size_t size = 27 + segments;
        for (size_t k = 0; k < segments; ++k) size += file[at + 27 + k];
        pages.emplace_back(at, size);
        at += size;
    }
    return pages;
}

// Sets the checksum of the page at `at` to what its bytes now hold.
void FixChecksum(Bytes& file, size_t at, size_t size) {
    ogg_page page{};
    page.header = file.data() + at;
    page.header_len = 27 + file[at + 26];
    page.body = file.data() + at + static_cast<size_t>(page.header_len);
    page.body_len = static_cast<long>(size) - page.header_len;
    ogg_page_checksum_set(&page);
}

std::string CheckOf(const tXMModule& m, const tSampleResults& results, const Bytes& file) {
    tMemoryStream image;
    image.WriteBuffer(file.data(), static_cast<int32_t>(file.size()));
    return ErrorOf([&] { CheckWrittenSamples(m, results, image); });
}

}  // namespace

TEST(WrittenCheck, EveryOggBlockIsDecodedAndComparedWithTheSampleItReplaces) {
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{ToneSample("tone 8", 40000, false, 1), ToneSample("tone 16", 16000, true, 2)}},
                        InstrumentPlan{{{"tiny", false, DeltaBlock8({1, 2, 3, 4})}}}};
    const auto m = LoadBytes(BuildXm(plan));
    tCompressSettings settings;
    settings.Quality = 3;
    tSampleResults results = ResultsAsLoaded(*m);
    for (size_t i = 0; i < 2; ++i) {
        CompressSample(*m->Samples[i], results[i], "", settings);
        ASSERT_EQ(results[i].OggSnr.Kind, tSnr::Measured);
        results[i].UseOgg = true;
    }
    const Bytes good = SaveBytes(*m, results);
    EXPECT_EQ(CheckOf(*m, results, good), "");
    const auto written = LoadBytes(good);
    const tModSample& ogg = *written->Samples[0];
    ASSERT_EQ(ogg.LoadedForm, tModSample::tForm::Ogg);
    const auto pages = PagesIn(good, size_t(ogg.DataStart) + 4, size_t(ogg.DataStart) + size_t(ogg.StoredLength));
    ASSERT_GE(pages.size(), 5u);

    // Audio pages garbled and given right checksums: the stream decodes to
    // its full length, as the reader takes it, but not to the sample.
    Bytes garbled = good;
    for (size_t p = 3; p + 1 < pages.size(); ++p) {
        const auto [at, size] = pages[p];
        const size_t body = at + 27 + garbled[at + 26];
        for (size_t k = body + 1; k < at + size; k += 3) garbled[k] ^= 0x5A;
        FixChecksum(garbled, at, size);
    }
    ASSERT_EQ(ErrorOf([&] { LoadBytes(garbled); }), "") << "the reader takes the garbled stream";
    const std::string says = CheckOf(*m, results, garbled);
    EXPECT_EQ(says.rfind("sample 0 (tone 8): its Ogg block decodes to ", 0), 0u) << says;
    EXPECT_NE(says.find(" SNR; the pass measured " + FormatSnr(results[0].OggSnr, '.')), std::string::npos) << says;

    // A page damaged and left with its old checksum: the decoder's error.
    Bytes torn = good;
    torn[pages[3].first + pages[3].second / 2] ^= 0xFF;
    EXPECT_NE(CheckOf(*m, results, torn).find("Ogg sample block of sample 0 of instrument 1 (at offset " + std::to_string(ogg.DataStart)),
              std::string::npos)
        << CheckOf(*m, results, torn);

    // Four bytes after an Ogg block: every block after it is read 4 bytes off.
    Bytes shifted = good;
    const size_t end = size_t(ogg.DataStart) + size_t(ogg.StoredLength);
    shifted.insert(shifted.begin() + static_cast<long>(end), {0, 0, 0, 0});
    EXPECT_NE(CheckOf(*m, results, shifted), "");

    // A delta value changed, and a header's loop fields swapped.
    Bytes delta = good;
    delta[size_t(written->Samples[2]->DataStart) + 1] ^= 1;
    EXPECT_EQ(CheckOf(*m, results, delta), "sample 2 (tiny): its values differ in the output");
    Bytes loop = good;
    const size_t header = size_t(written->Samples[1]->HeaderStart);
    std::swap_ranges(loop.begin() + static_cast<long>(header + 4), loop.begin() + static_cast<long>(header + 8),
                     loop.begin() + static_cast<long>(header + 8));
    EXPECT_EQ(CheckOf(*m, results, loop), "sample 1 (tone 16): its loop differs in the output");

    // A bitstream that came with the file must decode to the values it gave.
    const auto again = LoadBytes(good);
    tSampleResults againResults = ResultsAsLoaded(*again);
    for (size_t i = 0; i < again->Samples.size(); ++i)
        againResults[i].UseOgg = again->Samples[i]->LoadedForm == tModSample::tForm::Ogg;
    EXPECT_EQ(CheckOf(*again, againResults, good), "");
    EXPECT_EQ(CheckOf(*again, againResults, garbled).rfind("sample 0 (tone 8): its Ogg block decodes to ", 0), 0u);
}
