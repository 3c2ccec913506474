// tarvex-cli on shared machines and in big batches, tried as an attacker and
// as an unlucky user would: links planted in shared folders, outputs that are
// inputs, signals, full disks and closed pipes, locks, locales, long names.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "XmBuilder.h"
#include "core/xm/ModSampleU.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct CliRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

// A module whose two tone samples shrink and whose tiny one does not.
XmPlan Song(unsigned seed = 1) {
    XmPlan plan;
    plan.title = "safety";
    plan.instruments = {InstrumentPlan{{ToneSample("tone 8", 20000, false, seed), ToneSample("tone 16", 8000, true, seed + 1, 12),
                                        SamplePlan{"tiny", false, DeltaBlock8({1, 2, 3, 4})}}}};
    return plan;
}

class CliSafety : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder("safety");
        fs::create_directory(dir_ + "/bin");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const Bytes& b) {
        WriteFileBytes(dir_ + "/" + name, b);
        return dir_ + "/" + name;
    }
    // An oggenc first on PATH for the runs of Cli: it logs "$1 $4" (quality
    // and rate) and its process id, runs the lines given, then hands over to
    // the real encoder.
    void Fake(const std::string& before) {
        const std::string body = "#!/bin/sh\necho \"$1 $4\" >> " + ShellQuoted(dir_ + "/bin/runs") + "\necho $$ >> " +
                                 ShellQuoted(dir_ + "/bin/pids") + "\n" + before + "exec /usr/bin/oggenc \"$@\"\n";
        WriteFileBytes(dir_ + "/bin/oggenc", Bytes(body.begin(), body.end()));
        ::chmod((dir_ + "/bin/oggenc").c_str(), 0755);
    }
    std::vector<std::string> Lines(const std::string& name) const {
        return fs::exists(dir_ + "/bin/" + name) ? FileLines(dir_ + "/bin/" + name) : std::vector<std::string>{};
    }
    // The command line that runs tarvex-cli with args, the fake encoder (if
    // any) first on PATH, after `prefix` (environment settings, a cd).
    // compress runs the external encoder here, whose process these tests
    // watch (its locale, its end with the run, its work files).
    // `runner` goes before the program (setpriv to run it as another user).
    std::string Command(const std::vector<std::string>& args, const std::string& prefix = "", const std::string& runner = "") const {
        std::string command = prefix + " PATH=" + ShellQuoted(dir_ + "/bin") + ":\"$PATH\" exec " + runner + " " + ShellQuoted(TARVEX_CLI_PATH);
        for (const auto& a : args) command += " " + ShellQuoted(a);
        if (!args.empty() && args[0] == "compress") command += " --encoder oggenc";
        return command;
    }
    // Runs it to its end; stdout goes to `out` unless redirect says otherwise.
    CliRun Cli(const std::vector<std::string>& args, const std::string& prefix = "", const std::string& redirect = "",
               const std::string& runner = "") {
        const std::string outFile = dir_ + "/.out", errFile = dir_ + "/.err";
        const std::string line = "(" + Command(args, prefix, runner) + ") " + (redirect.empty() ? ">" + ShellQuoted(outFile) : redirect) +
                                 " 2>" + ShellQuoted(errFile);
        const pid_t pid = Start(line);
        CliRun r;
        r.status = Wait(pid);
        r.out = fs::exists(outFile) ? Text(ReadFileBytes(outFile)) : "";
        r.err = Text(ReadFileBytes(errFile));
        fs::remove(outFile);
        fs::remove(errFile);
        return r;
    }
    // Starts sh -c line as a child of the test.
    static pid_t Start(const std::string& line) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits for a condition, however busy the machine is.
    static bool Eventually(const std::function<bool()>& condition) { return WaitUntil(condition); }
    static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }
    // The prefix of a command that holds tarvex-cli at `point` of its save
    // (tests/hold_io.cpp): it makes hold/held there and waits for hold/go.
    std::string HeldAt(const std::string& point) const {
        fs::create_directories(dir_ + "/hold");
        fs::remove(dir_ + "/hold/held");
        fs::remove(dir_ + "/hold/go");
        // A sanitizer build's runtime would rather come first; it does not mind.
        return "TARVEX_HOLD_AT=" + point + " TARVEX_HOLD_DIR=" + ShellQuoted(dir_ + "/hold") + " LD_PRELOAD=" +
               ShellQuoted(TARVEX_HOLD_IO_PATH) + " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\"";
    }
    bool Held() const { return fs::exists(dir_ + "/hold/held"); }
    void LetGo() const { WriteFileBytes(dir_ + "/hold/go", {}); }
    // Hidden files a save left behind in folder.
    static std::vector<std::string> Leftovers(const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(".tarvex-", 0) == 0) found.push_back(e.path().string());
        return found;
    }
    std::string dir_;
};

// ---------------------------------------------------------------------------
// Unsafe

