#include "core/base/SafeFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The permission bits a new file may take from the file its content comes
// from: all when there is none.
mode_t SourceBits(const std::string& source) {
    struct stat st{};
    if (source.empty() || ::stat(source.c_str(), &st) != 0) return 0777;
    return st.st_mode & 0777;
}

std::string Reason(int error) { return std::strerror(error); }

// A descriptor closed with this object.
class tFd {
public:
    explicit tFd(int fd = -1) : fd_(fd) {}
    ~tFd() { Reset(); }
    tFd(tFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    tFd& operator=(tFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    tFd(const tFd&) = delete;
    tFd& operator=(const tFd&) = delete;
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The temporary files being written, where a signal handler can find them
// without locks or allocation: a slot is taken (1), filled, then published
// (2). Each is a name in an open folder, removed with unlinkat.
struct tTemporarySlot {
    std::atomic<int> State{0};
    int Folder = -1;
    char Name[32];
};
constexpr int kTemporarySlots = 64;
tTemporarySlot temporaries[kTemporarySlots];

int PublishTemporary(int folder, const std::string& name) {
    if (name.size() >= sizeof temporaries[0].Name) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int free = 0;
        if (temporaries[i].State.compare_exchange_strong(free, 1)) {
            temporaries[i].Folder = folder;
            std::memcpy(temporaries[i].Name, name.c_str(), name.size() + 1);
            temporaries[i].State = 2;
            return i;
        }
    }
    return -1;
}

void WithdrawTemporary(int slot) {
    if (slot >= 0) temporaries[slot].State = 0;
}

// A name to write a new file under in the open folder: short, hidden, and
// taken by no one else (made with O_EXCL, never through a link).
int MakeTemporary(int folder, std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            // No entropy yet (early boot): the clock, the process and a count.
            const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            const uint64_t mixed = now ^ (uint64_t(::getpid()) << 20) ^ (uint64_t(counter++) * 0x9E3779B97F4A7C15ull);
            for (size_t k = 0; k < sizeof random; ++k) random[k] = static_cast<unsigned char>(mixed >> (8 * k));
        }
        name = ".tarvex-";
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        // Close-on-exec: an encoder started meanwhile must not hold the file open.
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Why a walk along a path stopped: a system error number, or a reason of its
// own (a link the rule of shared folders refuses, a loop of links, a target
// that is no regular file).
struct tWalkStop {
    int Error = 0;
    std::string Why;
};

// Where a walk ends: an open folder and, for a file, its name there.
struct tPlace {
    tFd Folder;
    std::string Shown;  // the folder's path as spelled, links replaced by what they name
    std::string Name;   // the file's name; empty for a walk to a folder
    bool Exists = false;
    struct stat Stat{};
};

std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks): in
// a folder that is sticky and world-writable, a link is followed only when
// the follower or the folder's owner owns it. Tarvex follows the links of a
// save's path itself, so it applies the rule itself, to every one.
void CheckLinkMayBeFollowed(int folder, const std::string& shownFolder, const std::string& link,
                            const struct stat& linkStat) {
    struct stat folderStat{};
    if (::fstat(folder, &folderStat) != 0) throw tWalkStop{errno, ""};
    const bool shared = (folderStat.st_mode & S_ISVTX) && (folderStat.st_mode & S_IWOTH);
    if (!shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == folderStat.st_uid) return;
    throw tWalkStop{0, link + " is a symbolic link of user " + std::to_string(linkStat.st_uid) + " in the shared folder " +
                           (shownFolder.empty() ? "." : shownFolder) +
                           " (sticky and world-writable); such a link is followed only when it is yours or the folder owner's"};
}

enum class tWalkEnd { File, Folder };

// Follows path one name at a time from an open folder, with O_NOFOLLOW: a
// link, wherever it stands, is read and followed here, by the rule above,
// and never by the system's lookup. tWalkEnd::File stops at the folder of
// the last name (which may not exist yet; a link there is followed too);
// tWalkEnd::Folder opens the last name as a folder. Raises tWalkStop.
tPlace Walk(const std::string& path, tWalkEnd end) {
    if (path.empty()) throw tWalkStop{ENOENT, ""};
    std::deque<std::string> pending = Components(path);
    const bool absolute = path[0] == '/';
    tPlace place;
    place.Folder = tFd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (place.Folder.Get() < 0) throw tWalkStop{errno, ""};
    place.Shown = absolute ? "/" : "";
    // A path that ends in a folder's name ("x/", "x/.", "x/..") names no file.
    const std::string lastName = pending.empty() ? std::string() : pending.back();
    if (end == tWalkEnd::File && (pending.empty() || path.back() == '/' || lastName == "." || lastName == ".."))
        throw tWalkStop{0, "not a regular file"};
    constexpr int kMaxLinks = 40;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (name == ".") continue;
        tFd next(::openat(place.Folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0) {
            if (last && end == tWalkEnd::File && errno == ENOENT) {
                place.Name = name;
                return place;
            }
            throw tWalkStop{errno, ""};
        }
        struct stat st{};
        if (::fstat(next.Get(), &st) != 0) throw tWalkStop{errno, ""};
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) throw tWalkStop{0, "too many levels of symbolic links"};
            CheckLinkMayBeFollowed(place.Folder.Get(), place.Shown, Joined(place.Shown, name), st);
            std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
            const ssize_t n = ::readlinkat(next.Get(), "", buffer.data(), buffer.size());
            if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) throw tWalkStop{n < 0 ? errno : ENAMETOOLONG, ""};
            const std::string target(buffer.data(), static_cast<size_t>(n));
            const std::deque<std::string> parts = Components(target);
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (target[0] == '/') {
                place.Folder = tFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (place.Folder.Get() < 0) throw tWalkStop{errno, ""};
                place.Shown = "/";
            }
            // A link that names a folder ("x/", "."), where a file is wanted.
            if (last && end == tWalkEnd::File && (parts.empty() || target.back() == '/' || parts.back() == "." || parts.back() == ".."))
                throw tWalkStop{0, "not a regular file"};
            continue;
        }
        if (last && end == tWalkEnd::File) {
            if (!S_ISREG(st.st_mode)) throw tWalkStop{0, "not a regular file"};
            place.Name = name;
            place.Exists = true;
            place.Stat = st;
            return place;
        }
        if (!S_ISDIR(st.st_mode)) throw tWalkStop{ENOTDIR, ""};
        place.Folder = std::move(next);
        place.Shown = Joined(place.Shown, name);
    }
    return place;
}

