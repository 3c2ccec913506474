// The application folder, the work folder the encoder exchanges files
// through, and the lock that keeps two encodings off the same work files.
#pragma once

#include <string>

// The folder of the running executable, without a separator at its end.
std::string GetAppDir();
// The folder part of an executable path: everything before the last "/"
// (empty when there is none).
std::string AppDirOf(const std::string& executablePath);

// True when path names an existing folder.
bool IsFolder(const std::string& path);

// The work folder, created with its parents when missing. A build run from
// its own folder uses "Temps" in the application folder, or tarvex/Temps under
// the user's cache folder when that cannot be created or written (the program
// copied into a system folder). A packaged build (TARVEX_PACKAGED) never
// writes beside the program: it uses tarvex under the user's cache folder.
// Never fails: a folder that cannot be made shows when the first work file is
// written.
std::string EnsureWorkFolder();
// The work folder that EnsureWorkFolder would choose for this kind of build,
// this application folder and these environment values (empty values mean
// unset). The cache folder is xdgCacheHome when it is absolute, else
// home/.cache.
std::string ChooseWorkFolder(bool packaged, const std::string& appDir, const std::string& xdgCacheHome,
                             const std::string& home);

// The encoder base path in the work folder: Temps/Encode.
std::string EncoderBasePath();

// Removes the work files of encodings that no process holds any more (a run
// that was killed, on this machine or another sharing the folder): each
// "Encode-*.tmp" whose lock can be taken at once, with its ".ogg", and each
// "Encode-*.ogg" without a ".tmp". Only regular files of this user are
// removed; links are never followed. Never fails.
void RemoveStaleWorkFiles(const std::string& folder);

// The raw input file of one encoding, held with an exclusive advisory lock
// for this object's lifetime, so that two processes sharing a work folder
// never use the same work files at once (the second waits). The lock of a
// pair of work files (NAME.tmp and NAME.ogg) is the one of its .tmp file.
class tLockedWorkFile {
public:
    // "Cannot create file %s: <reason>" when the file cannot be created. A
    // link there is not followed. A file removed while this one waited for
    // its lock (see RemoveStaleWorkFiles) is made anew.
    explicit tLockedWorkFile(const std::string& path);
    ~tLockedWorkFile();
    tLockedWorkFile(const tLockedWorkFile&) = delete;
    tLockedWorkFile& operator=(const tLockedWorkFile&) = delete;

    // Empties the file, then adds to its end ("Stream write error: %s:
    // <reason>" when it cannot).
    void Empty();
    void Append(const unsigned char* data, int size);

private:
    int fd_ = -1;
    std::string path_;
};