TEST_F(CliSafety, InASharedStickyFolderALinkOfAnotherUserIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a link owned by another user in a folder of root's";
    // /tmp in small: root's sticky world-writable folder, where user 65534
    // planted links to root's files, one of them to a file not there yet.
    const std::string shared = dir_ + "/shared", secret = dir_ + "/secret";
    fs::create_directory(shared);
    fs::create_directory(secret);
    ::chmod(shared.c_str(), 01777);
    ::chmod(secret.c_str(), 0700);
    WriteFileBytes(secret + "/passwd", Bytes{'r', 'o', 'o', 't'});
    fs::create_symlink(secret + "/passwd", shared + "/song.oxm");
    fs::create_symlink(secret + "/new", shared + "/other.oxm");
    ASSERT_EQ(::lchown((shared + "/song.oxm").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((shared + "/other.oxm").c_str(), 65534, 65534), 0);
    fs::create_directory(dir_ + "/in");
    WriteFileBytes(dir_ + "/in/song.xm", BuildXm(Song()));
    WriteFileBytes(dir_ + "/in/other.xm", BuildXm(Song(5)));
    const CliRun r = Cli({"compress", "-d", shared, dir_ + "/in/song.xm", dir_ + "/in/other.xm"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tarvex-cli: " + dir_ + "/in/song.xm: Cannot create file " + shared + "/song.oxm: " + shared +
                         "/song.oxm is a symbolic link of user 65534 in the shared folder " + shared +
                         " (sticky and world-writable)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Cannot create file " + shared + "/other.oxm: " + shared + "/other.oxm is a symbolic link"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFileBytes(secret + "/passwd"), (Bytes{'r', 'o', 'o', 't'}));
    EXPECT_FALSE(fs::exists(secret + "/new"));
    // A link of the user who runs it (or of the folder's owner) is followed
    // as ever: the file it names is replaced, the link stays.
    ::lchown((shared + "/song.oxm").c_str(), 0, 0);
    const CliRun own = Cli({"compress", "-d", shared, dir_ + "/in/song.xm"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(fs::is_symlink(shared + "/song.oxm"));
    EXPECT_EQ(LoadBytes(ReadFileBytes(secret + "/passwd"))->Samples.size(), 3u);
}

TEST_F(CliSafety, InASharedStickyFolderAFolderLinkOfAnotherUserIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder link owned by another user in a folder of root's";
    // User 65534 planted shared/out, a link to a folder of root's; root then
    // names it as the output folder, or as a folder on an output's path.
    const std::string shared = dir_ + "/shared", secret = dir_ + "/secret";
    fs::create_directory(shared);
    fs::create_directory(secret);
    ::chmod(shared.c_str(), 01777);
    ::chmod(secret.c_str(), 0700);
    fs::create_directory_symlink(secret, shared + "/out");
    ASSERT_EQ(::lchown((shared + "/out").c_str(), 65534, 65534), 0);
    // A link of root's own that leads through the planted one.
    fs::create_directory_symlink(shared + "/out", dir_ + "/mine");
    const std::string song = Write("song.xm", BuildXm(Song()));
    const std::string says = shared + "/out is a symbolic link of user 65534 in the shared folder " + shared +
                             " (sticky and world-writable); such a link is followed only when it is yours or the folder owner's";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"compress", "-d", shared + "/out", song},
             {"compress", "-d", shared + "/./out/", song},
             {"compress", song, "-o", shared + "/out/m2.oxm"},
             {"compress", song, "-o", shared + "/out/../secret/m3.oxm"},
             {"compress", song, "-o", dir_ + "/mine/m4.oxm"},
             {"decompress", song, "-o", shared + "/out/m5.xm"},
         }) {
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 1) << args[1] << " " << args.back();
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(secret)) << args.back();
    }
    // The same link of root's (the follower's) is followed as ever.
    ASSERT_EQ(::lchown((shared + "/out").c_str(), 0, 0), 0);
    const CliRun own = Cli({"compress", "-d", shared + "/out", song});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(fs::exists(secret + "/song.oxm"));
}

TEST_F(CliSafety, ANewOutputTakesNoPermissionItsInputLacks) {
    const Bytes module = BuildXm(Song());
    struct Case {
        mode_t input, umask, output;
    };
    int n = 0;
    for (const Case& c : {Case{0600, 022, 0600}, Case{0640, 022, 0640}, Case{0640, 077, 0600}, Case{0644, 022, 0644},
                          Case{0755, 022, 0644}, Case{0604, 002, 0604}}) {
        const std::string tag = std::to_string(n++);
        const std::string in = Write("in" + tag + ".xm", module);
        ASSERT_EQ(::chmod(in.c_str(), c.input), 0);
        fs::create_directory(dir_ + "/d" + tag);
        const std::string umask = "umask " + std::to_string(c.umask / 64) + std::to_string(c.umask / 8 % 8) +
                                  std::to_string(c.umask % 8) + ";";
        for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"compress", in, "-o", dir_ + "/c" + tag + ".oxm"}, dir_ + "/c" + tag + ".oxm"},
                 {{"compress", "-d", dir_ + "/d" + tag, in}, dir_ + "/d" + tag + "/in" + tag + ".oxm"},
                 {{"decompress", in, "-o", dir_ + "/x" + tag + ".xm"}, dir_ + "/x" + tag + ".xm"},
             }) {
            const CliRun r = Cli(args, umask);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st{};
            ASSERT_EQ(::stat(output.c_str(), &st), 0) << output;
            EXPECT_EQ(st.st_mode & 07777, c.output) << std::oct << args[0] << " of a " << c.input << " input, umask " << c.umask;
        }
    }
    // A file that is replaced keeps the mode its owner gave it, within the
    // input's: a 0664 file replaced from a private input becomes private.
    for (const auto& [input, replaced, output] : std::vector<std::tuple<mode_t, mode_t, mode_t>>{
             {0600, 0664, 0600}, {0644, 0640, 0640}, {0664, 0664, 0664}}) {
        const std::string in = Write("private.xm", module), kept = Write("kept.oxm", {1});
        ::chmod(in.c_str(), input);
        ::chmod(kept.c_str(), replaced);
        ASSERT_EQ(Cli({"compress", in, "-o", kept}).status, 0);
        struct stat st{};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, output) << std::oct << input << " over " << replaced;
    }
}

