// What the three kinds of directories share when modify_dir changes them,
// and the operations each kind offers (finding room, inserting, removing,
// growing). Linear directories (dir_linear.cpp) are chains of entries in
// blocks; indexed ones (dir_indexed.cpp) add a hash index over such blocks;
// inline ones (dir_inline.cpp) keep their entries in the inode. The blocks a
// directory grows by are taken and mapped in dir_grow.cpp. modify_dir.cpp
// picks the kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dir/dir_block.h"
#include "dir/dx_index.h"
#include "dir/modify_dir.h"
#include "ext2/extent_write.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// Bytes left as they are when the vector grows (no zeros written): an
// indexed directory's blocks are read into it one by one, and the others,
// never read, cost no more than their address space.
template <typename T>
struct unfilled_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unfilled_allocator<U>;
    };
    unfilled_allocator() = default;
    template <typename U>
    unfilled_allocator(const unfilled_allocator<U>&) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }
};
using dir_bytes = std::vector<uint8_t, unfilled_allocator<uint8_t>>;

// The directory being changed: its record (number set, so that its blocks
// are signed for it), its data read whole, and the volume's entry layout.
struct dir_change {
    run_context& ctx;
    ext2_inode directory;
    uint32_t number = 0;
    dir_bytes data;
    dir_layout layout;
    // An indexed directory is read block by block as its index leads:
    // data has the directory's size, and loaded tells the blocks read so
    // far. Empty when data was read whole.
    std::vector<bool> loaded;
};

// The directory, read whole, or only its size for an indexed one.
dir_change open_change(run_context& ctx, const ext2_inode& directory);
// Reads logical block `logical` into data (a hole reads as zeros, a block
// past the size is not read), checking its checksum; nothing when it is
// there already.
void load_block(dir_change& change, uint32_t logical);
// Reads every block not read yet.
void load_all(dir_change& change);

// --- entries inside one block (dir_linear.cpp) ---

// Writes an entry's header and name at p: inode, rec_len, the name length
// (8 bits plus the file type on filetype volumes, 16 bits otherwise), the
// name's bytes. The bytes behind the name keep what they held.
void put_entry(const dir_layout& layout, uint8_t* p, uint32_t inode, uint32_t rec_len, const std::string& name,
               uint8_t file_type);

// Where a new entry of entry size `needed` goes: a free entry that holds it
// is taken over whole; otherwise the first entry in use whose rec_len
// exceeds its own size plus `needed` (an exact fit is passed over) is split.
struct add_spot {
    dir_entry_view entry;
    bool take_over = false;
};
std::optional<add_spot> find_room(const dir_layout& layout, std::span<const uint8_t> data, uint16_t needed);

// Puts the entry into the first place of block that holds it (as find_room
// chooses); false when none does.
bool place_entry(const dir_layout& layout, std::span<uint8_t> block, const dir_entry_record& entry);

std::optional<dir_entry_view> find_entry(const dir_layout& layout, std::span<const uint8_t> data,
                                         std::string_view name);

// Takes the entry at e out of the entries of data: the previous entry of
// its block spans it, or, first in its block, it becomes a free entry.
void unlink_entry(const dir_layout& layout, std::span<uint8_t> data, const dir_entry_view& e);

// The smallest record an entry can have: header and name, to 4 bytes.
uint32_t packed_size(uint32_t name_len);

// Copies the entries of source at offsets (header and name) one behind the
// other into out, each in its smallest record, the last one spanning the
// rest. With no entries, one free entry spans out.
void pack_entries(const dir_layout& layout, std::span<const uint8_t> source, const std::vector<uint32_t>& offsets,
                  std::span<uint8_t> out);

// The checksum entry at tail: inode 0, rec_len 12, name_len 0, type 0xDE
// (its checksum left for the signing when the block is written).
void put_leaf_tail(uint8_t* tail);

// --- writing the directory back ---

[[noreturn]] void modify_problem(run_context& ctx);
// "No room for a new entry in the directory: <reason>", the process ends.
[[noreturn]] void refuse_add(run_context& ctx, const char* reason);

// Writes one directory block (length bytes of it) to block number `block`:
// on metadata_csum volumes a whole block is signed for the directory first,
// in its leaf tail or its index tail.
void write_dir_block(run_context& ctx, const ext2_inode& directory, uint32_t block, const uint8_t* data,
                     uint32_t length);
// Writes back the directory block that holds offset `at` of data, and only
// that block.
void write_directory_block(run_context& ctx, const ext2_inode& directory, std::span<const uint8_t> data,
                           uint32_t at);
void store_directory(run_context& ctx, uint32_t directory_number, const ext2_inode& directory);

// The directory's record after an entry is added or removed: modification
// and change time set to now, as Linux sets them; the index flag is cleared
// unless the change kept the index up to date, so no stale index is used.
ext2_inode changed_directory(run_context& ctx, const ext2_inode& directory, bool keep_index);

