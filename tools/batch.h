// Many files in one command: `kest encode IN... -o FOLDER/` and `kest decode IN... -o FOLDER/`
// convert each input on its own, several at once (-j), go on past a file that fails and end with a
// summary. Plain worker threads take the next file from an atomic index and write their result in
// a slot of their own, so nothing is locked.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Whether an output names a folder: it ends with '/' or is an existing directory.
bool isFolderOutput(const std::string & output);

// FOLDER/<stem of input><extension>, for example out/photo.avif for photos/photo.png.
std::string outputInFolder(const std::string & folder, const std::string & input, const std::string & extension);

// Threads for one file's codec and conversion: the asked number, else the processors divided
// between the files converted at once (at least 1).
int threadsPerFile(int asked, unsigned jobs);

// Runs convert(i) for every file i, jobs at once, and returns each exit code. With showProgress a
// line counts the files done.
std::vector<int> runBatch(size_t count, unsigned jobs, bool showProgress, const std::function<int(size_t)> & convert);

// "12 files: 11 done, 1 failed (3.4 s)" on standard error; returns the worst exit code.
int summarizeBatch(const std::vector<int> & codes, double seconds, bool quiet);
