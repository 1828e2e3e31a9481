// Private temporary files: everything lives in one folder of mode 0700 made
// for this process (mkdtemp) under $TMPDIR or /tmp.
//
// A folder made under the temporary root is marked with its owner: a lock
// file that this process holds for as long as it runs.  Folders whose owner
// is gone (a killed conversion) are removed when the next process makes its
// private folder, together with the files noted in them (below).
#pragma once

#include <string>

namespace vy {

// $TMPDIR when it names an existing, writable folder by an absolute path,
// else /tmp (as POSIX tools do).
std::string tempRoot();
// The process's private folder, made on first use; empty if it cannot be made.
// The first call also removes the stale folders of processes that are gone.
std::string privateTempFolder();
// Creates a new empty file "<prefix>XXXXXX<suffix>" in `folder` (default: the
// private folder) with mode 0600 and returns its path; empty on failure.
std::string makeTempFile(const std::string& prefix, const std::string& suffix = {}, const std::string& folder = {});
// Creates a new private folder (mode 0700) inside `parent` (default: the
// temporary root, where the folder is marked with this process as its owner).
std::string makeTempFolder(const std::string& prefix, const std::string& parent = {});
// Removes a folder and everything in it (for tests and shutdown), with the
// files noted in it.
bool removeTree(const std::string& path);

// A temporary file outside the private folder (a movie being written beside
// the name it will get) is noted in the private folder, so that it is removed
// with that folder if this process dies before it removes the file itself.
// Returns the note (empty when none could be made); forgetTempFile drops it.
std::string noteTempFile(const std::string& path);
void forgetTempFile(const std::string& note);

// Removes the folders under the temporary root whose owner process is gone
// (and unmarked folders of the suite's own kinds untouched for a day).  Returns how many were removed.  Done by privateTempFolder().
int removeStaleTempFolders();

}  // namespace vy
