#!/usr/bin/env bash
# "xtls -part" and the choice of the Linux partition on whole-disk images
# written by mkdisk. Each expected listing is computed here from the layout
# the test asked mkdisk for: partition starts and lengths, the CHS bytes that
# a disk of that geometry carries, and the listing's line format.
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"

# ------------------------------------------------------- expected listings

type_name() {
    local t
    t=$(printf '%x' $((16#$1)))
    case $t in
        1) echo -n "FAT12      " ;;
        4) echo -n "FAT16      " ;;
        6) echo -n "FAT16 >32M " ;;
        7) echo -n "NTFS / HPFS" ;;
        a) echo -n "OS/2       " ;;
        b | c) echo -n "Win9x FAT32" ;;
        e) echo -n "Win9x FAT16" ;;
        80 | 81) echo -n "Minix      " ;;
        82) echo -n "Linux Swap " ;;
        83) echo -n "Linux EXT2 " ;;
        *) echo -n "$t" ;;
    esac
}

# The cylinder, head and sector an entry stores for a sector, as the listing
# shows them decoded; cylinders above 1023 are written as 1023 / last head /
# last sector.
chs_bytes() {
    local lba=$1 heads=$2 sectors=$3 c h s
    c=$((lba / (heads * sectors)))
    h=$((lba / sectors % heads))
    s=$((lba % sectors + 1))
    if ((c > 1023)); then
        c=1023 h=$((heads - 1)) s=$sectors
    fi
    echo "$c $h $s"
}

# part_line NUMBER TYPE START SECTORS BOOT HEADS SECTORS_PER_TRACK
part_line() {
    local fc fh fs tc th ts boot=""
    read -r fc fh fs <<<"$(chs_bytes "$3" "$6" "$7")"
    read -r tc th ts <<<"$(chs_bytes $(($3 + $4 - 1)) "$6" "$7")"
    (($5)) && boot=bootable
    printf '#%2d Type:%s   %4dMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s\n' \
        "$1" "$(type_name "$2")" $(($4 >> 11)) "$fc" "$fh" "$fs" "$tc" "$th" "$ts" "$boot"
}

disk_line() { printf '##### Disk %3d : CHS=%4d:%4d:%4d\n' "$@"; }

hint_b=$'\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n'
hint_b+=$'Linux harddisk and y=1,2,... (may be omitted) is your partition number\n'
hint_b+=$'Example: xtls -s/dev/hdb6\n\n'
hint_b+=$'To avoid this message, edit xtls and recompile (see README.TXT)\n'
hint_b+=$'If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n'
hint_a=${hint_b#$'\n'}
hint_a=${hint_a/$'hdb6\n\n'/$'hdb6\n'}

# plan_disk CYLINDERS HEADS SECTORS ENTRY...: turns a layout into mkdisk
# arguments (MKDISK_ARGS) and the lines that -part should print for it
# (LISTING, without the disk line). Entries, master slots in order, then the
# logical partitions:
#   "p TYPE START SECTORS [boot]"  primary
#   "e START SECTORS [TYPE]"       extended (SECTORS "rest": to the disk's end)
#   "l TYPE SECTORS [boot]"        logical, numbered from 5 (SECTORS "rest":
#                                  to the extended partition's end); its table
#                                  is on the first track boundary after the
#                                  previous one's end, the partition one track
#                                  after its table
#   "-"                            an empty master slot
# START_OF[N] and TABLE_OF[N] keep where partition N and its table lie.
plan_disk() {
    local cyl=$1 heads=$2 spt=$3 kind f1 f2 f3 f4 slot=0 number=5 table=0 ext_end=0
    local len boot logical_lines='' line
    shift 3
    MKDISK_ARGS=() LISTING="" START_OF=() TABLE_OF=()
    for entry in "$@"; do
        f1='' f2='' f3='' f4=''
        read -r kind f1 f2 f3 f4 <<<"$entry"
        boot=0
        [[ $entry == *" boot" ]] && boot=1
        case $kind in
            p)
                slot=$((slot + 1))
                MKDISK_ARGS+=(--primary "$f1:$f2:$f3${f4:+:boot}")
                line=$(part_line "$slot" "$f1" "$f2" "$f3" "$boot" "$heads" "$spt")
                LISTING+=$line$'\n'
                START_OF[slot]=$f2
                ;;
            e)
                slot=$((slot + 1)) len=$f2
                [[ $len == rest ]] && len=$((cyl * heads * spt - f1))
                table=$f1 ext_end=$((f1 + len))
                MKDISK_ARGS+=(--extended "$f1:$f2${f3:+:$f3}")
                ;;
            l)
                len=$f2
                [[ $len == rest ]] && len=$((ext_end - table - spt))
                MKDISK_ARGS+=(--logical "$f1:$f2${f3:+:boot}")
                line=$(part_line "$number" "$f1" $((table + spt)) "$len" "$boot" "$heads" "$spt")
                logical_lines+=$line$'\n'
                START_OF[number]=$((table + spt)) TABLE_OF[number]=$table
                table=$(((table + spt + len + spt - 1) / spt * spt))
                number=$((number + 1))
                ;;
            -)
                slot=$((slot + 1))
                MKDISK_ARGS+=(--empty)
                ;;
            *) fatal "plan_disk: bad entry '$entry'" ;;
        esac
    done
    LISTING+=$logical_lines
}

