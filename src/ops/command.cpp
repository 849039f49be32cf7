/*
 * Chooses what to run from the arguments after the program name and turns the outcome into an exit
 * status. An exact match of command name and argument count runs the command. Otherwise the
 * message for that command, or for an unknown one, goes to err, followed by the usage, and the
 * status is 2.
 */
#include "ops/command.h"

#include <string_view>

#include "common/text.h"
#include "ops/canvasconfig.h"
#include "ops/check.h"

namespace modulon::ops {
namespace {

constexpr std::string_view kUsage =
    "usage: modulon                      start the service (configured by modulon.json)\n"
    "       modulon check                check modulon.json, its certificate, database and Canvas\n"
    "       modulon canvas-config URL    print the LTI configuration for Canvas of the service at URL\n"
    "       modulon --help               show this text\n";

// Exit status 2 marks a command line that was not understood. 1 is left for check finding an
// error.
int Usage(std::ostream& err) {
  err << kUsage;
  return 2;
}

}  // namespace

int RunCommand(std::span<char* const> args, std::ostream& out, std::ostream& err) {
  // With no arguments the command is empty, so it ends up as an unknown command with a quoted
  // empty name.
  const std::string_view command = args.empty() ? "" : args[0];
  if ((command == "--help" || command == "-h") && args.size() == 1) {
    out << kUsage;
    return 0;
  }
  if (command == "check" && args.size() == 1) {
    // The file is looked up relative to the working directory, and the checks run with CheckEnv's
    // default time limits and clock.
    return CheckFile("modulon.json", out) ? 0 : 1;
  }
  if (command == "canvas-config" && args.size() == 2) {
    auto xml = CanvasConfigXML(args[1]);
    if (!xml) {
      err << "modulon canvas-config: " << xml.error().message << "\n";
      // A bad URL also gives status 2, but here only the reason is printed, not the usage.
      return 2;
    }
    out << *xml;
    return 0;
  }
  // This is reached when a known command has the wrong number of arguments, or when the command is
  // unknown.
  if (command == "check") {
    err << "modulon check: takes no arguments\n";
  } else if (command == "canvas-config") {
    err << "modulon canvas-config: takes one argument, the service's https URL\n";
  } else {
    err << "modulon: unknown command " << Quote(command) << "\n";
  }
  return Usage(err);
}

}  // namespace modulon::ops
