// Writing a file so that a failure never damages an existing one: the
// content goes to a temporary file beside the target, which is renamed into
// place only when everything was written.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "core/base/Streams.h"

// Where a save's content comes from: the file it was read from (its path,
// empty for none) and, when known, that file as it was when it was opened.
struct tSaveSource {
    tSaveSource() = default;
    tSaveSource(std::string path, tFileIdentity read = {}) : Path(std::move(path)), Read(read) {}
    tSaveSource(const char* path) : Path(path) {}
    std::string Path;
    tFileIdentity Read;
};

// Calls write with a stream over a new file in the target's folder and, on
// success, puts it in place under path. The file is made unnamed (O_TMPFILE)
// where the file system allows it, so that even a killed run leaves nothing
// behind, and linked under a short hidden name (".tarvex-XXXXXX") only once
// complete, to be renamed at once; elsewhere it is written under that name,
// locked, and a later save into the folder removes such files that nobody
// holds (a killed run's). On any failure the new file is removed and the
// error passes on; path keeps its old content. "Cannot create file %s:
// <reason>" when the new file cannot be made or the rename fails, "Stream
// write error: %s: <reason>" when a write fails.
//
// The path is followed one name at a time from an open folder, never by the
// system's own lookup: every symbolic link on the way, in a folder or at the
// end, is followed by the rule of ResolveSaveTarget, and the file is made
// and renamed within the folder so reached, so that a link swapped in
// meanwhile leads nowhere. A symbolic link at the end is written through: its
// target is replaced and the link stays. A target that exists and is not a
// regular file (a device, a FIFO, a folder) is refused.
//
// In a sticky folder (/tmp), a file that neither this user nor the folder's
// owner owns is never replaced, as the kernel refuses to open it there
// (protected_regular): another user may have planted it to read what is
// written into it.
//
// A file that is replaced keeps its access control list and its user
// extended attributes (copied to the new file before the rename; when they
// cannot be, the save is refused, saying so) and its mode. It keeps its
// owner and group only when the content comes from it (the source is that
// file: an in-place save); when they cannot be given (a user replacing
// another user's file), the save is refused, saying so. Otherwise the new
// file is the saving user's. Neither a new nor a replacing file ever takes
// a permission bit that the source lacks (nor, when new, one the umask
// removes).
//
// When the source is the file being replaced and it was read from a file
// whose identity is known, the save is refused, keeping that file, when the
// file there is no longer what was read (another program saved over it
// meanwhile): "Cannot create file %s: it changed while it was being
// compressed; the file there is kept as it is".
//
// renamed, when given, runs right after the rename with SIGINT and the like
// held back (see tSignalsHeld), so that a handler sees the file either not
// yet in place or in place and noted as such.
void SaveFileAtomically(const std::string& path, const std::function<void(tStream&)>& write,
                        const std::function<void()>& renamed = {}, const tSaveSource& source = {});
// The file a save onto path replaces: path with its symbolic links followed,
// as a path to show. "Cannot create file %s: not a regular file" for
// anything but a regular file or a name not yet taken. In a folder that is
// sticky and world-writable (/tmp), a link is followed only when it belongs
// to this user or to the folder's owner, as the kernel follows links there
// (protected_symlinks); any other is refused, naming it. The rule holds for
// every link of the path, the folders' as much as the file's. A file there
// that a save would refuse to replace (another user's in a sticky folder,
// or the source's own file that cannot be given back to its owner) is
// refused here already, with the save's message.
std::string ResolveSaveTarget(const std::string& path, const tSaveSource& source = {});

// Makes sure a file can be created in folder (it exists, is a folder and
// takes a new file: one is made and removed again), so that a long run
// learns at its start that its output cannot be written. The folder's links
// are followed by the rule of ResolveSaveTarget. Raises "Cannot create file
// %s: <reason>" for path, the file meant to go there.
void CheckFolderTakesFile(const std::string& folder, const std::string& path);

// Removes every temporary file that a save is writing at this moment.
// Async-signal-safe: for a handler of SIGINT and the like, so that an
// interrupted save leaves nothing behind (its rename then fails).
void RemoveTemporaryFiles();
// Signals blocked on the calling thread for the life of this object (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT): a handler then never runs between a step and the
// bookkeeping that goes with it.
class tSignalsHeld {
public:
    tSignalsHeld();
    ~tSignalsHeld();
    tSignalsHeld(const tSignalsHeld&) = delete;
    tSignalsHeld& operator=(const tSignalsHeld&) = delete;

private:
    sigset_t old_;
};
