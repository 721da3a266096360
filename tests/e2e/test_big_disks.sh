#!/usr/bin/env bash
# Disks of today, made by sfdisk and sgdisk: 20 GiB MBR and GPT disks with
# partitions above the 8.4 GB that cylinder/head/sector addressing reaches,
# logical partitions 5 to 12 and GPT entries 10 and 128 chosen by number, a
# damaged primary GPT header (the backup serves) and both damaged (no
# partition), entries that point outside the disk, a hybrid MBR, a 3 TiB GPT
# disk with a volume above 2 TiB, and a volume image without any partition
# table. Every image is sparse; writes must change no byte outside their
# partition (the image's data outside it is hashed before and after).
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

for tool in sfdisk sgdisk python3; do
    command -v "$tool" >/dev/null || skip_all "$tool is not installed (tools/deps.sh installs it)"
done

VOL_KIB=8192
VOL_SECTORS=$((VOL_KIB * 2))
GIB=$((2 * 1024 * 1024)) # sectors

# ------------------------------------------------------------------ helpers

# volume OUT ID: a fresh volume whose /id file holds ID.
volume() {
    printf '%s' "$2" >"$E2E_TMP/.id"
    make_volume "$1" $VOL_KIB "" "write $E2E_TMP/.id id"
}

# A checksum of IMAGE's data outside sectors [FIRST, FIRST + COUNT): every
# data extent (found with SEEK_DATA, so sparse images cost only what they
# hold) outside that range, with its place. A write outside the range
# changes it, in a hole or not.
outside_sum() {
    python3 - "$@" <<'EOF'
import hashlib, os, sys
path, first, count = sys.argv[1], int(sys.argv[2]) * 512, int(sys.argv[3]) * 512
h = hashlib.sha256()
with open(path, 'rb') as f:
    fd = f.fileno()
    end = os.fstat(fd).st_size
    h.update(str(end).encode())
    pos = 0
    while pos < end:
        try:
            data = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(fd, data, os.SEEK_HOLE)
        for lo, hi in ((data, min(hole, first)), (max(data, first + count), hole)):
            at = lo
            while at < hi:
                n = min(hi - at, 1 << 20)
                chunk = os.pread(fd, n, at)
                # Zeros read from an allocated extent are the same bytes as a
                # hole: only non-zero chunks count, with their place.
                if chunk.strip(b'\0'):
                    h.update(at.to_bytes(8, 'little') + chunk)
                at += n
        pos = hole
print(h.hexdigest())
EOF
}

# gpt_entry_bounds IMAGE ENTRY FIRST LAST: rewrites an entry's first and
# last sector in both entry arrays and seals both headers again, as a
# faulty partitioning tool would leave them.
gpt_entry_bounds() {
    python3 - "$@" <<'EOF'
import struct, sys, zlib
path, number, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(path, 'r+b') as f:
    f.seek(0, 2)
    total = f.tell() // 512
    for at in (1, total - 1):
        f.seek(at * 512)
        header = bytearray(f.read(512))
        size, = struct.unpack_from('<I', header, 12)
        entries_lba, count, entry_size = struct.unpack_from('<QII', header, 72)
        f.seek(entries_lba * 512)
        array = bytearray(f.read(count * entry_size))
        struct.pack_into('<QQ', array, (number - 1) * entry_size + 32, first, last)
        f.seek(entries_lba * 512)
        f.write(array)
        struct.pack_into('<I', header, 88, zlib.crc32(array) & 0xffffffff)
        struct.pack_into('<I', header, 16, 0)
        struct.pack_into('<I', header, 16, zlib.crc32(bytes(header[:size])) & 0xffffffff)
        f.seek(at * 512)
        f.write(header)
EOF
}

mbr_line() { # NUMBER TYPE_NAME SECTORS: a partition whose CHS bytes are the 1023 stand-in
    printf '#%2d Type:%s   %4dMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s\n' \
        "$1" "$2" $(($3 >> 11)) 1023 254 63 1023 254 63 ""
}
gpt_line() { # NUMBER TYPE FIRST LAST NAME
    printf '#%2d Type:%-20s %6dMB from LBA=%d to LBA=%d %s\n' "$1" "$2" $((($4 - $3 + 1) >> 11)) "$3" "$4" "$5"
}
disk_line() { printf '##### Disk %3d : CHS=%4d:%4d:%4d\n' "$@"; }

# start_of DISK NUMBER: a partition's first sector, as sfdisk reads it.
start_of() {
    sfdisk -d "$1" 2>/dev/null | sed -n "s|^$1$2 *: *start= *\([0-9]*\),.*|\1|p"
}