TEST_F(CliSafety, AReplacedFileKeepsItsOwnerAndGroupOrIsNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another user (65534), and a run as that user";
    const std::string song = Write("song.xm", BuildXm(Song()));
    const std::string m = dir_ + "/m.oxm";
    ASSERT_EQ(Cli({"compress", song, "-o", m}).status, 0);
    const auto owned = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::string("missing");
        if (st.st_uid == uid && st.st_gid == gid && (st.st_mode & 07777) == mode) return std::string();
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
    };
    // Root works on a user's 0640 file in place: it stays the user's. A file
    // whose content comes from elsewhere is root's, within the input's modes.
    struct Case {
        std::vector<std::string> args;
        uid_t owner;
    };
    for (const Case& c : {Case{{"compress", "--in-place", "--reencode", "-q", "0", m}, 65534},
                          Case{{"decompress", "--in-place", m, "-o", m}, 65534},
                          Case{{"compress", song, "-o", m}, 0}}) {
        const auto& args = c.args;
        ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(m.c_str(), 0640), 0);
        const Bytes before = ReadFileBytes(m);
        const CliRun r = Cli(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(owned(m, c.owner, c.owner, 0640), "") << args[0] << " " << args[1];
        if (args[1] != song) {
            EXPECT_NE(ReadFileBytes(m), before) << args[0];
        }
    }
    // A user who cannot give the file back to its owner leaves it alone, and
    // learns it before anything is done.
    ::chmod(dir_.c_str(), 0755);
    fs::create_directory(dir_ + "/open");
    ::chmod((dir_ + "/open").c_str(), 0777);
    const std::string roots = dir_ + "/open/root.oxm";
    fs::copy_file(m, roots);
    ::chmod(roots.c_str(), 0644);
    ::chmod(m.c_str(), 0644);
    const Bytes before = ReadFileBytes(roots);
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    Fake("");
    ::chmod((dir_ + "/bin").c_str(), 0777);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decompress", "--in-place", roots, "-o", roots}, {"compress", "--in-place", "--reencode", "-q", "0", roots}}) {
        // A work folder the user can write: its cache under a home of its own.
        const CliRun r = Cli(args, "HOME=" + ShellQuoted(dir_ + "/open"), "", asUser);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot create file " + roots + ": it belongs to user 0 and group 0, and the file replacing it "
                             "cannot be given to them (Operation not permitted)"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(Lines("runs").empty()) << "refused only after encoding";
    }
    EXPECT_EQ(ReadFileBytes(roots), before);
    EXPECT_EQ(owned(roots, 0, 0, 0644), "");
    EXPECT_TRUE(Leftovers(dir_ + "/open").empty());
    // Content from another file, in a folder open to all (not sticky): the
    // user replaces the name, as the folder lets anyone, with a file of its own.
    const CliRun other = Cli({"decompress", m, "-o", roots}, "", "", asUser);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(owned(roots, 65534, 65534, 0644), "");
}

// /tmp in small: another user planted a file where root's output goes, to
// read what root writes into it. It is never written through.
TEST_F(CliSafety, InAStickyFolderAFilePlantedByAnotherUserIsNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file of another user, made by a child switched to an unused uid";
    const uid_t other = UnusedUid();
    Fake("");
    const std::string shared = dir_ + "/shared", secret = dir_ + "/secret";
    fs::create_directory(shared);
    fs::create_directory(secret);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    ::chmod(secret.c_str(), 0700);
    const std::string input = secret + "/private.xm";
    WriteFileBytes(input, BuildXm(Song()));
    ::chmod(input.c_str(), 0600);
    for (const char* name : {"private.oxm", "plain.xm"})
        ASSERT_TRUE(RunAsUser(other, other, [&] {
            ::umask(0);
            const int fd = ::open((shared + "/" + std::string(name)).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0666);
            return fd >= 0 && ::write(fd, "bait", 4) == 4 && ::close(fd) == 0;
        }));
    for (const auto& [args, planted] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"compress", "-d", shared, input}, shared + "/private.oxm"},
             {{"compress", input, "-o", shared + "/private.oxm"}, shared + "/private.oxm"},
             {{"decompress", input, "-o", shared + "/plain.xm"}, shared + "/plain.xm"}}) {
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot create file " + planted + ": it belongs to user " + std::to_string(other) +
                             " in the sticky folder " + shared),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(Lines("runs").empty()) << "refused only after encoding";
        EXPECT_EQ(ReadFileBytes(planted), (Bytes{'b', 'a', 'i', 't'}));
        struct stat st{};
        ASSERT_EQ(::stat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other);
        EXPECT_TRUE(Leftovers(shared).empty());
    }
}

// A save made over the input while it is compressed in place is kept: the
// encoder (a hook between the read and the rename) saves over it first.
TEST_F(CliSafety, ASaveMadeDuringAnInPlaceCompressIsNeverLost) {
    const std::string m = dir_ + "/m.oxm", saved = dir_ + "/saved.oxm";
    ASSERT_EQ(Cli({"compress", Write("song.xm", BuildXm(Song())), "-o", m}).status, 0);
    ASSERT_EQ(Cli({"compress", Write("other.xm", BuildXm(Song(7))), "-o", saved}).status, 0);
    const Bytes newSave = ReadFileBytes(saved);
    const std::string original = dir_ + "/original.oxm";
    fs::copy_file(m, original);
    for (const std::string& save : {"cat " + ShellQuoted(saved) + " > " + ShellQuoted(m) + "\n",
                                    "cp " + ShellQuoted(saved) + " " + ShellQuoted(m + ".new") + " && mv " +
                                        ShellQuoted(m + ".new") + " " + ShellQuoted(m) + "\n"}) {
        SCOPED_TRACE(save);
        fs::copy_file(original, m, fs::copy_options::overwrite_existing);
        Fake(save);
        const CliRun r = Cli({"compress", "-q", "5", "--reencode", "--in-place", m});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot create file " + m + ": it changed while it was being compressed"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFileBytes(m), newSave);
        EXPECT_TRUE(Leftovers(dir_).empty());
    }
}

TEST_F(CliSafety, DecompressNeverReplacesItsOwnInputUnlessInPlaceIsGiven) {
    const std::string song = Write("song.xm", BuildXm(Song()));
    const std::string m = dir_ + "/m.oxm";
    ASSERT_EQ(Cli({"compress", song, "-o", m}).status, 0);
    fs::create_symlink(m, dir_ + "/link.oxm");
    const Bytes before = ReadFileBytes(m);
    for (const std::string& output : {m, dir_ + "/link.oxm", dir_ + "/./m.oxm"}) {
        const CliRun r = Cli({"decompress", m, "-o", output});
        EXPECT_EQ(r.status, 1) << output;
        EXPECT_EQ(r.err, "tarvex-cli: " + m + ": Cannot create file " + output + ": it is the input " + m +
                             " itself; give another -o OUT, or --in-place to replace it\n");
        EXPECT_EQ(ReadFileBytes(m), before) << output;
    }
    const CliRun inPlace = Cli({"decompress", "--in-place", m, "-o", m});
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    const auto back = LoadBytes(ReadFileBytes(m));
    ASSERT_EQ(back->Samples.size(), 3u);
    for (const auto& s : back->Samples) EXPECT_EQ(s->LoadedForm, tModSample::tForm::Delta);
}