# A small volume whose file /id holds TEXT: tells which partition was chosen.
marker_volume() {
    printf '%s\n' "$2" >"$E2E_TMP/id.txt"
    make_volume "$1" 300 "" "write $E2E_TMP/id.txt id"
}
# what_is DISK ARGS...: the text of /id on the partition that xtls picks.
what_is() {
    local disk=$1
    shift
    xt XTLS_HD0="$disk" xtcat "$@" /id
    cat "$XT_OUT"
}

# The refusal when no Linux partition has the number asked for; FOUND_NUMBER
# are the Linux partitions that exist. Leaves the text in NOT_FOUND.
not_found() { # DRIVE_NAME FOUND_NUMBER...
    NOT_FOUND=$'\nCould not find Linux partition on '"$1"$'\n'
    shift
    local n
    for n in "$@"; do NOT_FOUND+="Found Linux at partition number $n"$'\n'; done
    NOT_FOUND+=$hint_b
}

CYL=$((16 * 63))

section "the demo disk"
demo=$E2E_TMP/demo.img
MKDISK=$XTLS_BIN_DIR/mkdisk bash "$XTLS_SOURCE_DIR/tools/make_demo_disk.sh" "$demo" \
    >"$E2E_TMP/.demo" 2>&1 || fatal "make_demo_disk.sh: $(cat "$E2E_TMP/.demo")"
want=''
while read -r n t start len boot; do
    if [[ $n == disk ]]; then
        want+=$(disk_line 128 "$t" "$start" "$len")$'\n'
        demo_heads=$start demo_spt=$len
    else
        want+=$(part_line "$n" "$t" "$start" "$len" "$boot" "$demo_heads" "$demo_spt")$'\n'
    fi
done < <(bash "$XTLS_SOURCE_DIR/tools/make_demo_disk.sh" --layout)
sum=$(image_sum "$demo")
expect_run "xtls -part lists the demo disk" 0 "$want" XTLS_HD0="$demo" xtls -part
image_unchanged "-part leaves the disk as it was" "$demo" "$sum"
xt XTLS_HD0="$demo" xtcat -s/dev/hda1 /hello.txt
assert_file_eq "partition 1 holds the demo tree" "$XTLS_SOURCE_DIR/tools/demo-tree/hello.txt" "$XT_OUT"
xt XTLS_HD0="$demo" xtcat -s/dev/hda6 /notes.txt
assert_file_eq "partition 6 holds its docs" "$XTLS_SOURCE_DIR/tools/demo-tree/docs/notes.txt" "$XT_OUT"
e2fsck_clean "the demo volume is clean" "$(in_disk "$demo" 63)"
if can_loop_mount; then
    loop_mount "$demo" "$E2E_TMP/mnt" "ro,offset=$((63 * 512))"
    assert_true "the kernel sees the demo tree in partition 1" \
        diff -r "$XTLS_SOURCE_DIR/tools/demo-tree" "$E2E_TMP/mnt" -x lost+found
    loop_umount "$E2E_TMP/mnt"
