/*
 * Implements the byte streams the core reads and writes through. It has three parts: a base whose
 * exact-count helpers turn a short Read or Write into a tError, a memory stream over a malloc'd
 * buffer, and a file stream over a POSIX descriptor held under flock. CopyFrom picks its path by
 * the concrete types of the two streams. File identities (device, inode, size, change time) are
 * taken from fstat so that a caller can later tell whether the file under a name is still the one
 * it read.
 */
#include "core/base/Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Callers append ": " and the system's reason, as tFileStream's constructor does through its fail
// helper.
std::string CannotCreateFileMessage(const std::string& path) { return "Cannot create file " + path; }
std::string CannotOpenFileMessage(const std::string& path) { return "Cannot open file " + path; }

void tStream::ReadBuffer(void* buffer, int32_t count) {
    // A zero count never calls Read, so it succeeds on any stream; a short count, whether from end
    // of data or a failed read, becomes the read error.
    if (count != 0 && Read(buffer, count) != count) throw tError(kReadErrorMessage);
}

void tStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw tError(kWriteErrorMessage);
}

int64_t tStream::CopyFrom(tStream& source, int64_t count) {
    // Count 0 means the whole source: it is rewound and sized first, so after the copy the source
    // stands at its end.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // Copies between two memory streams go in one piece.
    if (auto* mem = dynamic_cast<tMemoryStream*>(&source)) {
        const int64_t pos = mem->GetPosition();
        // Bytes left after the position, or 0 when the position lies outside the data (Seek allows
        // that), so a short source fails before anything is written.
        const int64_t available = pos >= 0 ? std::max<int64_t>(0, mem->GetSize() - pos) : 0;
        if (available < count) throw tError(kReadErrorMessage);
        WriteBuffer(mem->Memory() + pos, static_cast<int32_t>(count));
        mem->Seek(count, soCurrent);
        return count;
    }
    // Into memory: room for all of it at once, read straight into place.
    if (auto* self = dynamic_cast<tMemoryStream*>(this)) {
        const int64_t at = self->GetPosition();
        // Written as a subtraction so that at + count cannot overflow while it is checked against
        // the 32-bit limit.
        if (at < 0 || count > kMaxStreamSize - at) throw tError(kOutOfMemoryMessage);
        const int64_t oldSize = self->GetSize();
        // Grown before reading so that ReadBuffer fills Memory() in place; Memory() is fetched
        // again for each piece.
        if (at + count > oldSize) self->SetSize(at + count);
        int64_t done = 0;
        try {
            while (done < count) {
                // ReadBuffer takes a 32-bit count, so the reads go in pieces of at most 1 GiB.
                const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, int64_t{1} << 30));
                source.ReadBuffer(self->Memory() + at + done, n);
                done += n;
            }
        } catch (...) {
            // Example: oldSize 100, at 40, count 200, and the first piece fails; done is 0, so the
            // size returns to 100 rather than staying at 240.
            self->SetSize(std::max(oldSize, at + done));  // what was read, as a chunked copy leaves it
            throw;
        }
        self->SetPosition(at + count);
        return count;
    }
    // Any other pair goes through a 64 KiB buffer, freed on both the normal and the exception
    // path.
    constexpr int32_t kChunk = 1 << 16;
    char* chunk = static_cast<char*>(std::malloc(kChunk));
    if (!chunk) throw tError(kOutOfMemoryMessage);
    int64_t left = count;
    try {
        while (left > 0) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, kChunk));
            source.ReadBuffer(chunk, n);
            WriteBuffer(chunk, n);
            left -= n;
        }
    } catch (...) {
        std::free(chunk);
        throw;
    }
    std::free(chunk);
    return count;
}

// ---------------------------------------------------------------------------

tMemoryStream::~tMemoryStream() { std::free(data_); }

tMemoryStream::tMemoryStream(tMemoryStream&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), position_(other.position_) {
    // Leaves other empty, so its destructor frees nothing.
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.position_ = 0;
}

tMemoryStream& tMemoryStream::operator=(tMemoryStream&& other) noexcept {
    if (this != &other) {
        // Moved into a temporary and swapped: the old buffer ends up in the temporary and is freed
        // when it goes out of scope.
        tMemoryStream taken(std::move(other));
        Swap(taken);
    }
    return *this;
}

