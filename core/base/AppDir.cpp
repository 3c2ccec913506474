#include "core/base/AppDir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/Streams.h"

std::string AppDirOf(const std::string& executablePath) {
    const size_t slash = executablePath.rfind('/');
    return slash == std::string::npos ? std::string() : executablePath.substr(0, slash);
}

std::string GetAppDir() {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return AppDirOf(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
}

bool IsFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool UsableFolder(const std::string& path) { return IsFolder(path) && ::access(path.c_str(), W_OK | X_OK) == 0; }

// Creates path and its missing parents below base, which must be an
// existing folder: a home folder that does not exist (a daemon account's
// /nonexistent) is never made. The outcome shows in UsableFolder.
void MakeFoldersBelow(const std::string& base, const std::string& path) {
    if (!IsFolder(base) || path.compare(0, base.size(), base) != 0) return;
    for (size_t slash = path.find('/', base.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string ChooseWorkFolder(bool packaged, const std::string& appDir, const std::string& xdgCacheHome,
                             const std::string& home) {
    // The cache folder, and the existing folder under which it may be made:
    // XDG_CACHE_HOME's parent, or the home folder itself.
    std::string cache = !xdgCacheHome.empty() && xdgCacheHome[0] == '/' ? xdgCacheHome : "";
    std::string base = cache.empty() ? "" : ParentOf(cache);
    if (cache.empty() && !home.empty()) {
        cache = home + "/.cache";
        base = home;
    }
    if (packaged) {
        // Without any home the root folder stands in, as Qt's home path does.
        if (cache.empty()) cache = base = "/";
        const std::string folder = (cache == "/" ? "" : cache) + (cache == "/" ? "/.cache/tarvex" : "/tarvex");
        if (!IsFolder(folder)) MakeFoldersBelow(base, folder);
        return folder;
    }
    const std::string beside = appDir + "/Temps";
    if (!IsFolder(beside)) ::mkdir(beside.c_str(), 0777);
    if (UsableFolder(beside) || cache.empty()) return beside;
    const std::string fallback = cache + "/tarvex/Temps";
    if (!IsFolder(fallback)) MakeFoldersBelow(base, fallback);
    return UsableFolder(fallback) ? fallback : beside;
}

std::string EnsureWorkFolder() {
#ifdef TARVEX_PACKAGED
    constexpr bool packaged = true;
#else
    constexpr bool packaged = false;
#endif
    return ChooseWorkFolder(packaged, GetAppDir(), Env("XDG_CACHE_HOME"), Env("HOME"));
}

std::string EncoderBasePath() { return EnsureWorkFolder() + "/Encode"; }

namespace {

// Takes the exclusive lock of fd, waiting for it when `wait`; false when it
// is held elsewhere (and not waited for) or cannot be taken.
bool Lock(int fd, bool wait, int& error) {
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

// True while name in folder is still the file open at fd (not removed or
// replaced since it was opened).
bool StillNamed(int folder, const char* name, int fd) {
    struct stat named{}, open{};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A work file's name: Encode-..., then .tmp or .ogg. Gives the part before
// the ending.
bool IsWorkFileName(const std::string& name, std::string& stem) {
    if (name.size() <= 11 || name.rfind("Encode-", 0) != 0) return false;
    const std::string ending = name.substr(name.size() - 4);
    if (ending != ".tmp" && ending != ".ogg") return false;
    stem = name.substr(0, name.size() - 4);
    return true;
}

bool IsOwnRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

tLockedWorkFile::tLockedWorkFile(const std::string& path) {
    for (;;) {
        // The sample's values: for this user alone, also where an earlier
        // version left the file readable by others.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw tError(CannotCreateFileMessage(path) + ": " + std::strerror(errno));
        int error = 0;
        if (!Lock(fd_, true, error)) {
            ::close(fd_);
            throw tError(CannotCreateFileMessage(path) + ": " + std::strerror(error));
        }
        // Removed as stale while this waited: the lock holds a file no name leads to.
        if (StillNamed(AT_FDCWD, path.c_str(), fd_)) break;
        ::close(fd_);
    }
    ::fchmod(fd_, 0600);
    path_ = path;
}

void RemoveStaleWorkFiles(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::set<std::string> stems;
    if (const int listed = ::dup(dir); listed >= 0) {
        if (DIR* d = ::fdopendir(listed)) {
            std::string stem;
            while (const dirent* e = ::readdir(d))
                if (IsWorkFileName(e->d_name, stem)) stems.insert(stem);
            ::closedir(d);
        } else {
            ::close(listed);
        }
    }
    for (const std::string& stem : stems) {
        const std::string tmp = stem + ".tmp", ogg = stem + ".ogg";
        // The pair's lock: its .tmp, made for the purpose when only the .ogg is left.
        int fd = ::openat(dir, tmp.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;  // a link, another user's, or taken meanwhile
        struct stat st{};
        int error = 0;
        if (::fstat(fd, &st) == 0 && IsOwnRegularFile(st) && Lock(fd, false, error) && StillNamed(dir, tmp.c_str(), fd)) {
            struct stat output{};
            if (::fstatat(dir, ogg.c_str(), &output, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnRegularFile(output))
                ::unlinkat(dir, ogg.c_str(), 0);
            ::unlinkat(dir, tmp.c_str(), 0);
        }
        ::close(fd);
    }
    ::close(dir);
}

tLockedWorkFile::~tLockedWorkFile() {
    if (fd_ >= 0) ::close(fd_);
}

void tLockedWorkFile::Empty() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        throw tError(std::string(kWriteErrorMessage) + ": " + path_ + ": " + std::strerror(errno));
}

void tLockedWorkFile::Append(const unsigned char* data, int size) {
    errno = 0;
    if (WriteAll(fd_, data, size) != size)
        throw tError(std::string(kWriteErrorMessage) + ": " + path_ + ": " + std::strerror(errno != 0 ? errno : EIO));
}
