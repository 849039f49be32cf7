#pragma once
// The commands beside the service: `modulon check`, `modulon canvas-config URL`
// and `modulon --help`. Without arguments modulon starts the service instead.
#include <ostream>
#include <span>

namespace modulon::ops {

// Runs the command that args (the arguments after the program's name, at
// least one) name and returns the exit status: 0 done, 1 check found an
// error, 2 a command or its argument that is not understood (the usage then
// goes to err).
int RunCommand(std::span<char* const> args, std::ostream& out, std::ostream& err);

}  // namespace modulon::ops
