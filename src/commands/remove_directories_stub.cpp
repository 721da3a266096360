/*
 * Defines two commands that do nothing and report failure.
 */
#include "commands/commands.h"
#include "run_context.h"
namespace xtls {
int move_paths(run_context&) { return -1; }
int delete_trees(run_context&) { return -1; }
}
