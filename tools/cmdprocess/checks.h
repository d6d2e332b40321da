// What `cmdprocess play` checks before it asks a child for anything, so that a source or a folder
// that cannot work is one line at once rather than a command the child never acknowledges.
#pragma once

#include <string>

namespace cmdtool {

// Why the child could not play `source`, or "" when nothing is known against it. A pattern must
// be "pattern:WIDTHxHEIGHT"; anything else must be a readable file, and a .y4m file (any file, for
// the sample child) must open as the sample child opens it: a YUV4MPEG2 header it reads and at
// least one whole frame.
std::string SourceProblem(const std::string& source, bool sampleChild);
// True for what the sample child plays (the built-in pattern, a .y4m file); the decoding child
// plays the rest.
bool IsSampleSource(const std::string& source);
// Why files cannot be created in `dir`, or "": a file is made there and removed again.
std::string FolderProblem(const std::string& dir);
// Why `path` cannot be written, or "": it is opened for appending, and removed again when it was
// not there before.
std::string FileProblem(const std::string& path);

}  // namespace cmdtool
