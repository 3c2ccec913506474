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

void SaveFileAtomically(const std::string& path, const std::function<void(tStream&)>& write) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw tError(CannotCreateFileMessage(path));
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
        throw tError(CannotCreateFileMessage(path));
    }
}