// --- growing by a block (dir_grow.cpp) ---

// How the directory grows by one block: the new block, and the map or
// tree block it may need first. possible is false with a reason when it
// cannot grow.
struct growth_plan {
    bool possible = false;
    const char* reason = "";
    uint32_t blocks = 0;  // new blocks: the data block plus a map or tree block
    bool extents = false;
    // Extent-mapped directories: the way to the last leaf, how it grows,
    // and whether the new block is the one right behind the last extent.
    extent_tail tail;
    extent_growth growth = extent_growth::full;
    bool follows = false;
    uint32_t goal = 0;
};

// taken_through: blocks up to this one that are free now will be taken
// before the directory grows (by the copy that adds the entry), so they
// cannot extend its last extent.
growth_plan plan_growth(run_context& ctx, const ext2_inode& directory, uint32_t taken_through);

// The plan of a DIR_ADD that needs `count` new directory blocks (and the
// map or tree blocks they take).
dir_add_plan growth_of(run_context& ctx, const ext2_inode& directory, uint32_t count, uint32_t taken_through);

// Whether the index flag of the stored directory is cleared, kept or set.
enum class index_flag : uint8_t { clear, keep, set };

// Gives the directory new blocks holding `blocks`, in order, each written
// before anything names it; the inode is stored once, after the bitmap.
// Returns the record stored.
ext2_inode append_blocks(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                         const std::vector<std::vector<uint8_t>>& blocks, index_flag flag);

// A one-block directory made anew in one inode write: `blocks` (at most
// twelve) go to new blocks, written first; then the inode names them as
// logical blocks 0, 1, ... with the index flag set; then the old block is
// freed. Possible for a block map and for an extent tree held in the inode.
bool can_replace_whole(run_context& ctx, const ext2_inode& directory);
ext2_inode replace_whole(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                         const std::vector<std::vector<uint8_t>>& blocks);

// Gives the directory a new block holding `contents`; the block (and the
// single indirect block, when the directory reaches it, or a tree block)
// is taken first fit. The directory inode is stored with its new map, size
// and i_blocks; an index flag stays only when keep_index says the index
// was kept up to date. Returns the record stored.
ext2_inode append_block(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                        const std::vector<uint8_t>& contents, bool keep_index);

// --- the kinds ---

namespace linear_dir {
dir_add_plan plan_add(dir_change& change, std::string_view name, uint32_t taken_through);
// The entry put into the first place that holds it, in memory only: the
// logical block changed. Nothing, with nothing changed, when no place does.
std::optional<uint32_t> place_fitting(dir_change& change, const dir_entry_record& entry);
void insert(dir_change& change, const dir_entry_record& entry);
void remove(dir_change& change, const dir_entry_view& e, bool keep_index);
}  // namespace linear_dir

namespace indexed_dir {
// The index is kept on volumes with dir_index for directories that carry
// the flag.
bool has_index(const run_context& ctx, const ext2_inode& directory);
// A damaged index is given up by clearing the directory's flag; on
// metadata_csum volumes the change is refused instead.
bool cannot_be_given_up(const run_context& ctx, const ext2_inode& directory);
extern const char* const DAMAGED;
// Nothing when the index is damaged (the directory is then changed as a
// linear one).
std::optional<dir_add_plan> plan_add(dir_change& change, std::string_view name, uint32_t taken_through);
// False, with nothing changed, when the index is damaged.
bool insert(dir_change& change, const dir_entry_record& entry);
// A linear directory of one block that has no room for the entry becomes
// indexed, as Linux makes it: its entries behind "." and ".." move to a
// leaf, which is split by hash at once; the entry goes into the half its
// hash picks. Possible on dir_index volumes for a directory whose block 0
// is shaped as a root needs it.
bool can_make_indexed(dir_change& change);
constexpr uint32_t MAKE_INDEXED_BLOCKS = 3;  // root and two leaves, the old block given back
void make_indexed(dir_change& change, const dir_entry_record& entry);
// The entry put into the leaf its hash picks, in memory only, when that
// leaf has room for it: the leaf's logical number. Nothing, with nothing
// changed, when a leaf or node must be split first or the index is
// damaged.
std::optional<uint32_t> place_fitting(dir_change& change, const dir_entry_record& entry);
// Whether the index stays sound when name is removed.
bool keeps_index(dir_change& change, std::string_view name);
// The entry of that name, looked up through the index (in the leaf the
// hash picks and the leaves that continue its hash); sound is false when
// the index is damaged.
std::optional<dir_entry_view> find_indexed(dir_change& change, std::string_view name, bool& sound);
}  // namespace indexed_dir

namespace inline_dir {
bool is_inline(const run_context& ctx, const ext2_inode& directory);
dir_add_plan plan_add(dir_change& change, std::string_view name);
void insert(dir_change& change, const dir_entry_record& entry);
void remove(dir_change& change, std::string_view name);
}  // namespace inline_dir

}  // namespace xtls
