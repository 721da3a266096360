// POSIX ACLs in their three forms: the compact one the volume stores
// (version 1: short entries for the owner, owning group, mask and others,
// full ones with an id for named users and groups), the one the host's
// attribute calls take (version 2, every entry 8 bytes, id -1 where none),
// and the text that archives carry ("user::rw-,user:1000:r--,...", ids as
// numbers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xtls {

struct acl_entry {
    uint16_t tag = 0;
    uint16_t perm = 0;  // read 4, write 2, execute 1
    uint32_t id = 0xFFFFFFFF;  // named users and groups only
};

constexpr uint16_t ACL_USER_OBJ = 0x01;
constexpr uint16_t ACL_USER = 0x02;
constexpr uint16_t ACL_GROUP_OBJ = 0x04;
constexpr uint16_t ACL_GROUP = 0x08;
constexpr uint16_t ACL_MASK = 0x10;
constexpr uint16_t ACL_OTHER = 0x20;

// Each decoder checks what it reads (version, entry sizes, tags, perm bits)
// and gives nothing for a damaged or unknown form.
std::optional<std::vector<acl_entry>> acl_from_disk(std::span<const uint8_t> value);
std::vector<uint8_t> acl_to_disk(const std::vector<acl_entry>& acl);
std::optional<std::vector<acl_entry>> acl_from_host(std::span<const uint8_t> value);
std::vector<uint8_t> acl_to_host(const std::vector<acl_entry>& acl);
// A user's (group's) number by name, for texts that name them.
using acl_name_lookup = std::function<std::optional<uint32_t>(const std::string& name, bool group)>;
std::optional<std::vector<acl_entry>> acl_from_text(const std::string& text, const acl_name_lookup& id_of_name = {});
std::string acl_to_text(const std::vector<acl_entry>& acl);

}  // namespace xtls
