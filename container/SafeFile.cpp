#include "container/SafeFile.h"

#include <cstdio>
#include <cstdlib>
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
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size()) throw tError(CannotCreateFileMessage(path));
        const std::string link(buffer.data(), static_cast<size_t>(n));
        const size_t slash = target.rfind('/');
        target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
}

void SaveFileAtomically(const std::string& requested, const std::function<void(tStream&)>& write) {
    const std::string path = ResolveSaveTarget(requested);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Close-on-exec: an encoder started meanwhile must not hold the file open.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw tError(CannotCreateFileMessage(requested));
    const std::string temporary(name.data());
    bool closed = false;
    try {
        // Keep the mode of a file being replaced, else the usual one for new files.
        struct stat st{};
        ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : CreationMode());
        tFileStream stream(fd, temporary);
        write(stream);
        if (::fsync(fd) != 0) throw tError(kWriteErrorMessage);
        closed = true;
        if (::close(fd) != 0) throw tError(kWriteErrorMessage);
    } catch (...) {
        if (!closed) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw tError(CannotCreateFileMessage(requested));
    }
}
