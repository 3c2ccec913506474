// tarvex-cli: inspecting, compressing and decompressing modules without a display.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Runs one command line (without the program name). Returns the exit
// status: 0 success, 1 a file failed (or the report could not be written),
// 2 usage error, 3 the encoder failed on some samples (they stay as deltas),
// 130 interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT). 130 wins over 1, and 1
// over 3. Installs its handler of those signals (and ignores SIGPIPE) for the
// rest of the program.
int RunCli(std::vector<std::string> arguments, std::ostream& out, std::ostream& err);