TEST_F(CliSafety, AModuleInWhichNothingShrinksIsLeftAsItIsAndCountsAsDone) {
    Fake("");
    XmPlan flat;
    flat.instruments = {InstrumentPlan{{SamplePlan{"short", false, DeltaBlock8({1, 2, 3})}}}};
    const std::string tiny = Write("tiny.xm", BuildXm(flat)), other = Write("other.xm", BuildXm(flat));
    const std::string song = Write("song.xm", BuildXm(Song()));
    // An OXM of an earlier run of other.xm, when it still had a sample that shrank.
    const std::string stale = Write("other.oxm", BuildXm(Song(7)));
    struct stat before{};
    ::stat(tiny.c_str(), &before);
    const CliRun r = Cli({"compress", tiny, song, other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(tiny + ": unchanged: no sample shrinks\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(other + ": unchanged: no sample shrinks; " + stale + " is left from an earlier run\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(song + " -> " + dir_ + "/song.oxm\n"), std::string::npos) << r.out;
    // Nothing written: the same file, not a copy of it; the stale OXM stays.
    struct stat after{};
    ::stat(tiny.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFileBytes(tiny), BuildXm(flat));
    EXPECT_EQ(ReadFileBytes(stale), BuildXm(Song(7)));
    EXPECT_TRUE(Leftovers(dir_).empty());
    // JSON says the same.
    const CliRun j = Cli({"compress", "--json", other});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"output\":\"" + other + "\","), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"unchanged\":true,\"earlier_output\":\"" + stale + "\""), std::string::npos) << j.out;
    // Elsewhere (-d) the plain XM is written.
    fs::create_directory(dir_ + "/out");
    ASSERT_EQ(Cli({"compress", "-d", dir_ + "/out", tiny}).status, 0);
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/tiny.xm"), BuildXm(flat));
}

TEST_F(CliSafety, AnOutputIsNeverTheInputItselfUnlessInPlaceIsGiven) {
    Fake("");
    const std::string song = Write("song.xm", BuildXm(Song()));
    ASSERT_EQ(Cli({"compress", "-q", "4", song, "-o", dir_ + "/m.oxm"}).status, 0);
    const std::string m = dir_ + "/m.oxm";
    const Bytes before = ReadFileBytes(m);
    fs::create_symlink(m, dir_ + "/link.oxm");
    const size_t runsBefore = Lines("runs").size();
    const std::string refusal = "tarvex-cli: " + m + ": Cannot create file " + m + ": it is the input " + m +
                                " itself; give -o OUT or -d OUTDIR, or --in-place to replace it\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"compress", "-q", "0", m}, refusal},
             {{"compress", "--reencode", "-d", dir_, m}, refusal},
             {{"compress", "--reencode", "-d", dir_ + "/.", m}, "tarvex-cli: " + m + ": Cannot create file " + dir_ +
                                                                     "/./m.oxm: it is the input " + m +
                                                                     " itself; give -o OUT or -d OUTDIR, or --in-place to replace it\n"},
             {{"compress", m, "-o", dir_ + "/link.oxm"}, "tarvex-cli: " + m + ": Cannot create file " + dir_ +
                                                            "/link.oxm: it is the input " + m +
                                                            " itself; give -o OUT or -d OUTDIR, or --in-place to replace it\n"},
         }) {
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(ReadFileBytes(m), before) << c.args[1];
    }
    EXPECT_EQ(Lines("runs").size(), runsBefore) << "refused before anything was encoded";
    // An empty -d (an unset variable) is no folder.
    const CliRun empty = Cli({"compress", "-d", "", song});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("-d: names no folder"), std::string::npos) << empty.err;
    EXPECT_FALSE(fs::exists(dir_ + "/song.oxm"));
    // An output of another input of the run is refused as well.
    const CliRun other = Cli({"compress", "--in-place", "-d", dir_, song, dir_ + "/song.oxm"});
    EXPECT_EQ(other.status, 2) << other.err;  // two inputs of one name
    // A module whose Ogg samples no longer shrink would be written as
    // NAME.xm, its input, with those samples as deltas: that is a change.
    const Bytes pcm = TonePcm(500, false, 4);
    fs::create_directory(dir_ + "/work");
    XmPlan once;
    once.instruments = {InstrumentPlan{{SamplePlan{"short ogg", false, OggBlock(500, OggencBitstream(pcm, false, 1, dir_ + "/work"))}}}};
    const std::string was = Write("was.xm", BuildXm(once));
    const CliRun same = Cli({"compress", was});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("Cannot create file " + dir_ + "/was.xm: it is the input"), std::string::npos) << same.err;
    EXPECT_EQ(ReadFileBytes(was), BuildXm(once));
    // --in-place replaces it, and every file's line names its input and output.
    const CliRun inPlace = Cli({"compress", "--in-place", "--reencode", "-q", "0", m});
    EXPECT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_EQ(inPlace.out.rfind(m + " -> " + m + "\n", 0), 0u) << inPlace.out;
    EXPECT_NE(ReadFileBytes(m), before);
    const CliRun one = Cli({"compress", song, "-o", dir_ + "/one.oxm"});
    EXPECT_EQ(one.out.rfind(song + " -> " + dir_ + "/one.oxm\n", 0), 0u) << one.out;
}

TEST_F(CliSafety, OutputsOfOneNameAreFoundHoweverTheirFoldersAreSpelled) {
    const std::string song = Write("song.xm", BuildXm(Song()));
    Write("song.oxm", BuildXm(Song(3)));
    fs::create_directory(dir_ + "/a");
    WriteFileBytes(dir_ + "/a/x.xm", BuildXm(Song()));
    WriteFileBytes(dir_ + "/a/x.oxm", BuildXm(Song(3)));
    fs::create_directory_symlink(dir_ + "/a", dir_ + "/alias");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"compress", "song.xm", dir_ + "/song.oxm"},  // "." and the same folder spelled out
             {"compress", "a/x.xm", "alias/x.oxm"},         // a folder and a link to it
         }) {
        const CliRun r = Cli(args, "cd " + ShellQuoted(dir_) + " &&");
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("would both be written as"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(dir_ + "/song.oxm"), BuildXm(Song(3)));
}

// ---------------------------------------------------------------------------
// Wrong

