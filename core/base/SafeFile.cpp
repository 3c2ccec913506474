#include "core/base/SafeFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <tuple>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
mode_t SourceBits(const tSaveSource& source) {
    struct stat st{};
    if (source.Path.empty() || ::stat(source.Path.c_str(), &st) != 0) return 0777;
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

// A short hidden name for a new file: ".tarvex-" and six letters.
std::string TemporaryName() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> counter{0};
    unsigned char random[6];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet (early boot): the clock, the process and a count.
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint64_t mixed = now ^ (uint64_t(::getpid()) << 20) ^ (uint64_t(counter++) * 0x9E3779B97F4A7C15ull);
        for (size_t k = 0; k < sizeof random; ++k) random[k] = static_cast<unsigned char>(mixed >> (8 * k));
    }
    std::string name = ".tarvex-";
    for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
    return name;
}

bool IsTemporaryName(const char* name) {
    return std::strncmp(name, ".tarvex-", 8) == 0 && std::strlen(name) == 14;
}

// A name to write a new file under in the open folder: short, hidden, and
// taken by no one else (made with O_EXCL, never through a link).
int MakeTemporary(int folder, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TemporaryName();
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
    tFd File;  // the existing file (O_PATH), when Exists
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
            // A descriptor's link in /proc (/dev/stdout into a pipe) names
            // no file: "pipe:[1234]", "socket:[...]", "anon_inode:...".
            if (target[0] != '/' && target.find('/') == std::string::npos &&
                ((target.back() == ']' && target.find(":[") != std::string::npos) || target.rfind("anon_inode:", 0) == 0))
                throw tWalkStop{0, "not a regular file (" + Joined(place.Shown, name) + " is " + target + ")"};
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
            place.File = std::move(next);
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
// root replacing a user's file in place hands it back to that user; a user
// who cannot give a file away is refused rather than taking another's file.
void GiveOwnerOf(int fd, const struct stat& replaced, const std::string& requested) {
    struct stat made{};
    if (::fstat(fd, &made) != 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
    if (made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid) return;
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
        throw tError(CannotCreateFileMessage(requested) + ": it belongs to user " + std::to_string(replaced.st_uid) +
                     " and group " + std::to_string(replaced.st_gid) + ", and the file replacing it cannot be given to them (" +
                     Reason(errno) + ")");
}

// Whether a file of this owner and group can be made by this user (root, or
// a user giving a file its own user and one of its groups): checked before
// the work, as GiveOwnerOf checks it at the end.
void CheckOwnerCanBeGiven(const struct stat& replaced, const std::string& requested) {
    if (::geteuid() == 0) return;
    bool ourGroup = replaced.st_gid == ::getegid();
    std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n && !ourGroup; ++i) ourGroup = groups[static_cast<size_t>(i)] == replaced.st_gid;
    if (replaced.st_uid == ::geteuid() && ourGroup) return;
    throw tError(CannotCreateFileMessage(requested) + ": it belongs to user " + std::to_string(replaced.st_uid) +
                 " and group " + std::to_string(replaced.st_gid) + ", and the file replacing it cannot be given to them (" +
                 Reason(EPERM) + ")");
}

// The kernel's rule for files in sticky folders (fs.protected_regular): a
// file there that neither the caller nor the folder's owner owns may have
// been planted by another user, to read what is written into it.
void CheckMayBeReplaced(const tPlace& place, const std::string& requested) {
    struct stat folderStat{};
    if (::fstat(place.Folder.Get(), &folderStat) != 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
    const uid_t owner = place.Stat.st_uid;
    if (!(folderStat.st_mode & S_ISVTX) || owner == ::geteuid() || owner == folderStat.st_uid) return;
    throw tError(CannotCreateFileMessage(requested) + ": it belongs to user " + std::to_string(owner) + " in the sticky folder " +
                 (place.Shown.empty() ? "." : place.Shown) +
                 ", where a file is replaced only when it is yours or the folder owner's");
}

// True when the file a save replaces is the one its content was read from:
// the same file as read, or the file the source's name leads to now.
bool SourceIsTarget(const tPlace& place, const tSaveSource& source) {
    if (!place.Exists) return false;
    if (source.Read.SameFile(IdentityOfStat(place.Stat))) return true;
    struct stat st{};
    return !source.Path.empty() && ::stat(source.Path.c_str(), &st) == 0 && st.st_dev == place.Stat.st_dev &&
           st.st_ino == place.Stat.st_ino;
}

// The extended attributes a replacing file takes over: the access control
// list and the user's own attributes.
bool KeptAttribute(const std::string& name) { return name == "system.posix_acl_access" || name.rfind("user.", 0) == 0; }

// The names and values of the kept attributes of the replaced file, read
// through a descriptor, or through /proc where the file cannot be opened
// for reading.
std::vector<std::pair<std::string, std::string>> KeptAttributesOf(const tPlace& place) {
    tFd file(::openat(place.Folder.Get(), place.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const std::string proc = "/proc/self/fd/" + std::to_string(place.File.Get());
    const auto list = [&](char* buffer, size_t size) {
        return file.Get() >= 0 ? ::flistxattr(file.Get(), buffer, size) : ::listxattr(proc.c_str(), buffer, size);
    };
    const auto get = [&](const char* name, void* buffer, size_t size) {
        return file.Get() >= 0 ? ::fgetxattr(file.Get(), name, buffer, size) : ::getxattr(proc.c_str(), name, buffer, size);
    };
    std::vector<std::pair<std::string, std::string>> kept;
    const ssize_t size = list(nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENODATA)) return kept;
    if (size < 0) throw tWalkStop{errno, ""};
    std::vector<char> names(static_cast<size_t>(size) + 1);
    const ssize_t got = list(names.data(), names.size() - 1);
    if (got < 0) throw tWalkStop{errno, ""};
    for (size_t at = 0; at < static_cast<size_t>(got); at += std::strlen(names.data() + at) + 1) {
        const std::string name = names.data() + at;
        if (!KeptAttribute(name)) continue;
        const ssize_t length = get(name.c_str(), nullptr, 0);
        if (length < 0) throw tWalkStop{errno, ""};
        std::string value(static_cast<size_t>(length), '\0');
        if (get(name.c_str(), value.data(), value.size()) != length) throw tWalkStop{errno != 0 ? errno : EIO, ""};
        kept.emplace_back(name, std::move(value));
    }
    return kept;
}

// Gives the new file the replaced file's access control list and user
// attributes, or refuses the save: without its list, a file's group bits
// (the list's mask) would reach its whole group.
void CopyAttributes(const tPlace& place, int fd, const std::string& requested) {
    std::vector<std::pair<std::string, std::string>> kept;
    try {
        kept = KeptAttributesOf(place);
    } catch (const tWalkStop& stop) {
        throw tError(CannotCreateFileMessage(requested) + ": its extended attributes cannot be read (" + Reason(stop.Error) + ")");
    }
    for (const auto& [name, value] : kept)
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            throw tError(CannotCreateFileMessage(requested) + ": its " +
                         (name == "system.posix_acl_access" ? std::string("access control list") : "attribute " + name) +
                         " cannot be given to the file replacing it (" + Reason(errno) + ")");
}

// Removes the hidden files of earlier saves into the open folder that
// nobody holds (a save locks its file while it has a name): regular files
// of this user only, never through a link. Each folder once per run.
void SweepStaleTemporaries(int folder) {
    // A folder is known by its device, inode and birth time: an inode that a
    // removed folder freed may come back as a new folder.
    struct statx known{};
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &known) != 0) return;
    const int64_t born = (known.stx_mask & STATX_BTIME) ? known.stx_btime.tv_sec * 1000000000LL + known.stx_btime.tv_nsec : 0;
    static std::mutex mutex;
    static std::set<std::tuple<uint32_t, uint32_t, uint64_t, int64_t>> swept;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert({known.stx_dev_major, known.stx_dev_minor, known.stx_ino, born}).second) return;
    }
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(entries)) {
        struct stat st{};
        if (!IsTemporaryName(e->d_name) || ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        tFd file(::openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held{};
        if (file.Get() < 0 || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.Get(), &held) != 0) continue;
        if (held.st_ino == st.st_ino && held.st_dev == st.st_dev) ::unlinkat(folder, e->d_name, 0);
    }
    ::closedir(entries);
}

