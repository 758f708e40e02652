// xattr: the extended attributes of a file or directory (-X) and its POSIX ACLs (-A,
// shared/acl), as the XATTRS record of protocol 1.4.0, little-endian:
//   i32 status XATTRS (27), string path, u32 carry, u32 count N,
//   N x (string name, byte block value)
// carry says what the record stands for: bit 0 (XATTR_CARRY_XATTRS) the attributes of
// the user, security and trusted namespaces, bit 1 (XATTR_CARRY_ACLS) the ACLs, whose
// text forms are the values of system.posix_acl_access and system.posix_acl_default.
// Caps, checked where the record is read and where the sender reads the file: a name of
// 1 to XATTR_NAME_CAP bytes without a zero byte, a value of at most XATTR_VALUE_CAP
// bytes, at most XATTR_COUNT_CAP of them, together at most XATTR_TOTAL_CAP bytes. The
// sender leaves out what is past a cap with a warning; a record past one ends the
// session. No answer follows.
//
// The receiver sets each attribute that differs on the entry it opened without following
// a link: user.* always, security.* and trusted.* only in a trusted session of a receiver
// running as root (otherwise one warning says they are left out), the ACLs when carried.
// user.* attributes the record lacks are removed, and so are ACLs when they are carried.
// Only regular files and directories carry them.
#pragma once

#include "shared/file_receive.h"
#include "shared/record_source.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

inline constexpr size_t XATTR_NAME_CAP = 255;
inline constexpr size_t XATTR_VALUE_CAP = 65536;
inline constexpr uint32_t XATTR_COUNT_CAP = 1024;
inline constexpr size_t XATTR_TOTAL_CAP = size_t{1} << 20;

inline constexpr uint32_t XATTR_CARRY_XATTRS = 1u << 0;
inline constexpr uint32_t XATTR_CARRY_ACLS = 1u << 1;
inline constexpr uint32_t XATTR_CARRY_KNOWN = XATTR_CARRY_XATTRS | XATTR_CARRY_ACLS;

struct XattrItem {
    std::string name;
    std::string value;
};

// Reads what carry asks for from the entry at path (not followed; directory: its default
// ACL too) into *items. False after logging a failure to read; what is past a cap is left
// out with a warning.
[[nodiscard]] bool xattr_collect(const char *path, uint32_t carry, bool directory,
                                 std::vector<XattrItem> *items);

// Sends the record.
[[nodiscard]] bool xattr_send(int fd, const char *path, uint32_t carry,
                              const std::vector<XattrItem> &items);

// Reads the record after its status: RECEIVE_BROKEN when the bytes end or an item is past
// a cap, RECEIVE_UNDECODED (logged) for unknown carry bits or an invalid name,
// RECEIVE_OK otherwise.
[[nodiscard]] ReceiveResult xattr_read(RecordSource *source, std::string *path, uint32_t *carry,
                                       std::vector<XattrItem> *items);

// Applies the record to the entry open as the O_PATH descriptor fd (st: its fstat), named
// path in messages. True when everything the session may set is in place.
[[nodiscard]] bool xattr_apply(int fd, const struct stat &st, const char *path, uint32_t carry,
                               const std::vector<XattrItem> &items);
