#include "encoder/AppDir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container/Streams.h"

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

tLockedWorkFile::tLockedWorkFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw tError(CannotCreateFileMessage(path) + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            throw tError(CannotCreateFileMessage(path) + ": " + std::strerror(error));
        }
    }
    path_ = path;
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
