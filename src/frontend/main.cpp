// Entry point: one command per start of the program.
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "platform/host_platform.h"
#include "run_context.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = xtls::host::program_arguments(argc, argv);
    xtls::host_platform plat;
    xtls::run_context ctx(plat);
    int status;
    try {
        status = xtls::run_program(ctx, args);
    } catch (const xtls::process_exit& exit) {
        status = exit.status;
    }
    // Bytes that never reached the disk make the run a failed one.
    if (!plat.finish()) status = -1;
    return status & 0xFF;  // -1 reaches the host as 255
}
