#!/usr/bin/env python3
"""A tree's manifest: one line per object, sorted by path, naming what a
copy of the tree must keep. Two trees are equal copies when their manifests
are equal.

    tree_manifest.py [--no-sockets] [--no-owners] [--seconds] ROOT

--seconds: times as a volume of 128-byte inodes keeps them, in whole
seconds within the signed 32-bit range (later ones at its end).

Each line: path, type, mode (07777 bits; none for links), uid, gid, size and
content hash (regular files), mtime in nanoseconds, link target, device
numbers, hard-link group (the first path of the group, for objects with more
than one link), extended attributes (name=hex value, sorted) and the two
ACLs in text form. The ROOT's own line is ".".
"""
import hashlib
import os
import stat
import struct
import sys

ACL_TAGS = {0x01: "user", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}


def acl_text(value):
    version, = struct.unpack_from("<I", value, 0)
    if version != 2:
        return "bad-version-%d" % version
    items = []
    for at in range(4, len(value), 8):
        tag, perm, ident = struct.unpack_from("<HHI", value, at)
        qualifier = str(ident) if tag in (0x02, 0x08) else ""
        perms = ("r" if perm & 4 else "-") + ("w" if perm & 2 else "-") + ("x" if perm & 1 else "-")
        items.append("%s:%s:%s" % (ACL_TAGS.get(tag, hex(tag)), qualifier, perms))
    return ",".join(sorted(items))


def attributes(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return "", ""
    plain, acls = [], []
    for name in sorted(names):
        value = os.getxattr(path, name, follow_symlinks=False)
        if name.startswith("system.posix_acl_"):
            acls.append("%s=%s" % (name[len("system.posix_acl_"):], acl_text(value)))
        elif not name.startswith("system."):
            plain.append("%s=%s" % (name, value.hex()))
    return ";".join(plain), ";".join(acls)


def content_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest()[:16]


def main(argv):
    sockets = "--no-sockets" not in argv
    owners = "--no-owners" not in argv
    seconds = "--seconds" in argv
    root = [a for a in argv if not a.startswith("--")][0]
    objects = []
    for directory, dirs, files in os.walk(root):
        for name in [None] + dirs + files:
            if name is None:
                if directory != root:
                    continue
                path = root
            else:
                path = os.path.join(directory, name)
            objects.append((os.path.relpath(path, root), path, os.lstat(path)))
    groups = {}
    for rel, _, st in sorted(objects):
        if not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1:
            groups.setdefault((st.st_dev, st.st_ino), rel)
    lines = []
    for rel, path, st in objects:
        mode = st.st_mode
        if stat.S_ISSOCK(mode) and not sockets:
            continue
        kind = ("dir" if stat.S_ISDIR(mode) else "file" if stat.S_ISREG(mode) else "link" if stat.S_ISLNK(mode)
                else "chr" if stat.S_ISCHR(mode) else "blk" if stat.S_ISBLK(mode) else "fifo" if stat.S_ISFIFO(mode)
                else "sock")
        fields = [rel, kind, "-" if kind == "link" else "%o" % stat.S_IMODE(mode)]
        fields += ["%d:%d" % (st.st_uid, st.st_gid)] if owners else []
        fields.append("%d:%s" % (st.st_size, content_hash(path)) if kind == "file" else "-")
        mtime = st.st_mtime_ns
        if seconds:
            mtime = min(max(mtime // 10**9, -2**31), 2**31 - 1) * 10**9
        fields.append(str(mtime))
        fields.append(os.readlink(path) if kind == "link" else "-")
        fields.append("%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)) if kind in ("chr", "blk") else "-")
        fields.append(groups.get((st.st_dev, st.st_ino), "-") if kind != "dir" else "-")
        plain, acls = attributes(path)
        fields += [plain or "-", acls or "-"]
        lines.append(" ".join(fields))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