void tMemoryStream::Reserve(int64_t capacity) {
    // Never shrinks: a capacity at or below the current one returns at once.
    if (capacity < 0 || capacity > kMaxStreamSize) throw tError(kOutOfMemoryMessage);
    if (capacity <= capacity_) return;
    // Module images and sample data run to many megabytes. Such buffers are
    // laid on huge-page boundaries and marked for huge pages, which spares
    // most of the page faults of touching them the first time.
    constexpr int64_t kHugePage = int64_t{2} << 20;
    if (capacity >= 2 * kHugePage) {
        // Example: 5,000,000 bytes rounds up to 6,291,456, three huge pages.
        const int64_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
        auto* fresh = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, static_cast<size_t>(rounded)));
        if (!fresh) throw tError(kOutOfMemoryMessage);
        ::madvise(fresh, static_cast<size_t>(rounded), MADV_HUGEPAGE);
        // Unlike realloc, aligned_alloc does not carry the old bytes over, so the used ones are
        // copied; those past the size have no defined value anyway.
        if (size_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(size_));
        std::free(data_);
        data_ = fresh;
        // The rounded size may pass INT32_MAX, so the recorded capacity is capped there.
        capacity_ = static_cast<int32_t>(std::min(rounded, kMaxStreamSize));
        return;
    }
    void* grown = std::realloc(data_, static_cast<size_t>(capacity));
    if (!grown) throw tError(kOutOfMemoryMessage);
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = static_cast<int32_t>(capacity);
}

void tMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0 || newSize > kMaxStreamSize) throw tError(kOutOfMemoryMessage);
    if (newSize > capacity_) {
        Reserve(newSize);
    } else if (newSize == 0 && capacity_ > 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }
    size_ = static_cast<int32_t>(newSize);
    // A position past the new end is pulled back to it.
    if (position_ > size_) position_ = size_;
}

void tMemoryStream::Clear() { SetSize(0); position_ = 0; }

void tMemoryStream::Swap(tMemoryStream& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(position_, other.position_);
}

