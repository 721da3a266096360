// Reading tar archives: POSIX pax (extended and global headers), ustar,
// and what GNU tar writes for ordinary use (long names and link targets,
// base-256 numbers, sparse members of the old header form and of the pax
// forms 0.0, 0.1 and 1.0). Every header's checksum is checked; a damaged
// header, an archive that ends inside a member or a record that cannot be
// decoded is refused with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/pax_writer.h"

namespace xtls {

class tar_reader {
public:
    // Reads up to length bytes into buffer: the count, 0 at the end, -1 on
    // an error.
    using source = std::function<long(uint8_t* buffer, size_t length)>;
    // Takes the bytes at offset of the member's file; false stops the read.
    using sink = std::function<bool(uint64_t offset, const uint8_t* data, size_t length)>;

    enum class status { member, end, damaged };

    explicit tar_reader(source read) : read_(std::move(read)) {}

    // The next member (its data not yet read), or the end of the archive,
    // or damaged with the reason in why().
    status next(archive_member& member);
    // The member's data, in order, each stretch at its offset in the file
    // (holes are passed over). Must be called (or skip) before next. False
    // when damaged (why()) or stopped by the sink.
    bool read_data(const sink& take);
    const std::string& why() const { return why_; }

private:
    bool read_exact(uint8_t* buffer, size_t length);
    bool read_record(std::vector<uint8_t>& record);
    bool read_block_text(uint64_t size, std::string& text);
    bool apply_pax(const std::string& records, std::map<std::string, std::string>& into);
    bool fail(const std::string& reason);

    source read_;
    std::string why_;
    std::map<std::string, std::string> global_;
    // The member whose data comes next: stored bytes left and its runs.
    uint64_t stored_left_ = 0;
    std::vector<data_run> runs_;
    bool sparse_map_in_data_ = false;
    uint64_t consumed_ = 0;  // bytes of the current member's data read
};

}  // namespace xtls
