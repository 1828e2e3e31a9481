// Input and output file names: the output name made from the input, typed
// names completed with a folder and the ".qvz" extension, and the "S_" prefix
// of mail movies at 96x80.  Paths use '/' and are native (UTF-8) bytes;
// folders are kept without a trailing '/'.
#pragma once

#include <string>

namespace kobalt {

// The part before the last '/' ("" when there is none; "/" for a file at the root).
std::string folderOf(const std::string& path);
// The part after the last '/'.
std::string fileNameOf(const std::string& path);
// The file name without its extension; the extension is looked for only in
// the last path element.
std::string stemOf(const std::string& path);
// folder + '/' + name, without doubling a '/'.
std::string joinPath(const std::string& folder, const std::string& name);
// True when the name, lowered in case, ends with the (lower-case) suffix.
bool endsWithNoCase(const std::string& name, const std::string& lowerSuffix);

// The remembered folders the name rules read and update.
struct NameFolders {
  std::string readDir;   // ReadFileDir
  std::string writeDir;  // WriteFileDir
  std::string startDir;  // the folder that was current when the dialog started
};

// Output name for an input: writeDir (or the input's folder, or for a bare
// name the start-up folder, which then becomes writeDir) + stem + ".qvz".
std::string deriveOutput(const std::string& input, NameFolders& f);

// A typed input: with a folder part it sets readDir, else it gets a folder.
std::string completeInput(const std::string& input, NameFolders& f);

// A typed output: a folder in front when it has none, the input's stem when
// it names a folder, the extension ".qvz" in place of any other; writeDir
// becomes its folder.  Never changes the process's current folder.
std::string completeOutput(const std::string& output, const std::string& input, NameFolders& f);

// "S_" in front of the file name (also when it already starts with "S_").
std::string addPrefix(const std::string& output);
// Drops a leading "S_" of the file name unless the input's own stem starts
// the same way.
std::string removePrefix(const std::string& output, const std::string& input);

// True when both names lead to the same file (existing or not).
bool sameFile(const std::string& a, const std::string& b);

}  // namespace kobalt
