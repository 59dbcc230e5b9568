/*
 * Runs a shell command and collects its standard output and exit status. shellQuoted prepares
 * arguments for the command given to runTool, and toolFailure turns the resulting ToolRun into a
 * message.
 */
#include "support/external_tool.h"

#include <sys/wait.h>

#include <cstdio>

namespace kest_test {

ToolRun runTool(const std::string & command)
{
    ToolRun run;
    FILE * pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    run.started = true;
    uint8_t buffer[1 << 16];
    size_t count;
    // Reading to the end before pclose lets the tool write all its output without blocking on a
    // full pipe.
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        run.output.insert(run.output.end(), buffer, buffer + count);
    }
    const int status = pclose(pipe);
    run.exitStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string shellQuoted(const std::string & argument)
{
    std::string quoted = "'";
    for (char c : argument) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string toolFailure(const ToolRun & run, const std::string & tool)
{
    if (!run.started) {
        return "could not start a shell for " + tool;
    }
    if (run.exitStatus == 127) {
        return tool + " is not installed (the CI setup installs it)";
    }
    if (run.exitStatus != 0) {
        return tool + " exited with status " + std::to_string(run.exitStatus);
    }
    return "ok";
}

} // namespace kest_test
