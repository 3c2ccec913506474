// Loaded into tarvex-cli by the safety tests (LD_PRELOAD) to hold it at one
// point of saving a file, so that a signal can be sent exactly there however
// busy the machine is. TARVEX_HOLD_AT names the point:
//   fsync     the temporary file is whole and not yet in place
//   renameat  the output has just been renamed into place
// The process then creates TARVEX_HOLD_DIR/held and waits until the test
// creates TARVEX_HOLD_DIR/go. Without the variables nothing is held.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void HoldIfAt(const char* point) {
    const char* at = std::getenv("TARVEX_HOLD_AT");
    const char* dir = std::getenv("TARVEX_HOLD_DIR");
    if (!at || !dir || std::strcmp(at, point) != 0) return;
    const std::string held = std::string(dir) + "/held", go = std::string(dir) + "/go";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    while (::access(go.c_str(), F_OK) != 0) ::usleep(1000);
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = Next<int (*)(int)>("fsync");
    HoldIfAt("fsync");
    return next(fd);
}

extern "C" int renameat(int from, const char* oldName, int to, const char* newName) {
    static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = next(from, oldName, to, newName);
    HoldIfAt("renameat");
    return result;
}