// The walk to a save's target; its failures as "Cannot create file %s: ...".
tPlace SaveTarget(const std::string& path) {
    try {
        return Walk(path, tWalkEnd::File);
    } catch (const tWalkStop& stop) {
        throw tError(CannotCreateFileMessage(path) + ": " + (stop.Why.empty() ? Reason(stop.Error) : stop.Why));
    }
}

// Gives the new file the owner and group of the file it replaces, so that
// root replacing a user's file hands it back to that user; a user who cannot
// give a file away is refused rather than taking another's file.
void GiveOwnerOf(int fd, const struct stat& replaced, const std::string& requested) {
    struct stat made{};
    if (::fstat(fd, &made) != 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
    if (made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid) return;
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
        throw tError(CannotCreateFileMessage(requested) + ": it belongs to user " + std::to_string(replaced.st_uid) +
                     " and group " + std::to_string(replaced.st_gid) + ", and the file replacing it cannot be given to them (" +
                     Reason(errno) + ")");
}

}  // namespace

std::string ResolveSaveTarget(const std::string& path) {
    const tPlace place = SaveTarget(path);
    return Joined(place.Shown, place.Name);
}

void CheckFolderTakesFile(const std::string& folder, const std::string& path) {
    tPlace place;
    try {
        place = Walk(folder, tWalkEnd::Folder);
    } catch (const tWalkStop& stop) {
        throw tError(CannotCreateFileMessage(path) + ": " + (stop.Why.empty() ? folder + ": " + Reason(stop.Error) : stop.Why));
    }
    std::string name;
    const tSignalsHeld held;
    const int fd = MakeTemporary(place.Folder.Get(), name);
    if (fd < 0) throw tError(CannotCreateFileMessage(path) + ": " + folder + ": " + Reason(errno));
    ::close(fd);
    ::unlinkat(place.Folder.Get(), name.c_str(), 0);
}

void RemoveTemporaryFiles() {
    for (auto& slot : temporaries)
        if (slot.State.load() == 2) ::unlinkat(slot.Folder, slot.Name, 0);
}

tSignalsHeld::tSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

tSignalsHeld::~tSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void SaveFileAtomically(const std::string& requested, const std::function<void(tStream&)>& write,
                        const std::function<void()>& renamed, const std::string& source) {
    const tPlace place = SaveTarget(requested);
    const int folder = place.Folder.Get();
    std::string temporary;
    int fd, slot;
    {
        // Made and published at once: a signal handler that removes the
        // temporary files either sees this one or finds none made yet.
        const tSignalsHeld held;
        fd = MakeTemporary(folder, temporary);
        if (fd < 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
        slot = PublishTemporary(folder, temporary);
    }
    bool closed = false;
    try {
        // A replaced file's owner, group and mode; a new file's usual mode,
        // within the bits of the file the content comes from. The owner goes
        // first: a change of owner clears the set-user-ID bits.
        if (place.Exists) GiveOwnerOf(fd, place.Stat, requested);
        ::fchmod(fd, place.Exists ? (place.Stat.st_mode & 07777) : (CreationMode() & SourceBits(source)));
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
        ::unlinkat(folder, temporary.c_str(), 0);
        WithdrawTemporary(slot);
        throw;
    }
    const tSignalsHeld held;
    if (::renameat(folder, temporary.c_str(), folder, place.Name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        WithdrawTemporary(slot);
        throw tError(CannotCreateFileMessage(requested) + ": " + Reason(error));
    }
    WithdrawTemporary(slot);
    if (renamed) renamed();
}
