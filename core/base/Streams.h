// The error type every failure in the core raises, and the two streams the
// module code works through: a growable memory stream and a file stream.
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The one failure type: it carries the message the user sees. The core never
// catches it; the window and the command-line tool show it.
class tError : public std::runtime_error {
public:
    explicit tError(const std::string& message) : std::runtime_error(message) {}
};

// Messages shared by the streams and their callers.
inline constexpr const char* kOutOfMemoryMessage = "Out of memory while expanding memory stream";
inline constexpr const char* kReadErrorMessage = "Stream read error";
inline constexpr const char* kWriteErrorMessage = "Stream write error";
std::string CannotCreateFileMessage(const std::string& path);
std::string CannotOpenFileMessage(const std::string& path);

enum tSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Largest size or position any stream takes: sizes and positions are signed 32-bit.
inline constexpr int64_t kMaxStreamSize = INT32_MAX;

class tStream {
public:
    virtual ~tStream() = default;
    // Reads up to count bytes at the position; returns how many were delivered.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Writes up to count bytes at the position; returns how many were taken.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, tSeekOrigin origin) = 0;
    virtual int64_t Size() = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t position) { Seek(position, soBeginning); }

    // Read or write exactly count bytes, or fail with the stream messages.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source's position; count 0 copies the whole
    // source from its first byte and leaves it at its end.
    int64_t CopyFrom(tStream& source, int64_t count);
};

// Growable bytes with direct access. Bytes added by growing have no defined
// value: large buffers are never zero-filled.
class tMemoryStream : public tStream {
public:
    tMemoryStream() = default;
    ~tMemoryStream() override;
    tMemoryStream(const tMemoryStream&) = delete;
    tMemoryStream& operator=(const tMemoryStream&) = delete;
    tMemoryStream(tMemoryStream&& other) noexcept;
    // Takes other's buffer; other is left empty.
    tMemoryStream& operator=(tMemoryStream&& other) noexcept;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, tSeekOrigin origin) override;
    int64_t Size() override { return size_; }

    int32_t GetSize() const { return size_; }
    int32_t GetPosition() const { return position_; }
    // Keeps the bytes up to the smaller of the old and new size. A negative
    // size or one memory cannot hold fails with the out-of-memory message.
    void SetSize(int64_t newSize);
    // Makes room for capacity bytes without changing the size.
    void Reserve(int64_t capacity);
    void Clear();
    // Size and position 0, keeping the memory for the next use.
    void Truncate() { size_ = 0; position_ = 0; }
    void Swap(tMemoryStream& other) noexcept;
    uint8_t* Memory() { return data_; }
    const uint8_t* Memory() const { return data_; }

    void SaveToFile(const std::string& path) const;
    void LoadFromFile(const std::string& path);
    void LoadFromStream(tStream& source);

private:
    uint8_t* data_ = nullptr;
    int32_t size_ = 0;
    int32_t capacity_ = 0;
    int32_t position_ = 0;
};

// Writes all count bytes to a descriptor, retrying short writes; returns how
// many were written.
int32_t WriteAll(int fd, const void* buffer, int32_t count);

// Which file a name led to and how it was then: its device and inode, size
// and change time. A file saved over meanwhile, in place or by a rename,
// differs in one of them.
struct tFileIdentity {
    bool Known = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    int64_t Size = 0;
    timespec Changed{};
    // The same file (device and inode), whatever became of its content.
    bool SameFile(const tFileIdentity& other) const {
        return Known && other.Known && Device == other.Device && Inode == other.Inode;
    }
    // The same file with the same size and change time.
    bool Unchanged(const tFileIdentity& other) const {
        return SameFile(other) && Size == other.Size && Changed.tv_sec == other.Changed.tv_sec &&
               Changed.tv_nsec == other.Changed.tv_nsec;
    }
};
// The identity of a file as stat found it.
tFileIdentity IdentityOfStat(const struct stat& st);
// The identity of an open file; not Known when fstat fails.
tFileIdentity IdentityOf(int fd);
// The identity of the file a path leads to (links followed); not Known when
// there is none.
tFileIdentity FileIdentityAt(const std::string& path);

// A stream over an open file, held with an advisory lock: shared while it is
// read (other readers may read it at the same time), exclusive when it is
// created.
class tFileStream : public tStream {
public:
    enum tMode { OpenRead, Create };
    // A stream over a descriptor the caller opened and keeps (not closed here).
    tFileStream(int fd, const std::string& path) : fd_(fd), path_(path), owned_(false) {}
    // OpenRead: the file must exist and be a regular file, and no one may be
    // writing it under an exclusive lock ("Cannot open file %s: <reason>").
    // Create: created or emptied, opened for reading and writing ("Cannot
    // create file %s: <reason>").
    tFileStream(const std::string& path, tMode mode);
    ~tFileStream() override;
    tFileStream(const tFileStream&) = delete;
    tFileStream& operator=(const tFileStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, tSeekOrigin origin) override;
    int64_t Size() override;

    int Handle() const { return fd_; }
    const std::string& Path() const { return path_; }
    // The file as it was when it was opened for reading.
    const tFileIdentity& Opened() const { return opened_; }
    // The system's error number of the last write that failed, 0 when none did.
    int LastError() const { return lastError_; }

private:
    int fd_ = -1;
    int lastError_ = 0;
    std::string path_;
    bool owned_ = true;
    tFileIdentity opened_;
};