TEST_F(CliSafety, ExitStatusThreeWhenTheEncoderFailedOneWhenAFileDidAndOneThirtyWhenInterrupted) {
    // 8363 Hz: the encoder crashes; 16726 Hz: it hangs.
    Fake("case \"$4\" in -R8363) kill -SEGV $$;; -R16726) exec sleep 3600;; esac\n");
    XmPlan crashes;
    crashes.instruments = {InstrumentPlan{{ToneSample("", 5000, false, 1), ToneSample("named", 4000, false, 2)}}};
    const std::string a = Write("a.xm", BuildXm(crashes)), b = Write("b.xm", BuildXm(crashes));
    fs::create_directory(dir_ + "/out");
    // Every sample's encoder crashes: the files are written (all deltas), and
    // the run says so in its status.
    CliRun r = Cli({"compress", "-d", dir_ + "/out", a, b});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("tarvex-cli: " + a + ": sample 0: encoder failed: killed by signal 11\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarvex-cli: " + a + ": sample 1 (named): encoder failed: killed by signal 11\n"), std::string::npos);
    EXPECT_NE(r.err.find("tarvex-cli: the encoder failed on 4 samples in 2 files; they stay as deltas\n"), std::string::npos);
    EXPECT_NE(r.out.find("Samples the encoder failed on: 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/a.xm"), BuildXm(crashes));
    // A file that fails wins over the encoder's failures.
    const std::string bad = Write("bad.xm", Bytes(300, 'z'));
    r = Cli({"compress", "-d", dir_ + "/out", a, bad});
    EXPECT_EQ(r.status, 1) << r.err;
    // An interrupt wins over both.
    const std::string hangs = Write("hangs.xm", BuildXm(Song()));
    fs::remove(dir_ + "/bin/runs");
    const pid_t pid = Start(Command({"compress", "-j", "1", "-d", dir_ + "/out", a, bad, hangs}) + " >/dev/null 2>" +
                            ShellQuoted(dir_ + "/err"));
    // a: two runs; hangs: its 8-bit tone (crashes), then its 16-bit one (hangs).
    ASSERT_TRUE(Eventually([&] { return Lines("runs").size() >= 2 + 2; })) << "the hanging encoder did not start";
    // The interrupt comes once a and bad are finished (bad's failure is the
    // last thing said of them), not while a is still being written.
    ASSERT_TRUE(Eventually([&] { return Text(ReadFileBytes(dir_ + "/err")).find(bad + ": ") != std::string::npos; }))
        << Text(ReadFileBytes(dir_ + "/err"));
    ::kill(pid, SIGINT);
    EXPECT_EQ(Wait(pid), 130);
    EXPECT_NE(Text(ReadFileBytes(dir_ + "/err")).find("tarvex-cli: interrupted; 2 of 3 files finished\n"), std::string::npos)
        << Text(ReadFileBytes(dir_ + "/err"));
}

TEST_F(CliSafety, AReportThatCannotBeWrittenIsAFailure) {
    const std::string song = Write("song.xm", BuildXm(Song()));
    CliRun r = Cli({"info", song}, "", ">/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: write error on standard output: No space left on device\n");
    r = Cli({"info", "--json", song}, "", ">/dev/full");
    EXPECT_EQ(r.status, 1);
    r = Cli({"compress", "--json", song, "-o", dir_ + "/song.oxm"}, "", ">/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarvex-cli: write error on standard output: No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/song.oxm"));  // written before its report
    // A reader that went away (| head): reported, and the batch stops as for
    // an interrupt; what is written stays.
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) inputs.push_back(Write("p" + std::to_string(i) + ".xm", BuildXm(Song(unsigned(10 + i)))));
    fs::create_directory(dir_ + "/out");
    std::vector<std::string> args = {"compress", "-j", "1", "-d", dir_ + "/out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const CliRun piped = [&] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // nobody reads
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            const std::string line = Command(args);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        CliRun run;
        run.status = Wait(pid);
        run.err = Text(ReadFileBytes(dir_ + "/err"));
        return run;
    }();
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_EQ(piped.err, "tarvex-cli: write error on standard output: Broken pipe; 1 of 4 files finished\n");
    EXPECT_TRUE(fs::exists(dir_ + "/out/p0.oxm"));
    EXPECT_FALSE(fs::exists(dir_ + "/out/p3.oxm"));
    EXPECT_TRUE(Leftovers(dir_ + "/out").empty());
}

TEST_F(CliSafety, AnInterruptDuringASaveLeavesNoTemporaryFile) {
    // 48 MiB of deltas, held part way through its save.
    XmPlan big;
    big.instruments = {InstrumentPlan{{SamplePlan{"big", true, Bytes(48 << 20, 0x01)}}}};
    const std::string in = Write("big.xm", BuildXm(big));
    fs::create_directory(dir_ + "/out");
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // Held once the new file holds the whole module, before it is made
        // durable and put in place: unnamed in the folder (O_TMPFILE), or
        // under a hidden name where there is none.
        const pid_t pid = Start(Command({"decompress", in, "-o", dir_ + "/out/big.xm"}, HeldAt("fsync")) + " 2>" +
                                ShellQuoted(dir_ + "/err"));
        ASSERT_TRUE(Eventually([&] { return Held() || !Alive(pid); }));
        ASSERT_TRUE(Held()) << Text(ReadFileBytes(dir_ + "/err"));
        const auto saving = [&] {
            std::error_code ec;
            for (const auto& f : Leftovers(dir_ + "/out"))
                if (fs::file_size(f, ec) > 0) return true;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                const std::string target = fs::read_symlink(fd.path(), ec).string();
                if (target.rfind(dir_ + "/out/", 0) == 0 && fs::file_size(fd.path(), ec) > 0 && !ec) return true;
            }
            return false;
        };
        ASSERT_TRUE(saving()) << "no new file being saved";
        ::kill(pid, signal);
        LetGo();
        EXPECT_EQ(Wait(pid), 130) << signal;
        EXPECT_EQ(Text(ReadFileBytes(dir_ + "/err")), "tarvex-cli: interrupted\n");
        EXPECT_TRUE(Leftovers(dir_ + "/out").empty()) << signal;
        EXPECT_FALSE(fs::exists(dir_ + "/out/big.xm"));
    }
}

