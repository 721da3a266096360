# shellcheck shell=bash
# Helpers of the tests that compare whole volumes with debugfs, sourced after
# lib.sh: a volume put into partition 1 of a hard disk, the program and
# debugfs run on it, listings and contents compared.
#
#   to_disk VOL KIB                   DISK: a hard disk holding VOL in partition 1
#                                     (at sector PART_START); PART names it for
#                                     e2fsprogs; VOL is removed
#   run NAME [ARG]...                 xt on DISK
#   dbg COMMAND                       debugfs -R COMMAND on PART
#   listing_matches DESC DIR          xtls DIR/ against debugfs ls -l DIR
#   content_matches DESC PATH FILE    xtcat PATH against FILE and debugfs cat
#                                     (CAT_PEER=no: against FILE only)
#   ext4 VOL KIB [MKE2FS_ARG]...      VOL: a fresh sparse image made by the
#                                     machine's mke2fs -t ext4; false when
#                                     mke2fs refuses (its words in
#                                     $E2E_TMP/.mke2fs)
#   new_ext4 VOL KIB [MKE2FS_ARG]...  the same, ending the test when refused
#   mount_part DIR [OPTIONS]          the partition of DISK through the
#                                     kernel's ext4 driver (read-write unless
#                                     OPTIONS say otherwise), unmounted when
#                                     the test ends; false when the kernel
#                                     refuses it (its words in $E2E_TMP/.mount)
#   EXT4_VARIANTS                     the ext4 variants xtls writes, a line
#                                     "description|mke2fs arguments" each

PART_START=63

EXT4_VARIANTS="today's defaults, 4 KiB blocks|-b 4096
today's defaults, 1 KiB blocks|-b 1024
crc16 descriptors and uninitialised groups|-b 1024 -O ^metadata_csum,^64bit,uninit_bg
without flex_bg|-b 4096 -O ^flex_bg
inline data|-b 1024 -O inline_data"

ext4() {
    local vol=$1 kib=$2
    shift 2
    rm -f "$vol"
    truncate -s "${kib}K" "$vol" || fatal "cannot create $vol"
    mke2fs -q -F -t ext4 "$@" "$vol" >"$E2E_TMP/.mke2fs" 2>&1
}

new_ext4() { ext4 "$@" || fatal "mke2fs -t ext4 ${*:3}: $(cat "$E2E_TMP/.mke2fs")"; }

mount_part() {
    mkdir -p "$1"
    timeout 30 mount -t ext4 -o "loop,offset=$OFFSET${2:+,$2}" "$DISK" "$1" >"$E2E_TMP/.mount" 2>&1 || return 1
    E2E_MOUNTS+=("$1")
}
OFFSET=$((PART_START * 512))

# to_disk VOL KIB: DISK becomes a hard disk whose partition 1 holds the
# volume; PART names that volume for the e2fsprogs tools.
disk_number=0
to_disk() {
    disk_number=$((disk_number + 1))
    DISK=$E2E_TMP/disk$disk_number.img
    "$XTLS_BIN_DIR/mkdisk" "$DISK" --heads 255 --sectors 63 --primary "83:auto:${2}K" --fill "1:$1" \
        >"$E2E_TMP/.mkdisk" 2>&1 || fatal "mkdisk: $(cat "$E2E_TMP/.mkdisk")"
    rm -f "$1"
    PART=$(in_disk "$DISK" $PART_START)
}

run() { xt XTLS_HD0="$DISK" "$@"; }
dbg() { debugfs -R "$1" "$PART" 2>/dev/null; }

# Listing lines reduced to "mode uid gid size name", mode in octal as
# debugfs shows it, sorted: ours from XT_OUT, debugfs's from ls -l.
our_entries() {
    awk '
        function mode(s,   t, m, i) {
            t = substr(s, 1, 1)
            m = (t == "d") ? 4 : (t == "-") ? 8 : (t == "l") ? 10 : (t == "p") ? 1 : (t == "c") ? 2 : \
                (t == "b") ? 6 : (t == "s") ? 12 : 0
            m *= 4096
            for (i = 2; i <= 10; i++) if (substr(s, i, 1) != "-") m += 2 ^ (10 - i)
            return sprintf("%o", m)
        }
        { print mode($1), $2, $3, $4, $10 }' "$XT_OUT" | sort
}
debugfs_entries() {
    dbg "ls -l $1" | awk 'NF >= 9 { print $2, $4, $5, $6, $9 }' | sort
}

# listing_matches DESC DIR: xtls DIR/ against debugfs ls -l DIR.
listing_matches() {
    run xtls "$2/"
    assert_status "$1: status" 0
    assert_eq "$1: entries as debugfs lists them" "$(debugfs_entries "$2")" "$(our_entries)"
}

# content_matches DESC PATH HOSTFILE: xtcat PATH against the host file and
# debugfs cat.
content_matches() {
    run xtcat "$2"
    assert_status "$1: status" 0
    assert_file_eq "$1: contents" "$3" "$XT_OUT"
    # debugfs cat pads an inline-data file of under 60 bytes to 60: where
    # such files are met, CAT_PEER=no leaves it out.
    if [[ ${CAT_PEER:-yes} == yes ]]; then
        dbg "cat $2" >"$E2E_TMP/.cat"
        assert_file_eq "$1: as debugfs reads it" "$E2E_TMP/.cat" "$XT_OUT"
    fi
}
