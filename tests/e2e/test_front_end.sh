#!/usr/bin/env bash
# The built program's front end: usage text, option refusals, the family's
# names through links and copies, xtbase, the environment, the Windows NT
# hand-off, and the messages for drives that are not there.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

stars=$(printf '%.0s*' {1..78})
usage=$'\n'"$stars"$'\n'"XTLS/XTCAT/XTPUT version V3.3"$'\n'"$stars"$'\n'
usage+=$'XTLS lists, XTCAT reads and XTPUT writes files on Linux Extended 2 filesystems\n\n'
usage+=$'usage: xtls    [-s/dev/hd..] /LinuxPath/LinuxDir\n'
usage+=$'  or   xtcat   [-s/dev/hd..] /LinuxPath/LinuxFile [DosFile]\n'
usage+=$'  or   xtput  [-s/dev/hd..] [-f.. -u.. -g..] DosFile /LinuxPath/LinuxFile\n'
usage+=$'  or   xtmod [-s/dev/hd..] [-fMODE] [-uUID] [-gGID] /LinuxPath/LinuxFile\n'
usage+=$'  or   xtrm    [-s/dev/hd..] /LinuxPath/LinuxFile\n'
usage+=$'  or   xtbase     /LinuxBaseDirectory\n\n'
usage+=$'  or   xtls -h\n\n'
usage+=$'You can set your default Linux drive via \'set XTDISK=dev/hd..\'\n'
usage+=$'To find out which partitions you have, use\n       xtls -part\n'
usage+=$'If you have problems (especially SCSI drives!), read the README file\n'
usage+=$'Please note: In a Windows 9x DOS box XTPUT may spin off your floppy disk drive.\n'

no_geometry=$'Could not get drive\'s geometry - exiting\n'
no_source=$'You must specify a source filename (help: xtcat -h  or xtput -h)\n'
base_msg=$'The LinuxPath base directory, which you specified with \'xtbase LinuxPathBaseDirectory\', must begin with \'/\'\n'
confirm=$'\nXTPUT is experimental. It may destroy your files or even your disk!\n'
confirm+=$'USE AT YOUR OWN RISK! XTPUT will set your filesystem to \'not clear\'\n'
confirm+=$'On most installations, this will cause an automatic run of fsck when\n'
confirm+=$'you boot up Linux. If not, run fsck (e2fsck) manually!\n\n'
confirm+='Do you really want to continue [Y/N] ?  '

section "usage text"
expect_run "xtls -h" 255 "$usage" xtls -h
expect_run "-help matches -h" 255 "$usage" xtls -help
expect_run "-v first" 255 "$usage" xtls -v
expect_run "-? first" 255 "$usage" xtls '-?'
expect_run "-h after a path" 255 "$usage" xtls /etc -h
expect_run "xtcat -h" 255 "$usage" xtcat -h
expect_run "xtput -h (options go before -copy)" 255 "$usage" xtput a.txt -h /x
expect_run "xtrm -h" 255 "$usage" xtrm -h
# -v in the second place is no option: refused; behind "--" it is a path.
expect_run "-v second is an unknown option" 255 $'xtls: unknown option \'-v\' (xtls --help lists them)\n' xtls /etc -v
expect_run "-- -v is a path" 255 "$no_geometry" xtls /etc -- -v
expect_run "XTLS without / wins over -h" 255 "$base_msg" XTLS=home xtls -h

section "options refused outside their mode"
f_msg=$'\n\'-f\',\'-u\' or \'-g\' not allowed here, please try \'xtls -h\'\n'
expect_run "xtls -f644" 255 "$f_msg" xtls -f644 /x
expect_run "xtcat -u0" 255 "$f_msg" xtcat -u0 /x
expect_run "xtls -del" 255 $'\n\'-del\'not allowed here, please try \'xtls -h\'\n' xtls -del /x
expect_run "xtcat -copy" 255 $'\n\'-copy\' not allowed here, please try \'xtls -h\'\n' xtcat -cop a b
expect_run "xtput with one file" 255 $'\nYou must specify source and destination filenames\n' xtput a.txt
expect_run "xtcat without a source" 255 "$no_source" xtcat
expect_run "xtmod without a source" 255 "$no_source" xtmod -f644

section "write confirmation through the family's names"
# The question names what will change, so it comes once the volume is open.
img=$E2E_TMP/confirm.img
make_volume "$img" 1024 "" "write /dev/null x"
printf 'a\n' >"$E2E_TMP/a.txt"
on() { xt XTLS_HD0="$img" "$@"; }
XT_STDIN=$'n\n' on xtput "$E2E_TMP/a.txt" /y
assert_run "xtput asks; n refuses" 255 "Create 1 file: /y"$'\n'"$confirm"
XT_STDIN='' on xtrm /x
assert_run "xtrm asks; end of input refuses" 255 "Delete 1 file: /x"$'\n'"$confirm"
XT_STDIN=$'n\n' on xtmod -f644 -del /x
assert_run "xtmod: -del after -f deletes, so it asks" 255 "Delete 1 file: /x"$'\n'"$confirm"
XT_STDIN=$'y\n' on xtput "$E2E_TMP/a.txt" /y
assert_run "xtput asks; y copies" 0 "Create 1 file: /y"$'\n'"$confirm"$'\n'
e2fsck_clean "e2fsck after xtput" "$img"
on xtput "$E2E_TMP/a.txt" -q /z
assert_run "xtput -q after the DOS file still quiets" 0 ""
on xtmod -f644 /x
assert_run "xtmod changes without asking" 0 ""
on xtmod -del -f600 /x
assert_run "xtmod: -f after -del changes" 0 ""
XT_STDIN=$'Y\n' on xtrm /x
assert_run "xtrm asks; Y deletes" 0 "Delete 1 file: /x"$'\n'"$confirm"$'\n'
e2fsck_clean "e2fsck after xtmod and xtrm" "$img"
XT_STDIN=$'y\n' expect_run "xtrm without a path wants a source, asks nothing" 255 "$no_source" xtrm
expect_run "without a drive nothing is asked" 255 "$no_geometry" xtrm /x

