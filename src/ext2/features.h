// Which volumes the program understands, for reading and for writing.
//
// The superblock's three feature words decide it, as Linux and e2fsck do:
// an incompat bit the program does not handle means the volume cannot even
// be read correctly; an ro_compat bit it does not handle means it can be
// read but not changed; compat bits never stand in the way of reading.
#pragma once

#include <cstdint>
#include <string>

namespace xtls {

struct run_context;
struct ext2_super_block;

// s_feature_compat
constexpr uint32_t COMPAT_DIR_PREALLOC = 0x0001;
constexpr uint32_t COMPAT_IMAGIC_INODES = 0x0002;
constexpr uint32_t COMPAT_HAS_JOURNAL = 0x0004;
constexpr uint32_t COMPAT_EXT_ATTR = 0x0008;
constexpr uint32_t COMPAT_RESIZE_INODE = 0x0010;
constexpr uint32_t COMPAT_DIR_INDEX = 0x0020;
constexpr uint32_t COMPAT_SPARSE_SUPER2 = 0x0200;

// s_feature_incompat
constexpr uint32_t INCOMPAT_COMPRESSION = 0x0001;
constexpr uint32_t INCOMPAT_FILETYPE = 0x0002;
constexpr uint32_t INCOMPAT_RECOVER = 0x0004;  // the journal needs recovery
constexpr uint32_t INCOMPAT_JOURNAL_DEV = 0x0008;
constexpr uint32_t INCOMPAT_META_BG = 0x0010;
constexpr uint32_t INCOMPAT_EXTENTS = 0x0040;
constexpr uint32_t INCOMPAT_MMP = 0x0100;
constexpr uint32_t INCOMPAT_64BIT = 0x0080;
constexpr uint32_t INCOMPAT_FLEX_BG = 0x0200;
constexpr uint32_t INCOMPAT_CSUM_SEED = 0x2000;
constexpr uint32_t INCOMPAT_LARGEDIR = 0x4000;
constexpr uint32_t INCOMPAT_INLINE_DATA = 0x8000;
constexpr uint32_t INCOMPAT_ENCRYPT = 0x10000;
constexpr uint32_t INCOMPAT_CASEFOLD = 0x20000;

// s_feature_ro_compat
constexpr uint32_t RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr uint32_t RO_COMPAT_LARGE_FILE = 0x0002;
constexpr uint32_t RO_COMPAT_HUGE_FILE = 0x0008;
constexpr uint32_t RO_COMPAT_GDT_CSUM = 0x0010;
constexpr uint32_t RO_COMPAT_DIR_NLINK = 0x0020;
constexpr uint32_t RO_COMPAT_EXTRA_ISIZE = 0x0040;
constexpr uint32_t RO_COMPAT_BIGALLOC = 0x0200;
constexpr uint32_t RO_COMPAT_METADATA_CSUM = 0x0400;
constexpr uint32_t RO_COMPAT_ORPHAN_PRESENT = 0x10000;

// What the program handles. Reading: file types in directory entries, a
// journal that needs recovery (it reads the volume as it stands; writing
// waits for the recovery), and the layouts and records of ext4: extent
// trees, 64-bit descriptors, flex_bg and meta_bg placement, checksums,
// large directories and inline data; a multi-mount protected volume is read
// as any other (only writing must wait for its owner). Encrypted and case-folded objects are
// refused one by one where they are met. Writing: the same layouts and
// records, with every checksum kept, on volumes Linux has left consistent
// (no journal to recover, no orphans to process); never clusters, shared
// multi-mount volumes, encryption, case folding or quotas.
constexpr uint32_t INCOMPAT_READABLE = INCOMPAT_FILETYPE | INCOMPAT_RECOVER | INCOMPAT_META_BG |
                                       INCOMPAT_EXTENTS | INCOMPAT_64BIT | INCOMPAT_FLEX_BG | INCOMPAT_CSUM_SEED |
                                       INCOMPAT_LARGEDIR | INCOMPAT_INLINE_DATA | INCOMPAT_ENCRYPT |
                                       INCOMPAT_CASEFOLD | INCOMPAT_MMP;
constexpr uint32_t INCOMPAT_WRITABLE = INCOMPAT_FILETYPE | INCOMPAT_RECOVER | INCOMPAT_META_BG | INCOMPAT_EXTENTS |
                                       INCOMPAT_64BIT | INCOMPAT_FLEX_BG | INCOMPAT_CSUM_SEED | INCOMPAT_LARGEDIR |
                                       INCOMPAT_INLINE_DATA;
constexpr uint32_t RO_COMPAT_WRITABLE = RO_COMPAT_SPARSE_SUPER | RO_COMPAT_LARGE_FILE | RO_COMPAT_HUGE_FILE |
                                        RO_COMPAT_GDT_CSUM | RO_COMPAT_DIR_NLINK | RO_COMPAT_EXTRA_ISIZE |
                                        RO_COMPAT_METADATA_CSUM;
// Compat bits are all accepted for writing: the journal is gone around as
// on ext2 (Linux and e2fsck accept that while it needs no recovery), the
// resize inode's reserved blocks are marked used in the bitmaps, an indexed
// directory that is changed keeps a valid index, and the delete command
// lets go of a file's extended-attribute block.

// The names e2fsprogs gives the set bits of one feature word ("extent
// 64bit flex_bg"); bits without a name are left out.
enum class feature_word : uint8_t { compat, incompat, ro_compat };
std::string feature_names(feature_word word, uint32_t bits);

// True when the program can read the volume whose superblock is loaded;
// otherwise prints the incompat bits it does not understand and returns
// false. Needs only the superblock: it runs before the descriptor table is
// read, whose layout some of those bits change.
bool volume_readable(run_context& ctx);

// True when the writing commands can change the open volume safely;
// otherwise prints a message naming what was found and returns false.
bool volume_writable(run_context& ctx);

}  // namespace xtls
