#include "commands/commands.h"
#include "run_context.h"
namespace xtls {
int move_paths(run_context&) { return -1; }
}
