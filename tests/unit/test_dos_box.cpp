// The Windows 9x DOS-box precautions over the scripted DOS: which create
// service is used, when the physical volume is locked, and the registers.
#include <gtest/gtest.h>

#include "disk/dos_box.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

// A scripted DOS together with the run context that works on it. plat has to stay declared above
// ctx: members are initialised in declaration order, and ctx is built from plat. The drive number
// goes straight into the context.
struct dos_machine {
    scripted_platform plat;
    run_context ctx{plat};
    dos_machine(uint8_t dos_major, bool windows, uint16_t drive) {
        plat.dos_major = dos_major;
        plat.windows = windows;
        ctx.drive.drive = drive;
    }
    // The INT 21h calls other than the version query.
    std::vector<dos_registers> service_calls() const {
        std::vector<dos_registers> calls;
        // AH holds the function number: 3000h >> 8 is 30h and is dropped, 6C00h gives 6Ch and is
        // kept. The tests can so count calls exactly, however often the code under test asks for
        // the version.
        for (const dos_registers& r : plat.int21_calls)
            if ((r.ax >> 8) != 0x30) calls.push_back(r);
        return calls;
    }
};

// One machine and what is expected on it. The create test and the lock test both walk the table,
// so a new row must fill in the expectations of both.
struct machine_case {
    const char* name;
    uint8_t dos_major;
    bool windows;
    uint16_t drive;
    uint16_t create_function;  // AX of the create call
    bool locks;                // lock_volume issues the 440Dh calls
};

// DOS 6 with Windows and DOS 7 without it both stay with 6C00h, so 716Ch needs the version and
// Windows together. The diskette row separates the two decisions: it gets the long-name service
// but no lock. The 0x81 rows would expose a drive number fixed at 0x80.
const machine_case MACHINES[] = {
    {"plain DOS 6, hard disk", 6, false, 0x80, 0x6C00, false},
    {"DOS 6 under Windows 3.x", 6, true, 0x80, 0x6C00, false},
    {"DOS 7 without Windows", 7, false, 0x80, 0x6C00, false},
    {"Windows 9x box, diskette", 7, true, 0x00, 0x716C, false},
    {"Windows 9x box, hard disk 0x80", 7, true, 0x80, 0x716C, true},
    {"Windows 9x box, hard disk 0x81", 7, true, 0x81, 0x716C, true},
    {"DOS 8 box, hard disk 0x81", 8, true, 0x81, 0x716C, true},
};

TEST(CreateDosFile, PicksTheServiceByVersionAndWindows) {
    for (const machine_case& m : MACHINES) {
        SCOPED_TRACE(m.name);
        dos_machine dos(m.dos_major, m.windows, m.drive);
        const int handle = create_dos_file(dos.ctx, "LONG NAME.TXT");
        EXPECT_GE(handle, 0);
        const auto calls = dos.service_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ax, m.create_function);
        // BX 2 asks for read and write access, CX 0 for an ordinary file, and DX 0012h joins
        // 0010h, create if missing, with 0002h, truncate if present. Both services take these
        // registers alike.
        EXPECT_EQ(calls[0].bx, 0x0002);
        EXPECT_EQ(calls[0].cx, 0x0000);
        EXPECT_EQ(calls[0].dx, 0x0012);
        EXPECT_EQ(dos.plat.files.count("LONG NAME.TXT"), 1u);
        EXPECT_EQ(dos.plat.stdout_text, "");
        // The handle is writable.
        const uint8_t byte = 'x';
        EXPECT_EQ(dos.plat.write_file(handle, &byte, 1), 1);
        EXPECT_EQ(dos.plat.files["LONG NAME.TXT"], std::vector<uint8_t>{'x'});
    }
}

TEST(CreateDosFile, TruncatesAnExistingFile) {
    dos_machine dos(7, true, 0x80);
    dos.plat.files["OLD.TXT"] = {1, 2, 3, 4};
    const int handle = create_dos_file(dos.ctx, "OLD.TXT");
    ASSERT_GE(handle, 0);
    // The four old bytes go at the create itself, before anything is written. The lone 9
    // afterwards shows that writing starts at offset 0 and that no old tail remains.
    EXPECT_TRUE(dos.plat.files["OLD.TXT"].empty());
    const uint8_t byte = 9;
    dos.plat.write_file(handle, &byte, 1);
    EXPECT_EQ(dos.plat.files["OLD.TXT"], std::vector<uint8_t>{9});
}