TEST_F(CliSafety, AnInterruptAfterEveryFileIsWrittenChangesNothing) {
    const std::string song = Write("song.xm", BuildXm(Song()));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"compress", song, "-o", dir_ + "/out.oxm"}, {"decompress", song, "-o", dir_ + "/out.oxm"}}) {
        fs::remove(dir_ + "/out.oxm");
        // Held just after its output is in place, then interrupted.
        const pid_t pid = Start(Command(args, HeldAt("renameat")) + " >/dev/null 2>" + ShellQuoted(dir_ + "/err"));
        ASSERT_TRUE(Eventually([&] { return Held() || !Alive(pid); }));
        ASSERT_TRUE(Held()) << args[0] << ": " << Text(ReadFileBytes(dir_ + "/err"));
        ASSERT_TRUE(fs::exists(dir_ + "/out.oxm"));
        ::kill(pid, SIGINT);
        LetGo();
        EXPECT_EQ(Wait(pid), 0) << args[0] << ": " << Text(ReadFileBytes(dir_ + "/err"));
        EXPECT_EQ(LoadBytes(ReadFileBytes(dir_ + "/out.oxm"))->Samples.size(), 3u);
    }
}

TEST_F(CliSafety, AHangUpOrAKillEndsTheEncodersToo) {
    Fake("exec sleep 3600\n");
    const std::string song = Write("song.xm", BuildXm(Song()));
    // A hang-up is an interrupt: the encoders are stopped, nothing is written.
    pid_t pid = Start(Command({"compress", "-j", "2", song, "-o", dir_ + "/out.oxm"}) + " 2>/dev/null");
    ASSERT_TRUE(Eventually([&] { return Lines("pids").size() >= 2; }));
    ::kill(pid, SIGHUP);
    EXPECT_EQ(Wait(pid), 130);
    for (const std::string& p : Lines("pids")) EXPECT_TRUE(Eventually([&] { return !Alive(std::stoi(p)); })) << p;
    EXPECT_FALSE(fs::exists(dir_ + "/out.oxm"));
    // A kill cannot be caught; the encoders end with their parent all the same.
    fs::remove(dir_ + "/bin/pids");
    pid = Start(Command({"compress", "-j", "2", song, "-o", dir_ + "/out.oxm"}) + " 2>/dev/null");
    ASSERT_TRUE(Eventually([&] { return Lines("pids").size() >= 2; }));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Wait(pid), 128 + SIGKILL);
    for (const std::string& p : Lines("pids")) EXPECT_TRUE(Eventually([&] { return !Alive(std::stoi(p)); })) << p << " orphaned";
    // What a killed run cannot clear away, its work files beside the program
    // (both encoders had theirs), the next run clears: no process holds them
    // any more. (A run of another test may clear them first.)
    const std::string work = fs::path(TARVEX_CLI_PATH).parent_path().string() + "/Temps/Encode-" + std::to_string(pid);
    Fake("");
    const CliRun next = Cli({"compress", "-j", "1", song, "-o", dir_ + "/next.oxm"});
    EXPECT_EQ(next.status, 0) << next.err;
    for (const char* end : {"-1.tmp", "-1.ogg", "-2.tmp", "-2.ogg"}) EXPECT_FALSE(fs::exists(work + end)) << end;
}

// A module whose file ends inside its last sample (a transfer that stopped)
// is read as players read it; every command says what is missing, and the
// output is whole again.
TEST_F(CliSafety, AModuleCutInsideItsLastSampleIsReadAsPlayersReadIt) {
    const Bytes whole = BuildXm(Song());
    // The last sample, "tiny", is 4 bytes: cut 2 of them.
    const std::string cut = Write("cut.xm", Bytes(whole.begin(), whole.end() - 2));
    const std::string note = "tarvex-cli: " + cut + ": read in part: the file ends 2 bytes short of the end of sample 2 of "
                             "instrument 1: they are read as silence\n";
    for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"info", cut}, ""},
             {{"compress", cut, "-o", dir_ + "/out.oxm"}, dir_ + "/out.oxm"},
             {{"decompress", cut, "-o", dir_ + "/out.xm"}, dir_ + "/out.xm"}}) {
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(note), std::string::npos) << args[0] << ": " << r.err;
        if (output.empty()) continue;
        const auto back = LoadBytes(ReadFileBytes(output));
        EXPECT_EQ(back->Layout.SampleBytesMissing, 0);
        EXPECT_EQ(back->Samples[2]->DataLength, 4);
    }
    EXPECT_EQ(ReadFileBytes(dir_ + "/out.xm").size(), whole.size());
}

// The work files hold the samples' values: only the user reads them, and
// every encoder's pair (the grade search runs one per worker) goes at the
// end of a run, also of an interrupted one.
TEST_F(CliSafety, WorkFilesArePrivateAndNoneIsLeftBehind) {
    // Two samples the song plays, so that the grade search has work for two encoders.
    XmPlan plan;
    plan.playable = true;
    plan.instruments = {InstrumentPlan{{ToneSample("low", 20000, true, 2, 12)}}, InstrumentPlan{{ToneSample("high", 20000, true, 3)}}};
    plan.patterns = {{NotePattern({1, 2}, 64, 4, 32, 37)}};
    const std::string song = Write("song.xm", BuildXm(plan));
    const std::string bin = dir_ + "/bin";
    const std::string work = fs::path(TARVEX_CLI_PATH).parent_path().string() + "/Temps/";
    // The run's process id, then the encoder's input and output modes once
    // the real encoder has written. `extra` runs first.
    const auto fakeThatLogs = [&](const std::string& extra) {
        Fake(extra + "echo $PPID >> " + ShellQuoted(bin + "/runner") + "\n/usr/bin/oggenc \"$@\"; status=$?\n" +
             "for a; do case \"$a\" in -o*) stat -c %a \"${a#-o}\" >> " + ShellQuoted(bin + "/modes") +
             ";; esac; last=$a; done\nstat -c %a \"$last\" >> " + ShellQuoted(bin + "/modes") + "\nexit $status\n");
    };
    const auto leftBy = [&](const std::string& runner) {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(work))
            if (e.path().filename().string().rfind("Encode-" + runner + "-", 0) == 0) left.push_back(e.path().string());
        return left;
    };
    // Finished, and stopped by SIGTERM once a few samples are encoded.
    for (const std::string& extra : {std::string(), "[ $(wc -l < " + ShellQuoted(bin + "/runs") + ") -ge 4 ] && kill -TERM $PPID\n"}) {
        SCOPED_TRACE(extra.empty() ? "finished" : "interrupted");
        for (const char* log : {"/runs", "/runner", "/modes"}) fs::remove(bin + log);
        fakeThatLogs(extra);
        const CliRun r = Cli({"compress", "-j", "2", "--target-odg", "0", song, "-o", dir_ + "/out.oxm"});
        EXPECT_EQ(r.status, extra.empty() ? 0 : 130) << r.err;
        ASSERT_FALSE(Lines("modes").empty());
        for (const std::string& mode : Lines("modes")) EXPECT_EQ(mode, "600");
        const std::vector<std::string> runners = Lines("runner");
        ASSERT_FALSE(runners.empty());
        EXPECT_EQ(leftBy(runners[0]), std::vector<std::string>{});
    }
}