else
    skip "no loop mounts here: the demo volume is not compared with the kernel's view"
fi

section "primary partitions only"
primary=$E2E_TMP/primary.img
plan_disk 64 16 63 "p 83 63 $((8 * CYL - 63)) boot" "p b $((8 * CYL)) 2047" \
    "p a5 $((12 * CYL)) 2048" "p 7 $((20 * CYL)) $((44 * CYL))"
marker_volume "$E2E_TMP/one.img" one
make_disk "$primary" 64 16 63 "${MKDISK_ARGS[@]}" --fill "1:$E2E_TMP/one.img"
primary_listing=$LISTING
expect_run "four primaries: types, sizes, bootable" 0 "$(disk_line 128 64 16 63)"$'\n'"$LISTING" \
    XTLS_HD0="$primary" xtls -part
expect_run "XTLS_HD0_CHS sets the geometry" 0 "$(disk_line 128 100 16 63)"$'\n'"$LISTING" \
    XTLS_HD0="$primary" XTLS_HD0_CHS=100/16/63 xtls -part
cp "$primary" "$E2E_TMP/nosig.img"
poke "$E2E_TMP/nosig.img" 510 00 00
expect_run "a master table without signature is still listed" 0 "$(disk_line 128 64 16 63)"$'\n'"$LISTING" \
    XTLS_HD0="$E2E_TMP/nosig.img" xtls -part
assert_eq "-s/dev/hda takes the Linux partition" "one" "$(what_is "$primary" -s/dev/hda)"
not_found /dev/hda4 1
expect_run "no Linux partition 4" 255 "$NOT_FOUND" XTLS_HD0="$primary" xtls -s/dev/hda4 /