# write_check DESC DISK NAME START: xtput into the partition NAME at START;
# the file arrives, e2fsck finds nothing, no byte outside the volume moved.
write_check() {
    local desc=$1 disk=$2 name=$3 start=$4 before
    before=$(outside_sum "$disk" "$start" $VOL_SECTORS)
    printf 'written to %s\n' "$name" >"$E2E_TMP/new.txt"
    XT_STDIN=y xt XTLS_HD0="$disk" xtput "-s$name" "$E2E_TMP/new.txt" /new.txt
    assert_status "$desc: xtput" 0
    assert_eq "$desc: debugfs reads the file back" "written to $name" \
        "$(debugfs_cat "$(in_disk "$disk" "$start")" /new.txt)"
    e2fsck_clean "$desc: e2fsck -fn" "$(in_disk "$disk" "$start")"
    assert_eq "$desc: no byte outside the partition changed" "$before" \
        "$(outside_sum "$disk" "$start" $VOL_SECTORS)"
}

hint_b=$'\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n'
hint_b+=$'Linux harddisk and y=1,2,... (may be omitted) is your partition number\n'
hint_b+=$'Example: xtls -s/dev/hdb6\n\n'
hint_b+=$'To avoid this message, edit xtls and recompile (see README.TXT)\n'
hint_b+=$'If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n'

# ------------------------------------------------------------ MBR, 20 GiB

section "MBR disk of 20 GiB: a primary at 12 GiB, logical partitions 5 to 12"
mbr=$E2E_TMP/mbr.img
truncate -s 20G "$mbr"
{
    echo "label: dos"
    echo "start=2048, size=204800, type=c"
    echo "start=$((12 * GIB)), size=$VOL_SECTORS, type=83"
    echo "start=$((13 * GIB)), type=5"
    for n in 5 6 7 8 9 10 11 12; do
        if ((n == 6)); then echo "$mbr$n : size=$VOL_SECTORS, type=82"; else echo "$mbr$n : size=$VOL_SECTORS, type=83"; fi
    done
} | sfdisk -q "$mbr" >"$E2E_TMP/.sfdisk" 2>&1 || fatal "sfdisk: $(cat "$E2E_TMP/.sfdisk")"
for n in 2 5 9 11 12; do
    volume "$E2E_TMP/v.img" "mbr$n"
    put_volume "$mbr" "$(start_of "$mbr" $n)" "$E2E_TMP/v.img"
done
(($(start_of "$mbr" 12) > 8 * GIB)) || fatal "sfdisk put partition 12 below 8 GiB"

want=$(disk_line 128 1024 255 63)$'\n'
want+=$(printf '#%2d Type:%s   %4dMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s' 1 "Win9x FAT32" 100 0 32 33 12 223 19 "")$'\n'
want+=$(mbr_line 2 "Linux EXT2 " $VOL_SECTORS)$'\n'
for n in 5 6 7 8 9 10 11 12; do
    if ((n == 6)); then want+=$(mbr_line $n "Linux Swap " $VOL_SECTORS)$'\n'; else want+=$(mbr_line $n "Linux EXT2 " $VOL_SECTORS)$'\n'; fi
done
expect_run "-part lists the primaries and the logical partitions 5 to 12" 0 "$want" XTLS_HD0="$mbr" xtls -part

for row in "/dev/hda mbr2" "/dev/hda2 mbr2" "/dev/hda5 mbr5" "/dev/hda9 mbr9" "/dev/hda11 mbr11" \
    "/dev/hda12 mbr12"; do
    read -r name id <<<"$row"
    expect_run "-s$name reads its own volume" 0 "$id" XTLS_HD0="$mbr" xtcat "-s$name" /id
done
expect_run "-s/dev/hda6 is swap: every Linux partition is named" 255 \
    $'\nCould not find Linux partition on /dev/hda6\n'"$(for n in 2 5 7 8 9 10 11 12; do echo "Found Linux at partition number $n"; done)"$'\n'"$hint_b" \
    XTLS_HD0="$mbr" xtls -s/dev/hda6 /id
write_check "MBR partition 12 above 8 GiB" "$mbr" /dev/hda12 "$(start_of "$mbr" 12)"
write_check "MBR partition 2 at 12 GiB" "$mbr" /dev/hda2 "$(start_of "$mbr" 2)"
rm -f "$mbr"

# ------------------------------------------------------------ GPT, 20 GiB

