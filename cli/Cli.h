// tarvex-cli: inspecting, compressing and decompressing modules without a display.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Runs one command line (without the program name). Returns the exit
// status: 0 success, 1 failure, 2 usage error.
int RunCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
