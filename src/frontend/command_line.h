// The entry point's work: environment, operating mode, options, usage text,
// write confirmation, drive selection; then the volume is opened and the
// command dispatched.
#pragma once

#include <string>
#include <vector>

namespace xtls {

struct run_context;

// The family's names (xtcat, xtput, xtmod, xtrm) rewrite their arguments to
// the form the program parses. xtbase is answered in main.
std::vector<std::string> rewrite_front_name(const std::vector<std::string>& args);

// Runs one command with the argument list (argument 0 the program's path).
// Returns the exit status; "ends the process" arrives as process_exit.
int run_xtls(run_context& ctx, const std::vector<std::string>& args);

// Opening of the volume, path resolution and dispatch.
int open_and_dispatch(run_context& ctx);

}  // namespace xtls
