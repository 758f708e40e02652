// acl: POSIX ACLs (-A) in libacl's text form with numeric user and group ids
// ("user::rw-,user:1000:r--,group::r--,mask::r--,other::r--"). They travel as the values
// of the names system.posix_acl_access and system.posix_acl_default of the XATTRS record
// (shared/xattr); the receiver reads them with libacl's parser, checks them with
// acl_valid and sets them on the very entry it opened.
#pragma once

#include <string>

inline constexpr const char ACL_ACCESS_NAME[] = "system.posix_acl_access";
inline constexpr const char ACL_DEFAULT_NAME[] = "system.posix_acl_default";

// The text of the access ACL (default_acl false) or of the default ACL of the entry at
// path, followed. An access ACL that says no more than the mode, a missing default ACL
// and a file system without ACLs give "" and true; false after logging a failure.
[[nodiscard]] bool posix_acl_text(const char *path, bool default_acl, std::string *text);

// Sets the ACL of text on the entry at entry_path (followed: a /proc/self/fd name of an
// opened entry). "" removes it (the access ACL then says what the mode says). False after
// logging why, with path.
[[nodiscard]] bool posix_acl_set(const char *entry_path, bool default_acl, const std::string &text,
                                 const char *path);