section "GPT disk of 20 GiB: entries 2, 10 and 128 above 8 GiB"
gpt=$E2E_TMP/gpt.img
truncate -s 20G "$gpt"
sgdisk -n 1:2048:+100M -t 1:ef00 -c 1:EFI \
    -n 3:$((10 * GIB)):+$((VOL_KIB))K -t 3:8200 -c 3:swap \
    -n 2:$((12 * GIB)):+$((VOL_KIB))K -t 2:8300 -c 2:data \
    -n 10:$((14 * GIB)):+$((VOL_KIB))K -t 10:8302 -c 10:home \
    -n 128:$((16 * GIB)):+$((VOL_KIB))K -t 128:8304 -c 128:root \
    "$gpt" >"$E2E_TMP/.sgdisk" 2>&1 || fatal "sgdisk: $(cat "$E2E_TMP/.sgdisk")"
for n in 2 10 128; do
    volume "$E2E_TMP/v.img" "gpt$n"
    put_volume "$gpt" $(((n == 2 ? 12 : n == 10 ? 14 : 16) * GIB)) "$E2E_TMP/v.img"
done
last_of() { echo $(($1 + VOL_SECTORS - 1)); }
LISTING=$(gpt_line 1 "EFI System" 2048 206847 EFI)$'\n'
LISTING+=$(gpt_line 2 "Linux filesystem" $((12 * GIB)) "$(last_of $((12 * GIB)))" data)$'\n'
LISTING+=$(gpt_line 3 "Linux swap" $((10 * GIB)) "$(last_of $((10 * GIB)))" swap)$'\n'
LISTING+=$(gpt_line 10 "Linux home" $((14 * GIB)) "$(last_of $((14 * GIB)))" home)$'\n'
LISTING+=$(gpt_line 128 "Linux root (x86-64)" $((16 * GIB)) "$(last_of $((16 * GIB)))" root)$'\n'
expect_run "-part lists the entries by number, type, size, sectors and name" 0 \
    "$(disk_line 128 1024 255 63)"$'\n'"$LISTING" XTLS_HD0="$gpt" xtls -part
for row in "/dev/hda gpt2" "/dev/hda2 gpt2" "/dev/hda10 gpt10" "/dev/hda128 gpt128"; do
    read -r name id <<<"$row"
    expect_run "-s$name reads its own volume" 0 "$id" XTLS_HD0="$gpt" xtcat "-s$name" /id
done
expect_run "-s/dev/hda3 is swap, not a Linux file system" 255 \
    $'\nCould not find Linux partition on /dev/hda3\nFound Linux at partition number 2\nFound Linux at partition number 10\nFound Linux at partition number 128\n'"$hint_b" \
    XTLS_HD0="$gpt" xtls -s/dev/hda3 /id
write_check "GPT entry 128" "$gpt" /dev/hda128 $((16 * GIB))
write_check "GPT entry 10" "$gpt" /dev/hda10 $((14 * GIB))

section "damaged GPT headers"
damaged=$E2E_TMP/damaged.img
cp --sparse=always "$gpt" "$damaged"
poke "$damaged" $((512 + 40)) ff # first usable sector: the checksum no longer matches
expect_run "primary header damaged: the backup in the last sector serves" 0 \
    "$(disk_line 128 1024 255 63)"$'\n'"GPT primary header damaged: backup header at sector $((20 * GIB - 1)) used"$'\n'"$LISTING" \
    XTLS_HD0="$damaged" xtls -part
expect_run "primary header damaged: entry 10 is read through the backup" 0 gpt10 \
    XTLS_HD0="$damaged" xtcat -s/dev/hda10 /id
cp --sparse=always "$gpt" "$damaged"
poke "$damaged" $((1024 + 128 + 56)) 41 # a byte of entry 2's name: the array's checksum fails
expect_run "primary entry array damaged: the backup serves" 0 gpt2 XTLS_HD0="$damaged" xtcat /id
poke "$damaged" $((20 * GIB * 512 - 512 + 10)) 00 # the backup header's revision
sum=$(outside_sum "$damaged" 0 0)
expect_run "both damaged: no partition at all" 255 \
    $'GPT headers damaged: no partitions on this disk\n\nCould not find Linux partition on /dev/hda\n'"$hint_b" \
    XTLS_HD0="$damaged" xtls /id
XT_STDIN=y xt XTLS_HD0="$damaged" xtput -s/dev/hda2 "$E2E_TMP/new.txt" /other.txt
assert_status "both damaged: xtput is refused" 255
assert_eq "both damaged: the image is unchanged" "$sum" "$(outside_sum "$damaged" 0 0)"
rm -f "$damaged"

section "entries pointing outside the disk"
outside=$E2E_TMP/outside.img
cp --sparse=always "$gpt" "$outside"
gpt_entry_bounds "$outside" 10 $((14 * GIB)) $((30 * GIB))
xt XTLS_HD0="$outside" xtls -part
assert_true "the entry is listed as not used" \
    grep -qF "$(gpt_line 10 "Linux home" $((14 * GIB)) $((30 * GIB)) home)  [not used: outside the usable sectors]" "$XT_OUT"
