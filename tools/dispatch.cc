// The encode and decode command lines as given, sorted out: where the output goes (OUT, -o, -),
// one file or a batch into a folder, and the threads each file gets.
#include <sys/stat.h>


#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "input_file.h"
#include "options.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time does not disturb the result.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A failure before any file is read: its one line, and with --json the same as a document.
int refuse(bool json, int code, const std::string & message)
{
    // Printed with or without --json. The code is handed back so that a caller can refuse and
    // return in one statement.
    reportError(message);
    if (json) {
        printJsonFailure("", message, code, KEST_RESULT_OK, "");
    }
    return code;
}

// Creates the batch's folder when it does not exist yet (not its parents).
bool makeFolder(const std::string & folder, std::string * error)
{
    // EEXIST counts as success, so a batch can be repeated into the same folder.
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        return true;
    }
    *error = "cannot create the folder " + folder + ": " + strerror(errno);
    return false;
}

// Each output of a batch gets its own name: two inputs of the same stem would overwrite each other.
bool checkBatch(const std::vector<std::string> & inputs, const std::string & folder, const std::string & extension, std::string * error)
{
    std::set<std::string> outputs;
    for (const std::string & input : inputs) {
        if (input == "-") {
            *error = "standard input (-) cannot be part of a batch: give file names";
            return false;
        }
        // The set compares whole output paths: for the folder out and .avif, a/x.png and b/x.jpg
        // both give out/x.avif, and the second insert fails.
        if (!outputs.insert(outputInFolder(folder, input, extension)).second) {
            *error = "two inputs would both become " + outputInFolder(folder, input, extension) + ": convert them into different folders";
            return false;
        }
    }
    return true;
}

// Prints the documents of a --json run: one as it is, several as an array.
void printDocuments(const std::vector<std::string> & documents, bool asArray)
{
    std::string text = asArray ? "[\n" : "";
    for (size_t i = 0; i < documents.size(); ++i) {
        // Each document but the last is followed by a comma, since JSON allows none before the
        // closing bracket.
        text += documents[i] + (asArray && i + 1 < documents.size() ? ",\n" : "\n");
    }
    text += asArray ? "]\n" : "";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// Decodes each input as a run of its own. Options and names are checked before the folder is made,
// so a batch refused for them leaves nothing on disk.
int decodeBatch(const DecodeOptions & options, const std::vector<std::string> & inputs, const std::string & folder)
{
    const std::string extension = options.format == "y4m" ? ".y4m" : ".png";
    std::string error;
    if (options.allFrames && extension == ".png") {
        return refuse(options.json, kExitUsageError, "--all-frames writes one PNG per frame, which a batch cannot name: give --format y4m, or one input");
    }
    if (!checkBatch(inputs, folder, extension, &error)) {
        return refuse(options.json, kExitUsageError, error);
    }
    if (!makeFolder(folder, &error)) {
        return refuse(options.json, kExitIOError, error);
    }
    const Clock::time_point start = Clock::now();
    // Sized before the workers start, so that each fills its own slot without a lock and the
    // documents come out in the order of the inputs, whichever file ends first.
    std::vector<std::string> documents(inputs.size());
    const std::vector<int> codes = runBatch(inputs.size(), options.jobs, !options.quiet, [&](size_t i) {
        // A copy for each file, because several workers read the shared options at once.
        DecodeOptions file = options;
        file.input = inputs[i];
        file.output = outputInFolder(folder, inputs[i], extension);
        file.threads = threadsPerFile(options.threads, options.jobs);
        // The batch draws a single line for all files; lines from each decode would mix with it.
        file.showProgress = false;
        return runDecode(file, &documents[i]);
    });
    // Each worker has been joined by now, so the documents are complete.
    if (options.json) {
        printDocuments(documents, true);
    }
    return summarizeBatch(codes, secondsSince(start), options.quiet);
}

// Takes the same steps as decodeBatch(): refuse, check the names, make the folder, run. The job
// returns what runEncode() gives and collects no documents here.
int encodeBatch(const EncodeOptions & options, const std::vector<std::string> & inputs, const std::string & folder)
{
    std::string error;
    if (!options.framePattern.empty()) {
        return refuse(options.json, kExitUsageError, "--frames makes one sequence: give a file as the output, not a folder");
    }
    if (!checkBatch(inputs, folder, ".avif", &error)) {
        return refuse(options.json, kExitUsageError, error);
    }
    if (!makeFolder(folder, &error)) {
        return refuse(options.json, kExitIOError, error);
    }
    const Clock::time_point start = Clock::now();
    const std::vector<int> codes = runBatch(inputs.size(), options.jobs, !options.quiet && !options.json, [&](size_t i) {
        std::string reason;
        int code = kExitOk;
        // Checked inside the job, so that an unreadable input costs just its own file and the
        // others go on.
        if (!checkReadable(inputs[i], &reason, &code)) {
            reportError(reason);
            return code;
        }
        EncodeOptions file = options;
        // Replaces the full list, which would otherwise make each job take the inputs of the whole
        // batch.
        file.inputs = { inputs[i] };
        file.output = outputInFolder(folder, inputs[i], ".avif");
        file.threads = threadsPerFile(options.threads, options.jobs);
        file.showProgress = false;
        return runEncode(file);
    });
    return summarizeBatch(codes, secondsSince(start), options.quiet || options.json);
}

} // namespace

