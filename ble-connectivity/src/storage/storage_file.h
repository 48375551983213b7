#pragma once
// File-system steps of the storage: the one lock of its files, the durable
// write, the preserver command and keeping unreadable files aside.

#include <mutex>
#include <string>

namespace qorv::storage_file {

// Serialises loading and every write of the storage files in the process.
std::mutex& Mutex();

// Creates or truncates `file`, writes `content` and flushes it to the disk.
// Throws "Failed to save data: Can't to open file [file]" or
// "Failed to save data [file]".
void WriteDurably(std::string const& file, std::string const& content);

// Makes a rename into the directory of `file` durable; best effort.
void SyncDirectoryOf(std::string const& file);

// Runs `exe` with `path` as its one argument, without a shell, and waits.
// Throws "Failed launch of [exe path]; rc = N" for a non-zero exit code (128
// plus the signal number for a killed process) and
// "Failed launch of [exe path]: <reason>" when it cannot be started.
void RunPreserver(std::string const& exe, std::string const& path);

// Renames (or, with `copy`, copies) the regular file `file` to an unused
// name beside it and returns that name; empty when there is no regular file.
std::string KeepAside(std::string const& file, bool copy = false);

}  // namespace qorv::storage_file