expect_run "the entry is never followed" 255 \
    $'\nCould not find Linux partition on /dev/hda10\nFound Linux at partition number 2\nFound Linux at partition number 128\n'"$hint_b" \
    XTLS_HD0="$outside" xtls -s/dev/hda10 /id
expect_run "the other entries still serve" 0 gpt128 XTLS_HD0="$outside" xtcat -s/dev/hda128 /id
gpt_entry_bounds "$outside" 128 1 $((16 * GIB)) # over the headers and the array
expect_run "an entry over the primary header is never followed" 255 \
    $'\nCould not find Linux partition on /dev/hda128\nFound Linux at partition number 2\n'"$hint_b" \
    XTLS_HD0="$outside" xtls -s/dev/hda128 /id
rm -f "$outside"

section "hybrid MBR"
sgdisk -h 2:EE "$gpt" >"$E2E_TMP/.sgdisk" 2>&1 || fatal "sgdisk -h: $(cat "$E2E_TMP/.sgdisk")"
mbr_types=$(for slot in 0 1 2 3; do od -An -tx1 -j$((446 + 16 * slot + 4)) -N1 "$gpt"; done | tr -d ' \n')
assert_eq "the fixture's master table mirrors entry 2 as a Linux partition" 83ee0000 "$mbr_types"
expect_run "-part lists the GUID table, not the mirror" 0 \
    "$(disk_line 128 1024 255 63)"$'\n'"$LISTING" XTLS_HD0="$gpt" xtls -part
expect_run "entry 10 is reached by its GPT number" 0 gpt10 XTLS_HD0="$gpt" xtcat -s/dev/hda10 /id
write_check "hybrid MBR, GPT entry 2" "$gpt" /dev/hda2 $((12 * GIB))
rm -f "$gpt"

# ------------------------------------------------------------ GPT, 3 TiB

section "GPT disk of 3 TiB: a volume above 2 TiB"
huge=$E2E_TMP/huge.img
if ! truncate -s 3T "$huge" 2>/dev/null || (($(stat -c %b "$huge") > 8)); then
    rm -f "$huge"
    skip "the file system of $E2E_TMP holds no sparse 3 TiB file"
else
    # Above 2^32 sectors, at a whole MiB.
    start=$(((4294967296 / 2048 + 1000) * 2048))
    sgdisk -n 1:2048:+$((VOL_KIB))K -t 1:8300 -n 2:$start:+$((VOL_KIB))K -t 2:8300 -c 2:far \
        "$huge" >"$E2E_TMP/.sgdisk" 2>&1 || fatal "sgdisk: $(cat "$E2E_TMP/.sgdisk")"
    volume "$E2E_TMP/v.img" far
    dd if="$E2E_TMP/v.img" of="$huge" bs=1M seek=$((start / 2048)) conv=notrunc,sparse status=none ||
        fatal "cannot put the volume at $start"
    xt XTLS_HD0="$huge" xtls -part
    assert_true "-part lists the entry above 2 TiB" \
        grep -qxF "$(gpt_line 2 "Linux filesystem" $start "$(last_of $start)" far)" "$XT_OUT"
    expect_run "the volume above 2 TiB is read" 0 far XTLS_HD0="$huge" xtcat -s/dev/hda2 /id
    write_check "3 TiB disk, entry 2" "$huge" /dev/hda2 $start
    rm -f "$huge"
fi

# ------------------------------------------------------------ no partition table

section "a volume image without a partition table on XTLS_HD0"
plain=$E2E_TMP/plain.img
volume "$plain" plain
expect_run "-part shows it as one volume" 0 \
    "$(disk_line 128 16 16 63)"$'\n'"# - Type:Linux EXT2      8MB whole disk, no partition table: select it as /dev/hda"$'\n' \
    XTLS_HD0="$plain" xtls -part
expect_run "the drive name without a digit reads it" 0 plain XTLS_HD0="$plain" xtcat /id
expect_run "a partition number finds nothing" 255 \
    $'\nCould not find Linux partition on /dev/hda1\n'"$hint_b" XTLS_HD0="$plain" xtls -s/dev/hda1 /id
printf 'whole disk\n' >"$E2E_TMP/new.txt"
XT_STDIN=y xt XTLS_HD0="$plain" xtput "$E2E_TMP/new.txt" /new.txt
assert_status "xtput on the whole-disk volume" 0
assert_eq "debugfs reads the file back" "whole disk" "$(debugfs_cat "$plain" /new.txt)"
e2fsck_clean "e2fsck -fn after xtput" "$plain"

finish
