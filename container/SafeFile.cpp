#include "container/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A stream over a descriptor this file owns.
class tFdStream : public tStream {
public:
    explicit tFdStream(int fd) : fd_(fd) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* buffer, int32_t count) override {
        int32_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<int32_t>(n);
        }
        return done;
    }
    int64_t Seek(int64_t offset, tSeekOrigin origin) override {
        const off_t r = ::lseek(fd_, offset, origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET);
        return r < 0 ? ::lseek(fd_, 0, SEEK_CUR) : r;
    }
    int64_t Size() override {
        struct stat st{};
        return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    }

private:
    int fd_;
};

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
        tFdStream stream(fd);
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
