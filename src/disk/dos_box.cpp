#include "disk/dos_box.h"

#include "platform/platform.h"
#include "run_context.h"

namespace xtls {

namespace {

// INT 21h function 30h: AL is the major version.
uint8_t dos_major_version(run_context& ctx) {
    dos_registers regs;
    regs.ax = 0x3000;
    ctx.plat.int21(regs, nullptr);
    return static_cast<uint8_t>(regs.ax & 0xFF);
}

// INT 2Fh function 1600h, the enhanced-mode installation check: AL non-zero
// when Windows runs.
bool windows_running(run_context& ctx) {
    dos_registers regs;
    regs.ax = 0x1600;
    ctx.plat.int2f(regs);
    return (regs.ax & 0xFF) != 0;
}

// Only a Windows 9x DOS box (DOS 7 or later with Windows running) offers long
// names and needs the volume lock.
bool in_windows_dos_box(run_context& ctx) {
    return dos_major_version(ctx) > 6 && windows_running(ctx);
}

constexpr uint16_t IOCTL_GENERIC_BLOCK = 0x440D;
constexpr uint16_t LOCK_PHYSICAL_VOLUME = 0x084B;    // category 08h, minor 4Bh
constexpr uint16_t UNLOCK_PHYSICAL_VOLUME = 0x086B;  // category 08h, minor 6Bh

}  // namespace

int create_dos_file(run_context& ctx, const std::string& path) {
    dos_registers regs;
    regs.ax = in_windows_dos_box(ctx) ? 0x716C : 0x6C00;
    regs.bx = 0x0002;  // read and write, compatibility sharing mode
    regs.cx = 0x0000;  // normal file
    regs.dx = 0x0012;  // create when missing, truncate when present
    ctx.plat.int21(regs, path.c_str());
    if (regs.carry) {
        say(ctx, "Error creating long filename\n");
        return -1;
    }
    return regs.ax;
}

int lock_volume(run_context& ctx, int action) {
    const uint8_t drive = static_cast<uint8_t>(ctx.drive.drive);
    if (drive < 0x80) return 0;  // diskettes are never locked
    if (dos_major_version(ctx) < 7) return 0;
    if (!windows_running(ctx)) return 0;

    dos_registers regs;
    regs.ax = IOCTL_GENERIC_BLOCK;
    if (action == 1) {
        regs.bx = static_cast<uint16_t>(0x0100 | drive);  // lock level 1
        regs.cx = LOCK_PHYSICAL_VOLUME;
        regs.dx = 0x0001;  // write operations allowed
        ctx.plat.int21(regs, nullptr);
        if (!regs.carry && regs.ax == IOCTL_GENERIC_BLOCK) return 0;
        say(ctx, "Volume locking failed - XTPUT does not work in a Windows 9x DOS-box\n");
        end_process(-1);
    }
    regs.bx = drive;  // BH = 0
    regs.cx = UNLOCK_PHYSICAL_VOLUME;
    ctx.plat.int21(regs, nullptr);
    // The unlock is judged by the carry flag alone: a call that reports no
    // error has released the volume.
    if (!regs.carry) return 0;
    say(ctx, "Volume unlocking failed - XTPUT does not work in a Windows 9x DOS-box\n");
    end_process(-1);
}

}  // namespace xtls
