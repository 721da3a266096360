// Shared by the partition-scan tests: the hint texts and one scan of drive
// 0x80 through the scripted BIOS.
#pragma once

#include <string>

#include "disk/partitions.h"
#include "run_context.h"

namespace xtls::testing_scan {

const std::string HINT_B =
    "\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n"
    "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n"
    "Example: xtls -s/dev/hdb6\n\n"
    "To avoid this message, edit xtls and recompile (see README.TXT)\n"
    "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n";
// Block A: block B without its leading empty line and the one after the example.
const std::string HINT_A =
    "Use command line switch -s/dev/hdx[y] , where x=a,b,... is the\n"
    "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n"
    "Example: xtls -s/dev/hdb6\n"
    "To avoid this message, edit xtls and recompile (see README.TXT)\n"
    "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n";

// Runs the scan of drive 0x80 named /dev/hda in mode with partition_number;
// 1000 when the process ended (its status in exit_status).
inline int scan_drive_0x80(run_context& ctx, int16_t mode, uint16_t partition_number,
                           int* exit_status) {
    ctx.settings.operating_mode = mode;
    ctx.settings.drive_name = "/dev/hda";
    ctx.drive.drive = 0x80;
    ctx.drive.partition_number = partition_number;
    try {
        return scan_partitions(ctx);
    } catch (const process_exit& e) {
        if (exit_status) *exit_status = e.status;
        return 1000;
    }
}

}  // namespace xtls::testing_scan