int32_t tMemoryStream::Read(void* buffer, int32_t count) {
    // A position outside the data reads nothing, which ReadBuffer reports as a read error.
    if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
    const int32_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int32_t tMemoryStream::Write(const void* buffer, int32_t count) {
    // A negative position takes nothing. A position past the size writes there and leaves the
    // bytes in between with no defined value.
    if (count <= 0 || position_ < 0) return 0;
    const int64_t end = static_cast<int64_t>(position_) + count;
    if (end > size_) {
        if (end > capacity_) {
            // Grow geometrically so that a run of small writes stays linear.
            const int64_t geometric = static_cast<int64_t>(capacity_) + capacity_ / 2 + 4096;
            Reserve(std::max(end, std::min(geometric, kMaxStreamSize)));
        }
        size_ = static_cast<int32_t>(end);
    }
    std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
    position_ = static_cast<int32_t>(end);
    return count;
}

int64_t tMemoryStream::Seek(int64_t offset, tSeekOrigin origin) {
    int64_t target = offset;
    if (origin == soCurrent) target = position_ + offset;
    else if (origin == soEnd) target = size_ + offset;
    // The position is a signed 32-bit number; it may lie outside the data.
    if (target >= INT32_MIN && target <= INT32_MAX) position_ = static_cast<int32_t>(target);
    return position_;
}

void tMemoryStream::SaveToFile(const std::string& path) const {
    // Create takes the file's exclusive lock and empties it; a short write raises the stream write
    // error.
    tFileStream file(path, tFileStream::Create);
    file.WriteBuffer(data_, size_);
}

void tMemoryStream::LoadFromFile(const std::string& path) {
    tFileStream file(path, tFileStream::OpenRead);
    LoadFromStream(file);
}

void tMemoryStream::LoadFromStream(tStream& source) {
    // Loads the whole source whatever its position and leaves this stream at its start; a source
    // larger than kMaxStreamSize fails in SetSize.
    source.SetPosition(0);
    const int64_t n = source.Size();
    SetSize(n);
    if (n != 0) source.ReadBuffer(data_, static_cast<int32_t>(n));
    position_ = 0;
}

// ---------------------------------------------------------------------------

tFileIdentity IdentityOfStat(const struct stat& st) {
    tFileIdentity id;
    id.Known = true;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    id.Size = st.st_size;
    // st_ctim advances with every change of content or metadata, so a write made since the
    // identity was taken shows here.
    id.Changed = st.st_ctim;
    return id;
}

tFileIdentity IdentityOf(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    return IdentityOfStat(st);
}

tFileIdentity FileIdentityAt(const std::string& path) {
    // O_PATH needs no read permission and opens any kind of file, following the path's links; a
    // failed open gives an identity that is not Known.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {};
    const tFileIdentity id = IdentityOf(fd);
    ::close(fd);
    return id;
}

tFileStream::tFileStream(const std::string& path, tMode mode) : path_(path) {
    // A throwing constructor runs no destructor, so this helper closes the descriptor itself
    // before raising "<message>: <reason>".
    const auto fail = [&](const std::string& message, const std::string& reason) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw tError(message + ": " + reason);
    };
    if (mode == OpenRead) {
        // Opened without blocking, so that a FIFO is refused instead of
        // waiting for a writer; only a regular file holds a module.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) fail(CannotOpenFileMessage(path), std::strerror(errno));
        struct stat st{};
        if (::fstat(fd_, &st) != 0) fail(CannotOpenFileMessage(path), std::strerror(errno));
        // A folder gets the system's text for EISDIR; any other file that is not regular gets "not
        // a regular file".
        if (S_ISDIR(st.st_mode)) fail(CannotOpenFileMessage(path), std::strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) fail(CannotOpenFileMessage(path), "not a regular file");
        // Taken from the descriptor, so it describes the very file this stream reads even if the
        // name is later pointed elsewhere.
        opened_ = IdentityOf(fd_);
        // Clears O_NONBLOCK again, so later reads wait for data as usual.
        if (::fcntl(fd_, F_SETFL, 0) != 0) fail(CannotOpenFileMessage(path), std::strerror(errno));
        // Shared: any number of readers at once; only a writer's exclusive
        // lock keeps a reader out.
        if (::flock(fd_, LOCK_SH | LOCK_NB) != 0)
            fail(CannotOpenFileMessage(path), errno == EWOULDBLOCK ? "another program is writing it (it holds an exclusive lock)"
                                                                   : std::strerror(errno));
    } else {
        // No O_TRUNC here: the file is emptied only once the lock is won, so a file that another
        // program holds locked keeps its content when this fails.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fail(CannotCreateFileMessage(path), std::strerror(errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            fail(CannotCreateFileMessage(path), errno == EWOULDBLOCK ? "another program holds it locked" : std::strerror(errno));
        if (::ftruncate(fd_, 0) != 0) fail(CannotCreateFileMessage(path), std::strerror(errno));
    }
}

tFileStream::~tFileStream() {
    // A descriptor handed in by the caller is left open.
    if (owned_ && fd_ >= 0) ::close(fd_);
}

int32_t tFileStream::Read(void* buffer, int32_t count) {
    // Loops because read may deliver less than asked and is retried after EINTR. It stops at end
    // of file or on an error and returns the count so far.
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t WriteAll(int fd, const void* buffer, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t tFileStream::Write(const void* buffer, int32_t count) {
    // Cleared first so that a write taking nothing without an error (write returning 0) is
    // recorded as EIO, not as a stale number.
    errno = 0;
    const int32_t done = WriteAll(fd_, buffer, count);
    // A later successful write does not reset lastError_.
    if (done < count) lastError_ = errno != 0 ? errno : EIO;
    return done;
}

int64_t tFileStream::Seek(int64_t offset, tSeekOrigin origin) {
    const int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    // A failed lseek leaves the offset where it was, and that offset is returned, so the caller
    // sees the position unmoved.
    return r < 0 ? ::lseek(fd_, 0, SEEK_CUR) : r;
}

int64_t tFileStream::Size() {
    struct stat st{};
    // A failed fstat reads as size 0.
    if (::fstat(fd_, &st) != 0) return 0;
    return st.st_size;
}