// Without -o the last path is the output: "a.avif b.png" reads a.avif and writes b.png. The
// options are taken by value because the chosen input, output and threads are stored in them.
int runDecodeCommand(DecodeOptions options)
{
    std::vector<std::string> inputs = options.paths;
    std::string output = options.outputOption;
    if (output.empty()) {
        if (inputs.size() < 2) {
            return refuse(options.json, kExitUsageError, "OUT is required: give IN OUT, or -o OUT (-o FOLDER/ for several inputs)");
        }
        output = inputs.back();
        inputs.pop_back();
    }
    // "-" is tested first, so that it means standard output even where a folder has that name.
    if (output != "-" && isFolderOutput(output)) {
        return decodeBatch(options, inputs, output);
    }
    if (inputs.size() != 1) {
        return refuse(options.json, kExitUsageError, "several inputs need a folder for their outputs: -o FOLDER/");
    }
    if (options.json && output == "-") {
        // Passes false so that no JSON goes to standard output, which was given to the picture.
        return refuse(false, kExitUsageError, "--json prints on standard output, where the picture goes: give an output file");
    }
    options.input = inputs.front();
    options.output = output;
    // One job, so without a number asked for the file gets the processors to itself, up to 64.
    options.threads = threadsPerFile(options.threads, 1);
    std::string document;
    const int code = runDecode(options, &document);
    if (options.json) {
        printDocuments({ document }, false);
    }
    return code;
}

// Differs from decoding in that several inputs may go into one output file.
int runEncodeCommand(EncodeOptions options)
{
    std::vector<std::string> inputs = options.inputs;
    std::string output = options.outputOption;
    // A single path becomes the output and leaves no inputs. The number of inputs is not checked
    // here, so runEncode() receives that case as it is.
    if (output.empty() && !inputs.empty()) {
        output = inputs.back();
        inputs.pop_back();
    }
    if (output != "-" && !output.empty() && isFolderOutput(output)) {
        return encodeBatch(options, inputs, output);
    }
    if (options.json && output == "-") {
        return refuse(false, kExitUsageError, "--json prints on standard output, where the AVIF file goes: give an output file");
    }
    // All inputs serve one output, so the first unreadable one ends the command before any
    // encoding; in a batch it would fail alone.
    for (const std::string & input : inputs) {
        std::string error;
        int code = kExitOk;
        if (!checkReadable(input, &error, &code)) {
            return refuse(options.json, code, error);
        }
    }
    options.inputs = inputs;
    options.output = output;
    options.threads = threadsPerFile(options.threads, 1);
    return runEncode(options);
}