section "names by copy and by path"
mkdir -p "$E2E_TMP/bin"
cp "$XTLS_BIN_DIR/xtls" "$E2E_TMP/bin/xtcat"
expect_run "a copy named xtcat reads" 255 "$no_source" "$E2E_TMP/bin/xtcat"
ln -s "$XTLS_BIN_DIR/xtls" "$E2E_TMP/bin/list"
expect_run "another name runs as xtls" 255 $'\n\'-del\'not allowed here, please try \'xtls -h\'\n' \
    "$E2E_TMP/bin/list" -del /x

section "installation"
if command -v cmake >/dev/null && [[ -f $XTLS_BIN_DIR/cmake_install.cmake ]]; then
    inst=$E2E_TMP/inst
    assert_true "cmake --install with a prefix" cmake --install "$XTLS_BIN_DIR" --prefix "$inst"
    for name in xtcat xtput xtmod xtrm xtbase; do
        assert_eq "$name is installed as a link to xtls" xtls "$(readlink "$inst/bin/$name")"
    done
    expect_run "the installed xtcat runs as xtcat" 255 "$no_source" "$inst/bin/xtcat"
else
    skip "no build tree to install from"
fi

section "xtbase"
expect_run "xtbase /home/user" 0 $'XTLS=\'/home/user\'; export XTLS\n' xtbase /home/user
expect_run "xtbase refuses a relative directory" 255 "$base_msg" xtbase home
odd="/a b/it's \$HOME"
xt xtbase "$odd"
assert_status "xtbase with quotes and blanks" 0
eval "$(cat "$XT_OUT")"
assert_eq "eval of xtbase sets XTLS exactly" "$odd" "${XTLS-unset}"
unset XTLS

section "environment and drive names"
expect_run "XTDISK unknown" 255 $'Unknown Drive Specification: /dev/xyz   0\n' XTDISK=/dev/xyz xtls /
expect_run "-s wins over XTDISK" 255 "$no_geometry" XTDISK=/dev/xyz xtls -s/dev/hdb /
expect_run "-s unknown" 255 $'Unknown Drive Specification: /dev/hdz1   0\n' xtls -s/dev/hdz1 /
expect_run "SCSI name warns" 255 $'SCSI drive support is experimental, see the README file\n'"$no_geometry" \
    xtls -s/dev/sda1 /
expect_run "-part still checks the drive name" 255 $'Unknown Drive Specification: /dev/xyz   0\n' \
    xtls -s/dev/xyz -part
long=/$(printf 'd%.0s' {1..4095})
xt xtls "$long"
assert_status "a Linux path over 4095 characters is refused" 255
assert_stdout_starts "... with its message" "Linux path too long (at most 4095 characters): "
xt XTLS="$long" xtls
assert_status "an XTLS base over 4095 characters is refused" 255

section "absent drives"
expect_run "-part without drives prints nothing" 0 "" xtls -part
expect_run "-part with a missing image prints nothing" 0 "" XTLS_HD0="$E2E_TMP/none.img" xtls -part
expect_run "-part with an empty variable prints nothing" 0 "" XTLS_HD0= xtls -part
expect_run "listing without a drive" 255 "$no_geometry" xtls /
expect_run "listing with a missing image" 255 "$no_geometry" XTLS_HD0="$E2E_TMP/none.img" xtls /
expect_run "diskette without an image" 255 "$no_geometry" xtls -s/dev/fd0 /

section "Windows NT hand-off"
nt=$E2E_TMP/nt
mkdir -p "$nt"
cp "$XTLS_BIN_DIR/xtls" "$nt/xtls"
cat >"$nt/xtlsNT" <<EOF
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a"; done >"$nt/args"
exit 3
EOF
chmod +x "$nt/xtlsNT"
# shellcheck disable=SC2016 # the $(id) must reach xtlsNT unexpanded
args=(-h "two words" '; touch '"$nt/pwned" '$(id)')
expect_run "x86 hands over, status 0, whatever xtlsNT returns" 0 "" \
    PROCESSOR_ARCHITECTURE=x86 "$nt/xtls" "${args[@]}"
assert_eq "xtlsNT gets every argument as it was" "$(printf '%s\n' "${args[@]}")" "$(cat "$nt/args" 2>/dev/null)"
assert_true "no argument reaches a shell" test ! -e "$nt/pwned"
expect_run "X86 does not hand over" 255 "$usage" PROCESSOR_ARCHITECTURE=X86 "$nt/xtls" -h

finish
