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

// The work folder "Temps" in the application folder, created when missing.
// When it cannot be created or written (the program installed in a system
// folder), tarvex/Temps under the user's cache folder. Never fails: a folder
// that cannot be made shows when the first work file is written.
std::string EnsureWorkFolder();
// The work folder that EnsureWorkFolder would choose for this application
// folder and these environment values (empty values mean unset).
std::string ChooseWorkFolder(const std::string& appDir, const std::string& xdgCacheHome, const std::string& home);

// The encoder base path in the work folder: Temps/Encode.
std::string EncoderBasePath();

// The raw input file of one encoding, held with an exclusive advisory lock
// for this object's lifetime, so that two processes sharing a work folder
// never use the same work files at once (the second waits).
class tLockedWorkFile {
public:
    // "Cannot create file %s" when the file cannot be created.
    explicit tLockedWorkFile(const std::string& path);
    ~tLockedWorkFile();
    tLockedWorkFile(const tLockedWorkFile&) = delete;
    tLockedWorkFile& operator=(const tLockedWorkFile&) = delete;

    // Empties the file, then adds to its end ("Stream write error" when it cannot).
    void Empty();
    void Append(const unsigned char* data, int size);

private:
    int fd_ = -1;
};