// The file a save writes: unnamed (O_TMPFILE) where the file system makes
// one, else under a hidden name, published for the signal handler. Locked
// either way, so that a sweep never takes it.
struct tNewFile {
    int Fd = -1;
    std::string Name;  // empty while unnamed
    int Slot = -1;
};

tNewFile MakeNewFile(int folder, const std::string& requested) {
    tNewFile made;
    made.Fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (made.Fd >= 0) {
        ::flock(made.Fd, LOCK_EX | LOCK_NB);
        return made;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made and published at once: a signal handler that removes the
        // temporary files either sees this one or finds none made yet.
        const tSignalsHeld held;
        made.Fd = MakeTemporary(folder, made.Name);
        if (made.Fd < 0) throw tError(CannotCreateFileMessage(requested) + ": " + Reason(errno));
        struct stat mine{}, named{};
        // A sweep may have taken the name before the lock: then another one.
        if (::flock(made.Fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(made.Fd, &mine) == 0 &&
            ::fstatat(folder, made.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino) {
            made.Slot = PublishTemporary(folder, made.Name);
            return made;
        }
        ::close(made.Fd);
    }
    throw tError(CannotCreateFileMessage(requested) + ": " + Reason(EEXIST));
}

// Gives an unnamed new file its hidden name, right before the rename.
// Called with signals held; returns false (errno set) when it cannot.
bool NameNewFile(int folder, tNewFile& made) {
    if (!made.Name.empty()) return true;
    const std::string proc = "/proc/self/fd/" + std::to_string(made.Fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName();
        int done = ::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
        if (done != 0 && errno == ENOENT) done = ::linkat(made.Fd, "", folder, name.c_str(), AT_EMPTY_PATH);
        if (done == 0) {
            made.Name = name;
            made.Slot = PublishTemporary(folder, name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void DropNewFile(int folder, tNewFile& made) {
    if (!made.Name.empty()) ::unlinkat(folder, made.Name.c_str(), 0);
    WithdrawTemporary(made.Slot);
}

// Whether the file the source was read from, which the save replaces, is
// still as it was read. Called right before the rename.
void CheckSourceUnchanged(const tPlace& place, const tSaveSource& source, const std::string& requested) {
    struct stat now{};
    const bool there = ::fstatat(place.Folder.Get(), place.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && source.Read.Unchanged(IdentityOfStat(now))) return;
    throw tError(CannotCreateFileMessage(requested) +
                 ": it changed while it was being compressed; the file there is kept as it is");
}

// Mode, owner, group and attributes of the new file (see SaveFileAtomically).
// The owner goes first: a change of owner clears the set-user-ID bits; the
// mode goes last: it narrows the copied access control list's mask.
void SetUpNewFile(int fd, const tPlace& place, bool sourceIsTarget, const tSaveSource& source,
                  const std::string& requested) {
    if (!place.Exists) {
        ::fchmod(fd, CreationMode() & SourceBits(source));
        return;
    }
    if (sourceIsTarget) GiveOwnerOf(fd, place.Stat, requested);
    CopyAttributes(place, fd, requested);
    const mode_t kept = place.Stat.st_mode & 07777;
    ::fchmod(fd, sourceIsTarget ? kept : (kept & SourceBits(source)));
}

// Writes the new file through and closes it; the write error names the
// target and the system's reason.
void WriteNewFile(int fd, const std::string& shownName, const std::string& requested,
                  const std::function<void(tStream&)>& write) {
    tFileStream stream(fd, shownName);
    try {
        write(stream);
    } catch (const tError& e) {
        // A write the system refused: say where and why.
        if (stream.LastError() != 0 && std::strcmp(e.what(), kWriteErrorMessage) == 0)
            throw tError(std::string(kWriteErrorMessage) + ": " + requested + ": " + Reason(stream.LastError()));
        throw;
    }
    if (::fsync(fd) != 0) throw tError(std::string(kWriteErrorMessage) + ": " + requested + ": " + Reason(errno));
}

}  // namespace

std::string ResolveSaveTarget(const std::string& path, const tSaveSource& source) {
    const tPlace place = SaveTarget(path);
    if (place.Exists) {
        CheckMayBeReplaced(place, path);
        if (SourceIsTarget(place, source)) CheckOwnerCanBeGiven(place.Stat, path);
    }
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
                        const std::function<void()>& renamed, const tSaveSource& source) {
    const tPlace place = SaveTarget(requested);
    const int folder = place.Folder.Get();
    if (place.Exists) CheckMayBeReplaced(place, requested);
    const bool sourceIsTarget = SourceIsTarget(place, source);
    SweepStaleTemporaries(folder);
    tNewFile made = MakeNewFile(folder, requested);
    try {
        SetUpNewFile(made.Fd, place, sourceIsTarget, source, requested);
        WriteNewFile(made.Fd, made.Name.empty() ? requested : made.Name, requested, write);
    } catch (...) {
        const tSignalsHeld held;
        ::close(made.Fd);
        DropNewFile(folder, made);
        throw;
    }
    const tSignalsHeld held;
    // The descriptor stays open (and the file locked against a sweep) until
    // the file is in place.
    const auto drop = [&] {
        ::close(made.Fd);
        DropNewFile(folder, made);
    };
    if (!NameNewFile(folder, made)) {
        const int error = errno;
        drop();
        throw tError(CannotCreateFileMessage(requested) + ": " + Reason(error));
    }
    if (sourceIsTarget && source.Read.Known) {
        try {
            CheckSourceUnchanged(place, source, requested);
        } catch (const tError&) {
            drop();
            throw;
        }
    }
    if (::renameat(folder, made.Name.c_str(), folder, place.Name.c_str()) != 0) {
        const int error = errno;
        drop();
        throw tError(CannotCreateFileMessage(requested) + ": " + Reason(error));
    }
    WithdrawTemporary(made.Slot);
    ::close(made.Fd);  // written and synced: nothing is lost if closing fails
    if (renamed) renamed();
}
