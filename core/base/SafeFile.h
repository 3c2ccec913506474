// Writing a file so that a failure never damages an existing one: the
// content goes to a temporary file beside the target, which is renamed into
// place only when everything was written.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "core/base/Streams.h"

// Calls write with a stream over the temporary file (".tarvex-XXXXXX" in the
// target's folder, short, so that any name the folder takes can be saved);
// on success renames it to path. On any failure the temporary file is
// removed and the error passes on; path keeps its old content. "Cannot
// create file %s: <reason>" when the temporary file cannot be made or the
// rename fails, "Stream write error: %s: <reason>" when a write fails.
//
// The path is followed one name at a time from an open folder, never by the
// system's own lookup: every symbolic link on the way, in a folder or at the
// end, is followed by the rule of ResolveSaveTarget, and the file is made
// and renamed within the folder so reached, so that a link swapped in
// meanwhile leads nowhere. A symbolic link at the end is written through: its
// target is replaced and the link stays. A target that exists and is not a
// regular file (a device, a FIFO, a folder) is refused.
//
// A file that is replaced keeps its mode, its owner and its group (the new
// file is given them before the rename); when they cannot be given (a user
// replacing another user's file), the save is refused, saying so. A new file
// takes the usual mode (0666 less the umask), and never a permission bit
// that `source`, the file the content comes from, lacks.
//
// renamed, when given, runs right after the rename with SIGINT and the like
// held back (see tSignalsHeld), so that a handler sees the file either not
// yet in place or in place and noted as such.
void SaveFileAtomically(const std::string& path, const std::function<void(tStream&)>& write,
                        const std::function<void()>& renamed = {}, const std::string& source = "");
// The file a save onto path replaces: path with its symbolic links followed,
// as a path to show. "Cannot create file %s: not a regular file" for
// anything but a regular file or a name not yet taken. In a folder that is
// sticky and world-writable (/tmp), a link is followed only when it belongs
// to this user or to the folder's owner, as the kernel follows links there
// (protected_symlinks); any other is refused, naming it. The rule holds for
// every link of the path, the folders' as much as the file's.
std::string ResolveSaveTarget(const std::string& path);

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
