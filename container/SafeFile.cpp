#include "container/SafeFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string Reason(int error) { return std::strerror(error); }

std::string FolderOfPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary files being written, where a signal handler can find them
// without locks or allocation: a slot is taken (1), filled, then published (2).
struct tTemporarySlot {
    std::atomic<int> State{0};
    char Path[PATH_MAX];
};
constexpr int kTemporarySlots = 64;
tTemporarySlot temporaries[kTemporarySlots];

int PublishTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int free = 0;
        if (temporaries[i].State.compare_exchange_strong(free, 1)) {
            std::memcpy(temporaries[i].Path, path.c_str(), path.size() + 1);
            temporaries[i].State = 2;
            return i;
        }
    }
    return -1;
}

void WithdrawTemporary(int slot) {
    if (slot >= 0) temporaries[slot].State = 0;
}

// A name to write a new file under in folder: short, hidden, and taken by
// no one else (mkostemp).
int MakeTemporary(const std::string& folder, std::string& name) {
    std::string pattern = (folder == "/" ? "" : folder) + "/.tarvex-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Close-on-exec: an encoder started meanwhile must not hold the file open.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) name = buffer.data();
    return fd;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks): in
// a folder that is sticky and world-writable, a link is followed only when
// the follower or the folder's owner owns it. Tarvex follows the links of a
// save target itself, so it applies the rule itself.
void CheckLinkMayBeFollowed(const std::string& requested, const std::string& link, const struct stat& linkStat) {
    const std::string folder = FolderOfPath(link);
    struct stat folderStat{};
    if (::stat(folder.c_str(), &folderStat) != 0) return;
    const bool shared = (folderStat.st_mode & S_ISVTX) && (folderStat.st_mode & S_IWOTH);
    if (!shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == folderStat.st_uid) return;
    throw tError(CannotCreateFileMessage(requested) + ": " + link + " is a symbolic link of user " +
                 std::to_string(linkStat.st_uid) + " in the shared folder " + folder +
                 " (sticky and world-writable); such a link is followed only when it is yours or the folder owner's");
}

}  // namespace

std::string ResolveSaveTarget(const std::string& path) {
    std::string target = path;
    // Links are followed to the file they name, so that saving onto a link
    // replaces its target and keeps the link; a chain that loops ends here.
    constexpr int kMaxLinks = 40;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0) return target;  // a new file
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) throw tError(CannotCreateFileMessage(path) + ": not a regular file");
            return target;
        }
        if (hops == kMaxLinks) throw tError(CannotCreateFileMessage(path) + ": too many levels of symbolic links");
        CheckLinkMayBeFollowed(path, target, st);
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size())
            throw tError(CannotCreateFileMessage(path) + ": " + Reason(n < 0 ? errno : ENAMETOOLONG));
        const std::string link(buffer.data(), static_cast<size_t>(n));
        const size_t slash = target.rfind('/');
        target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
}

void CheckFolderTakesFile(const std::string& folder, const std::string& path) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) throw tError(CannotCreateFileMessage(path) + ": " + folder + ": " + Reason(errno));
    if (!S_ISDIR(st.st_mode)) throw tError(CannotCreateFileMessage(path) + ": " + folder + ": " + Reason(ENOTDIR));
    std::string name;
    const tSignalsHeld held;
    const int fd = MakeTemporary(folder, name);
    if (fd < 0) throw tError(CannotCreateFileMessage(path) + ": " + folder + ": " + Reason(errno));
    ::close(fd);
    ::unlink(name.c_str());
}

void RemoveTemporaryFiles() {
    for (auto& slot : temporaries)
        if (slot.State.load() == 2) ::unlink(slot.Path);
}

tSignalsHeld::tSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

tSignalsHeld::~tSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void SaveFileAtomically(const std::string& requested, const std::function<void(tStream&)>& write,
                        const std::function<void()>& renamed) {
    const std::string path = ResolveSaveTarget(requested);
    std::string temporary;
    int fd, slot;
    {
        // Made and published at once: a signal handler that removes the
        // temporary files either sees this one or finds none made yet.
        const tSignalsHeld held;
        fd = MakeTemporary(FolderOfPath(path), temporary);
        if (fd < 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
        slot = PublishTemporary(temporary);
    }
    bool closed = false;
    try {
        // Keep the mode of a file being replaced, else the usual one for new files.
        struct stat st{};
        ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : CreationMode());
        tFileStream stream(fd, temporary);
        try {
            write(stream);
        } catch (const tError& e) {
            // A write the system refused: say where and why.
            if (stream.LastError() != 0 && std::strcmp(e.what(), kWriteErrorMessage) == 0)
                throw tError(std::string(kWriteErrorMessage) + ": " + requested + ": " + Reason(stream.LastError()));
            throw;
        }
        if (::fsync(fd) != 0) throw tError(std::string(kWriteErrorMessage) + ": " + requested + ": " + Reason(errno));
        closed = true;
        if (::close(fd) != 0) throw tError(std::string(kWriteErrorMessage) + ": " + requested + ": " + Reason(errno));
    } catch (...) {
        const tSignalsHeld held;
        if (!closed) ::close(fd);
        ::unlink(temporary.c_str());
        WithdrawTemporary(slot);
        throw;
    }
    const tSignalsHeld held;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        WithdrawTemporary(slot);
        throw tError(CannotCreateFileMessage(requested) + ": " + Reason(error));
    }
    WithdrawTemporary(slot);
    if (renamed) renamed();
}