section "an extended chain with every type name"
chain=$E2E_TMP/chain.img
entries=("p 83 63 $((CYL - 63))" "e $CYL rest f")
for t in 1 4 6 7 83 a b c e 80 81 82 83 10; do
    if [[ $t == 83 && ${#entries[@]} == 6 ]]; then
        entries+=("l 83 $((CYL - 63)) boot") # partition 9
    else
        entries+=("l $t $((CYL - 63))")
    fi
done
entries+=("l ff rest") # partition 19
plan_disk 40 16 63 "${entries[@]}"
marker_volume "$E2E_TMP/one.img" one
marker_volume "$E2E_TMP/nine.img" nine
marker_volume "$E2E_TMP/seventeen.img" seventeen
make_disk "$chain" 40 16 63 "${MKDISK_ARGS[@]}" \
    --fill "1:$E2E_TMP/one.img" --fill "9:$E2E_TMP/nine.img" --fill "17:$E2E_TMP/seventeen.img"
expect_run "fifteen logical partitions, 5 to 19" 0 "$(disk_line 128 40 16 63)"$'\n'"$LISTING" \
    XTLS_HD0="$chain" xtls -part
assert_eq "the volume of partition 9 is where the table says" nine \
    "$(debugfs_cat "$(in_disk "$chain" "${START_OF[9]}")" /id)"
assert_eq "-s/dev/hda takes the first Linux partition" one "$(what_is "$chain" -s/dev/hda)"
assert_eq "-s/dev/hda9 takes logical partition 9" nine "$(what_is "$chain" -s/dev/hda9)"
assert_eq "-s/dev/hda17 takes logical partition 17" seventeen "$(what_is "$chain" -s/dev/hda17)"
not_found /dev/hda5 1 9 17
expect_run "partition 5 is not Linux: every Linux one is named" 255 "$NOT_FOUND" \
    XTLS_HD0="$chain" xtls -s/dev/hda5 /

section "sizes and cylinders above 1023"
big=$E2E_TMP/big.img
H=255 S=63
plan_disk 1100 $H $S "p 83 63 1048576" "p 6 $((300 * H * S)) 2048" \
    "p 83 $((1030 * H * S)) $((10 * H * S))" "p 1b 17000000 100000"
make_disk "$big" 1100 $H $S "${MKDISK_ARGS[@]}" --poke "506:ffffffff"
want=$(disk_line 128 1024 $H $S)$'\n'${LISTING%$'\n'*$'\n'}$'\n'
want+=$(part_line 4 1b 17000000 4294967295 0 $H $S)$'\n'
expect_run "512MB, cylinders 256 and above decoded, 1023 stand-in, 32-bit count" 0 "$want" \
    XTLS_HD0="$big" xtls -part

section "where the extended chain ends"
ends=$E2E_TMP/ends.img
plan_disk 40 16 63 "p 83 63 $((CYL - 63))" "e $CYL rest" \
    "l 83 $((CYL - 63))" "l 82 $((CYL - 63))" "l 83 $((CYL - 63))"
make_disk "$ends" 40 16 63 "${MKDISK_ARGS[@]}"
head_line=$(disk_line 128 40 16 63)$'\n'
expect_run "the chain to its end (second entry empty)" 0 "$head_line$LISTING" XTLS_HD0="$ends" xtls -part
up_to_6=${LISTING%$'\n'*$'\n'}$'\n'
cp "$ends" "$E2E_TMP/ends-nosig.img"
poke "$E2E_TMP/ends-nosig.img" $((TABLE_OF[6] * 512 + 510)) 00 00
expect_run "a table without signature is listed and is the last" 0 "$head_line$up_to_6" \
    XTLS_HD0="$E2E_TMP/ends-nosig.img" xtls -part
# The link in partition 6's table leads back to partition 5's table.
cp "$ends" "$E2E_TMP/ends-loop.img"
read -r c h s <<<"$(chs_bytes "${TABLE_OF[5]}" 16 63)"
poke "$E2E_TMP/ends-loop.img" $((TABLE_OF[6] * 512 + 446 + 16)) \
    00 "$(printf %02x "$h")" "$(printf %02x "$s")" "$(printf %02x "$c")" 05 0f ff ff 00 00 00 00 00 10 00 00
expect_run "a chain back to a table read before ends the walk" 0 "$head_line$up_to_6" \
    XTLS_HD0="$E2E_TMP/ends-loop.img" xtls -part
not_found /dev/hda8 1 5
expect_run "... also when looking for a partition" 255 "$NOT_FOUND" \
    XTLS_HD0="$E2E_TMP/ends-loop.img" xtls -s/dev/hda8 /

section "drives"
expect_run "only the second disk" 0 "$(disk_line 129 64 16 63)"$'\n'"$primary_listing" \
    XTLS_HD1="$primary" xtls -part
expect_run "first and third disk, the second absent" 0 \
    "$(disk_line 128 64 16 63)"$'\n'"$primary_listing$(disk_line 130 64 16 63)"$'\n'"$primary_listing" \
    XTLS_HD0="$primary" XTLS_HD2="$primary" xtls -part
expect_run "diskettes are not listed" 0 "" XTLS_FD0="$E2E_TMP/one.img" xtls -part
xt XTLS_HD1="$primary" xtcat -s/dev/hdb /id
assert_run "/dev/hdb reads the second disk" 0 $'one\n'
xt XTLS_HD1="$primary" xtcat -s/dev/sdb /id
assert_run "/dev/sdb too" 0 $'one\n'
assert_eq "/dev/sdb: the SCSI warning, on standard error beside the contents" \
    "SCSI drive support is experimental, see the README file" "$(cat "$XT_ERR")"
printf 'x%.0s' {1..100} >"$E2E_TMP/tiny.img"
expect_run "an unreadable master table names the drive asked for" 255 \
    "$(disk_line 129 1 16 63)"$'\n'"Error Reading Partition Table on /dev/hdc"$'\n'"$hint_a" \
    XTLS_HD1="$E2E_TMP/tiny.img" XTLS_HD1_CHS=1/16/63 xtls -s/dev/hdc -part

finish
