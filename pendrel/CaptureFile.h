// The file of a recording, "capture.wav", created in the directory the host names.
//
// A recording always goes into a new regular file. An entry of that name that is a regular file
// or a symbolic link is replaced as a directory entry: a link goes, never what it points to. Any
// other kind of entry (a FIFO, a socket, a device, a directory) stays as it is and the file cannot
// be created, so the request thread never blocks on a FIFO and never writes into a device. Links
// among the path's directories are followed: the host names the directory.
//
// The directory is opened once, and the file is created through that descriptor, so that a later
// removal reaches the directory the file was made in even when the host's path has been renamed
// or re-pointed since.
#pragma once

#include <filesystem>

namespace pendrel {

// Opens the directory at dir (links followed; "" is the current directory) as a descriptor for
// the *at calls (O_PATH, close-on-exec) that the caller owns; -1 with errno set when it cannot.
int openCaptureDirectory(const std::filesystem::path& dir);

// Creates name in the directory dirFd as a new, empty regular file open for writing
// (close-on-exec) and returns its descriptor, which the caller owns; -1 with errno set when it
// cannot.
int createCaptureFile(int dirFd, const char* name);

}  // namespace pendrel
