# The tree of every kind of object that the whole-tree copies must keep,
# shared by the copy out and the copy in. Made as root, on a file system
# that takes extended attributes and ACLs.
# make_tree DIR: one of every kind of object the copy must keep.
make_tree() {
    local t=$1
    mkdir -p "$t/dir/sub" "$t/sticky" "$t/private" "$t/with default acl" "$t/deep/$(printf 'd%.0s' {1..90})/$(printf 'e%.0s' {1..90})"
    chmod 1777 "$t/sticky"
    chmod 0700 "$t/private"
    : >"$t/empty"
    printf 'small\n' >"$t/dir/small"
    head -c 5000 /dev/urandom >"$t/dir/sub/five-k"
    head -c 300000 /dev/urandom >"$t/big"
    # Holes: one in the middle, one at the end, and a file that is all hole.
    head -c 8192 /dev/urandom >"$t/holes"
    dd if=/dev/urandom of="$t/holes" bs=4096 seek=64 count=2 conv=notrunc status=none
    truncate -s 1M "$t/holes"
    truncate -s 200K "$t/all-hole"
    printf 'x' >"$t/setuid" && chmod 4755 "$t/setuid"
    printf 'y' >"$t/setgid" && chmod 2750 "$t/setgid"
    printf 'z' >"$t/sub-owned" && chown 70000:1000 "$t/sub-owned"
    chown 1000:70001 "$t/dir/sub"
    ln -s dir/small "$t/short-link"
    ln -s "/a/target/path/that/is/longer/than/sixty/bytes/so/it/takes/a/block/$(printf 'q%.0s' {1..60})" "$t/long-link"
    ln "$t/dir/small" "$t/dir/sub/hard-link"
    ln "$t/big" "$t/deep/big-again"
    mknod "$t/char" c 4 64
    mknod "$t/block" b 259 70000
    mkfifo "$t/fifo"
    python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$t/socket"
    printf 'long name' >"$t/$(printf 'n%.0s' {1..255})"
    printf 'deep file' >"$t/deep/$(printf 'd%.0s' {1..90})/$(printf 'e%.0s' {1..90})/file"
    setfattr -n user.plain -v hello "$t/dir/small"
    setfattr -n user.binary -v 0x00ff10 "$t/big"
    setfattr -n trusted.marker -v kept "$t/dir"
    setfattr -n user.big -v "$(printf 'v%.0s' {1..300})" "$t/dir/sub/five-k"
    setfacl -m u:1000:rw-,g:70001:r-- "$t/dir/sub/five-k"
    setfacl -d -m u:1000:rwx "$t/with default acl"
    setfacl -m u:2000:r-x "$t/with default acl"
    touch -h -d @1234567890.123456789 "$t/short-link"
    touch -d @1500000000.5 "$t/dir/small"
    touch -d @4102444800.25 "$t/big"  # 2100: past 2038
    touch -d @1234567890.987654321 "$t/dir/sub" "$t/dir" "$t"
}