TEST_F(CliSafety, ReadersShareAFileAndNoRunWaitsForAnothersWorkFiles) {
    const std::string song = Write("song.xm", BuildXm(Song()));
    // Another program reads it under a shared lock.
    const int held = ::open(song.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    CliRun r = Cli({"info", song});
    EXPECT_EQ(r.status, 0) << r.err;
    // ... and one that writes it (an exclusive lock) keeps readers out, saying why.
    ::flock(held, LOCK_UN);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    r = Cli({"info", song});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvex-cli: " + song + ": Cannot open file " + song +
                         ": another program is writing it (it holds an exclusive lock)\n");
    ::close(held);
    // Work files of the same names as another process's, held by it: a run
    // has its own and never waits.
    const std::string work = fs::path(TARVEX_CLI_PATH).parent_path().string() + "/Temps";
    fs::create_directories(work);
    std::vector<int> locks;
    for (const char* name : {"/Encode.tmp", "/Encode-2.tmp", "/Encode-3.tmp"}) {
        const int fd = ::open((work + name).c_str(), O_RDWR | O_CREAT, 0666);
        ::flock(fd, LOCK_EX);
        locks.push_back(fd);
    }
    const pid_t run = Start(Command({"compress", "-j", "2", song, "-o", dir_ + "/out.oxm"}) + " >/dev/null 2>&1");
    const bool ended = Eventually([&] {
        int status = 0;
        return ::waitpid(run, &status, WNOHANG) == run;
    });
    if (!ended) {
        ::kill(run, SIGKILL);
        Wait(run);
    }
    EXPECT_TRUE(ended) << "waited for another process's work files";
    EXPECT_TRUE(fs::exists(dir_ + "/out.oxm"));
    for (int fd : locks) ::close(fd);
    // Two runs reading one input at once both succeed.
    const std::string both = "(" + Command({"compress", song, "-o", dir_ + "/a.oxm"}) + ") >/dev/null & (" +
                             Command({"compress", song, "-o", dir_ + "/b.oxm"}) + ") >/dev/null; s=$?; wait $!; exit $(($s + $?))";
    EXPECT_EQ(Wait(Start(both)), 0);
    EXPECT_EQ(ReadFileBytes(dir_ + "/a.oxm"), ReadFileBytes(dir_ + "/b.oxm"));
}

TEST_F(CliSafety, TheEncoderGetsAFullStopAndTheCLocaleWhateverTheUsersLocale) {
    Fake("echo \"$LC_ALL\" >> " + ShellQuoted(dir_ + "/bin/locale") + "\n");
    const std::string song = Write("song.xm", BuildXm(Song()));
    // A German locale of our own (the system may have none built).
    std::string prefix = "LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8";
    fs::create_directory(dir_ + "/locales");
    const bool german = fs::exists("/usr/share/i18n/locales/de_DE") &&
                        std::system(("localedef -i de_DE -f UTF-8 " + ShellQuoted(dir_ + "/locales/de_DE.UTF-8") +
                                     " >/dev/null 2>&1").c_str()) == 0;
    if (german) prefix = "LOCPATH=" + ShellQuoted(dir_ + "/locales") + " " + prefix;
    // The user types the separator of the locale (or a full stop).
    const CliRun r = Cli({"compress", "-q", german ? "0,5" : "0.5", song, "-o", dir_ + "/out.oxm"}, prefix);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& run : Lines("runs")) EXPECT_EQ(run.substr(0, 5), "-q0.5") << run;
    for (const std::string& locale : Lines("locale")) EXPECT_EQ(locale, "C");
    EXPECT_EQ(Lines("locale").size(), 2u);
    if (!german) GTEST_SKIP() << "no de_DE locale source to build one with: only LC_ALL=C was checked";
}

