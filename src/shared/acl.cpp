// POSIX ACLs through libacl's text form.
#include "shared/acl.h"

#include "shared/log.h"

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <sys/acl.h>
#include <sys/xattr.h>

namespace {

// An acl_t (or a text libacl made) freed when it goes out of scope.
class AclHeld {
  public:
    // Takes void * so that one class can hold both an acl_t and the char * text of
    // acl_to_any_text; null is accepted and frees nothing.
    explicit AclHeld(void *object) : object_(object) {}
    ~AclHeld() {
        if (object_)
            acl_free(object_);
    }
    // A copy would pass the same object to acl_free twice.
    AclHeld(const AclHeld &) = delete;
    AclHeld &operator=(const AclHeld &) = delete;

  private:
    void *object_;
};

bool unsupported(int error_number) { return error_number == ENOTSUP || error_number == ENODATA; }

} // namespace

bool posix_acl_text(const char *path, bool default_acl, std::string *text) {
    text->clear();
    acl_t acl = acl_get_file(path, default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
    if (!acl) {
        if (unsupported(errno))
            return true;
        log_message(LOG_LEVEL_ERROR, "Could not read the ACL of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    AclHeld held(acl);
    // Leaves *text empty when there is nothing to carry: a default ACL without entries, or an
    // access ACL that mode bits express in full, such as user::rw-,group::r--,other::r-- for 0644.
    if (default_acl ? acl_entries(acl) <= 0 : acl_equiv_mode(acl, nullptr) == 0)
        return true;
    // Numeric ids keep the text independent of this system's user and group names.
    char *form = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (!form) {
        log_message(LOG_LEVEL_ERROR, "Could not read the ACL of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    AclHeld held_form(form);
    *text = form;
    return true;
}

// Acts on entry_path; path appears only in the log messages.
bool posix_acl_set(const char *entry_path, bool default_acl, const std::string &text,
                   const char *path) {
    if (text.empty()) {
        int rc = default_acl ? acl_delete_def_file(entry_path)
                             : removexattr(entry_path, ACL_ACCESS_NAME);
        // ENODATA means there was no ACL to remove, which is the state asked for.
        if (rc == 0 || errno == ENODATA)
            return true;
        log_message(LOG_LEVEL_ERROR, "Could not remove the ACL of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    acl_t acl = acl_from_text(text.c_str());
    // Parsing alone is not enough: user:1000:r-- without a mask entry parses, but acl_valid
    // rejects it.
    if (!acl || acl_valid(acl) != 0) {
        AclHeld held(acl);
        log_message(LOG_LEVEL_ERROR, "Refusing the ACL of %s: it is not a valid ACL", path);
        return false;
    }
    AclHeld held(acl);
    if (acl_set_file(entry_path, default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl) != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not set the ACL of %s: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}
