// Private temporary files: everything lives in one folder of mode 0700 made
// for this process (mkdtemp) under $TMPDIR or /tmp.
#pragma once

#include <string>

namespace vy {

// The process's private folder, made on first use; empty if it cannot be made.
std::string privateTempFolder();
// Creates a new empty file "<prefix>XXXXXX<suffix>" in `folder` (default: the
// private folder) with mode 0600 and returns its path; empty on failure.
std::string makeTempFile(const std::string& prefix, const std::string& suffix = {},
                         const std::string& folder = {});
// Creates a new private folder (mode 0700) inside `parent` (default: /tmp or $TMPDIR).
std::string makeTempFolder(const std::string& prefix, const std::string& parent = {});
// Removes a folder and everything in it (for tests and shutdown).
bool removeTree(const std::string& path);

}  // namespace vy