TEST_F(CliSafety, ABitstreamLargerThanItsDeltasIsNotKept) {
    // A 500-byte sample stored as a whole Ogg bitstream (some OXM files hold
    // such): the stream alone is several times the deltas.
    const std::string work = dir_ + "/work";
    fs::create_directory(work);
    const Bytes pcm = TonePcm(500, false, 4);
    XmPlan plan;
    plan.instruments = {InstrumentPlan{{SamplePlan{"short ogg", false, OggBlock(500, OggencBitstream(pcm, false, 1, work))},
                                        ToneSample("tone", 20000, false, 5)}}};
    const std::string in = Write("in.oxm", BuildXm(plan));
    const CliRun r = Cli({"compress", in, "-o", dir_ + "/out.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = LoadBytes(ReadFileBytes(dir_ + "/out.oxm"));
    EXPECT_EQ(m->Samples[0]->LoadedForm, tModSample::tForm::Delta);
    EXPECT_EQ(m->Samples[0]->StoredLength, 500);
    EXPECT_EQ(m->Samples[1]->LoadedForm, tModSample::tForm::Ogg);
    const size_t row = r.out.find("short ogg");
    ASSERT_NE(row, std::string::npos) << r.out;
    const std::string line = r.out.substr(row, r.out.find('\n', row) - row);
    EXPECT_NE(line.find("as loaded  as loaded"), std::string::npos) << line;
    EXPECT_NE(line.find("delta  no smaller than its deltas"), std::string::npos) << line;
    EXPECT_EQ(r.out.find("Percent Savings: -"), std::string::npos) << r.out;
}

TEST_F(CliSafety, SamplesTooSmallForABitstreamRunNoEncoder) {
    Fake("");
    XmPlan plan;
    InstrumentPlan ins;
    for (int i = 0; i < 200; ++i) ins.samples.push_back({"b" + std::to_string(i), false, DeltaBlock8({i})});
    ins.samples.push_back({"edge", false, Bytes(2304, 3)});
    ins.samples.push_back(ToneSample("tone", 20000, false, 1));
    plan.instruments = {ins, InstrumentPlan{{ToneSample("just above", 2305, false, 2)}}};
    const std::string in = Write("many.xm", BuildXm(plan));
    const CliRun r = Cli({"compress", "--json", in, "-o", dir_ + "/out.oxm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines("runs").size(), 2u);  // "tone" and "just above"
    const size_t edge = r.out.find("\"name\":\"edge\",\"raw_length\":2304,\"ogg_length\":0,\"stored\":\"delta\",\"quality\":null,"
                                     "\"figures\":\"none\",\"odg\":null,\"snr_db\":null,\"nmr_db\":null,\"nmr_frames_over\":null,"
                                     "\"band_loss_db\":null,\"encodes\":0,");
    ASSERT_NE(edge, std::string::npos) << r.out.substr(0, 400);
    const size_t reason = r.out.find("\"reason\":", edge);
    EXPECT_EQ(r.out.compare(reason, 53, "\"reason\":\"does not shrink: too small for a bitstream\""), 0)
        << r.out.substr(edge, 400);
}

TEST_F(CliSafety, OutputNamesUpToTheLongestAFolderTakes) {
    const std::string stem(251, 'n');  // stem.oxm: 255 bytes, the most a name may have
    const std::string in = Write(stem + ".xm", BuildXm(Song()));
    const CliRun r = Cli({"compress", in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/" + stem + ".oxm"));
    EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(CliSafety, AnOutputThatCannotBeWrittenIsFoundBeforeAnythingIsEncoded) {
    Fake("");
    const std::string song = Write("song.xm", BuildXm(Song()));
    Write("plain", {1});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"compress", song, "-o", dir_ + "/missing/out.oxm"},
              "tarvex-cli: " + song + ": Cannot create file " + dir_ + "/missing/out.oxm: " + dir_ +
                  "/missing: No such file or directory\n"},
             {{"compress", song, "-o", dir_ + "/plain/out.oxm"},
              "tarvex-cli: " + song + ": Cannot create file " + dir_ + "/plain/out.oxm: " + dir_ + "/plain: Not a directory\n"},
             {{"compress", "-d", dir_ + "/missing", song},
              "tarvex-cli: Cannot create file " + dir_ + "/missing/song.oxm: " + dir_ + "/missing: No such file or directory\n"},
             // Each file's error names its own output there.
             {{"compress", "-d", dir_ + "/missing", song, Write("other.xm", BuildXm(Song(3)))},
              "tarvex-cli: Cannot create file " + dir_ + "/missing/song.oxm: " + dir_ + "/missing: No such file or directory\n" +
                  "tarvex-cli: Cannot create file " + dir_ + "/missing/other.oxm: " + dir_ + "/missing: No such file or directory\n"},
             {{"compress", song, "-o", dir_}, "tarvex-cli: " + song + ": Cannot create file " + dir_ + ": not a regular file\n"},
         }) {
        const CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err);
    }
    // Standard output into a pipe is no file to save to, and says so.
    for (const char* command : {"decompress", "compress"}) {
        const std::string err = dir_ + "/.pipe-err", status = dir_ + "/.pipe-status";
        const pid_t pid = Start("( (" + Command({command, song, "-o", "/dev/stdout"}) + "); echo $? > " + ShellQuoted(status) +
                                " ) 2>" + ShellQuoted(err) + " | cat >/dev/null");
        Wait(pid);
        EXPECT_EQ(FileLines(status), std::vector<std::string>{"1"}) << command;
        const Bytes said = ReadFileBytes(err);
        const std::string text(said.begin(), said.end());
        EXPECT_NE(text.find("Cannot create file /dev/stdout: not a regular file (/proc/"), std::string::npos) << text;
        EXPECT_NE(text.find("/fd/1 is pipe:["), std::string::npos)
            << std::string(said.begin(), said.end());
    }
    EXPECT_TRUE(Lines("runs").empty()) << "nothing may be encoded for an output that cannot be written";
    if (::geteuid() != 0) {
        fs::create_directory(dir_ + "/readonly");
        ::chmod((dir_ + "/readonly").c_str(), 0555);
        const CliRun r = Cli({"compress", song, "-o", dir_ + "/readonly/out.oxm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("/readonly: Permission denied"), std::string::npos) << r.err;
        EXPECT_TRUE(Lines("runs").empty());
    }
}

TEST_F(CliSafety, InfoListsAGigabyteClaimWithoutHoldingIt) {
    // Samples of a bitstream of 4 million silent 16-bit values: 8 MB of audio
    // each from a few KiB. info decodes each (to check it and learn its
    // length) but keeps none: twelve of them take no more memory at the peak
    // than one does, where holding them would take 88 MB more. The two runs
    // are of the same build, so that a sanitizer's own memory counts in both.
    const std::string work = dir_ + "/work";
    fs::create_directory(work);
    Bytes silence;
    for (int i = 0; i < 4'000'000; ++i) silence.insert(silence.end(), {0x00, 0x80});
    const Bytes stream = OggencBitstream(silence, true, 1, work);
    const auto peakKiB = [&](int count) -> long {
        std::vector<SamplePlan> samples;
        for (int i = 0; i < count; ++i) samples.push_back({"quiet", true, OggBlock(8'000'000, stream)});
        XmPlan plan;
        plan.instruments = {InstrumentPlan{samples}};
        const std::string in = Write("quiet" + std::to_string(count) + ".oxm", BuildXm(plan));
        const pid_t pid = Start(Command({"info", "--json", in}) + " >" + ShellQuoted(dir_ + "/info") + " 2>&1");
        int status = 0;
        rusage usage{};
        EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Text(ReadFileBytes(dir_ + "/info"));
        EXPECT_NE(Text(ReadFileBytes(dir_ + "/info")).find("\"raw_length\":8000000"), std::string::npos);
        return usage.ru_maxrss;
    };
    const long one = peakKiB(1), twelve = peakKiB(12);
    EXPECT_LT(twelve - one, 8'000'000 / 1024) << "KiB more at the peak for eleven more samples (" << one << " KiB for one)";
}

}  // namespace