TEST(CreateDosFile, FailureSaysSoWhicheverServiceWasUsed) {
    // With DOS 7 the Windows flag alone chooses the service. A failed create returns -1 to its
    // caller, unlike a refused lock, which ends the process.
    for (const bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "716Ch" : "6Ch");
        dos_machine dos(7, windows, 0x80);
        dos.plat.create_fails = true;
        EXPECT_EQ(create_dos_file(dos.ctx, "X.TXT"), -1);
        EXPECT_EQ(dos.plat.stdout_text, "Error creating long filename\n");
        EXPECT_EQ(dos.plat.files.count("X.TXT"), 0u);
    }
}

TEST(LockVolume, LocksOnlyAHardDiskInAWindowsBox) {
    for (const machine_case& m : MACHINES) {
        SCOPED_TRACE(m.name);
        dos_machine dos(m.dos_major, m.windows, m.drive);
        // Both calls return 0 and print nothing even where no lock is issued, so a caller need not
        // ask about the machine first.
        EXPECT_EQ(lock_volume(dos.ctx, 1), 0);
        EXPECT_EQ(lock_volume(dos.ctx, 0), 0);
        EXPECT_EQ(dos.plat.stdout_text, "");
        const auto calls = dos.service_calls();
        if (!m.locks) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].ax, 0x440D);
        // BH carries lock level 1 and BL the drive: for 0x81 that is 0x0100 | 0x81 = 0x0181. The
        // unlock below passes the drive alone, 0x0081.
        EXPECT_EQ(calls[0].bx, 0x0100 | m.drive);
        EXPECT_EQ(calls[0].cx, 0x084B);
        EXPECT_EQ(calls[0].dx, 0x0001);
        EXPECT_EQ(calls[1].ax, 0x440D);
        EXPECT_EQ(calls[1].bx, m.drive);
        EXPECT_EQ(calls[1].cx, 0x086B);
    }
}

// Runs f, which must end the process; returns the status it ended with.
template <typename F>
int exit_status(F f) {
    // The end of the process arrives as a process_exit exception. Any other exception passes
    // through to the test framework.
    try {
        f();
    } catch (const process_exit& e) {
        return e.status;
    }
    // Reached only when f returned. The failure is recorded here because the 0 returned below
    // could pass for a real exit status.
    ADD_FAILURE() << "the process did not end";
    return 0;
}

TEST(LockVolume, RefusedLockEndsTheRun) {
    const char* message = "Volume locking failed - XTPUT does not work in a Windows 9x DOS-box\n";
    {
        SCOPED_TRACE("carry set");
        dos_machine dos(7, true, 0x80);
        dos.plat.lock_carry = true;
        EXPECT_EQ(exit_status([&] { lock_volume(dos.ctx, 1); }), -1);
        EXPECT_EQ(dos.plat.stdout_text, message);
    }
    {
        SCOPED_TRACE("carry clear, AX changed");
        dos_machine dos(7, true, 0x80);
        // AX comes back as 1 instead of the 440Dh that went in. With carry clear, a check of the
        // carry alone would take this for a granted lock.
        dos.plat.lock_ax = 0x0001;
        EXPECT_EQ(exit_status([&] { lock_volume(dos.ctx, 1); }), -1);
        EXPECT_EQ(dos.plat.stdout_text, message);
    }
}

TEST(LockVolume, UnlockIsJudgedByTheCarryAlone) {
    {
        SCOPED_TRACE("no error reported, whatever AX holds");
        // 440Dh is AX unchanged; the other two values would count as a refusal if unlocking were
        // judged the way locking is.
        for (const uint16_t ax : {uint16_t{0x440D}, uint16_t{0x0000}, uint16_t{0xFFFF}}) {
            dos_machine dos(7, true, 0x80);
            dos.plat.unlock_ax = ax;
            EXPECT_EQ(lock_volume(dos.ctx, 0), 0);
            EXPECT_EQ(dos.plat.stdout_text, "");
        }
    }
    {
        SCOPED_TRACE("error reported");
        dos_machine dos(7, true, 0x80);
        dos.plat.unlock_carry = true;
        dos.plat.unlock_ax = 0x0001;
        EXPECT_EQ(exit_status([&] { lock_volume(dos.ctx, 0); }), -1);
        EXPECT_EQ(dos.plat.stdout_text,
                  "Volume unlocking failed - XTPUT does not work in a Windows 9x DOS-box\n");
    }
    {
        SCOPED_TRACE("any action but 1 unlocks");
        dos_machine dos(7, true, 0x80);
        EXPECT_EQ(lock_volume(dos.ctx, 2), 0);
        const auto calls = dos.service_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].cx, 0x086B);
    }
}

}  // namespace
}  // namespace xtls
