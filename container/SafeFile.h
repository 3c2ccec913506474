// Writing a file so that a failure never damages an existing one: the
// content goes to a temporary file beside the target, which is renamed into
// place only when everything was written.
#pragma once

#include <functional>
#include <string>

#include "container/Streams.h"

// Calls write with a stream over the temporary file; on success renames it
// to path. On any failure the temporary file is removed and the error passes
// on; path keeps its old content. "Cannot create file %s" when the
// temporary file cannot be made or the rename fails. A symbolic link is
// written through: its target is replaced and the link stays. A target that
// exists and is not a regular file (a device, a FIFO, a folder) is refused.
void SaveFileAtomically(const std::string& path, const std::function<void(tStream&)>& write);
// The file a save onto path replaces: path with its symbolic links followed.
// "Cannot create file %s: not a regular file" for anything but a regular
// file or a name not yet taken.
std::string ResolveSaveTarget(const std::string& path);
