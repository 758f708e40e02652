// beneath: resolving paths received from a peer relative to a directory descriptor, so
// that no symbolic link and no ".." leads out of that directory.
//
// Every directory on the way must be a real directory: a symbolic link in any component
// but the last is refused, whether it points inside the root or out of it, and so is a
// ".." component. Callers open the parent directory here and then act on the last
// component themselves with *at calls that do not follow links (O_NOFOLLOW,
// AT_SYMLINK_NOFOLLOW), so a link in the last component is never followed either.
//
// The kernel's openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS)
// does the resolution where it exists; where it does not (ENOSYS), the path is walked
// one component at a time with O_NOFOLLOW | O_DIRECTORY. Both give the same results and
// the same error numbers:
//   ELOOP   a component on the way is a symbolic link (refused)
//   EXDEV   a component is ".." (refused)
//   ENOENT  a directory on the way is missing (and create was not asked for)
//   ENOTDIR a component on the way is something other than a directory
//
// The process may also carry a confinement directory (corvane-server --root): then every
// session's receive root is taken beneath it, and opened beneath it, never by its name.
#pragma once

#include <string>

// True for the error numbers that mean "refused: the path leaves the directory"
// (ELOOP, EXDEV).
[[nodiscard]] bool beneath_refused(int error_number);

// Opens the directory rel_dir beneath the directory open as root_fd, as an O_PATH
// descriptor (close-on-exec). With create, missing directories are made (mode 0755 less
// the umask) one level at a time, never through a link. rel_dir "" (or only "." and
// empty components) opens root_fd's directory itself. -1 with errno set on failure; a
// refused path creates nothing.
[[nodiscard]] int beneath_open_dir(int root_fd, const char *rel_dir, bool create);

// Splits a received path into its parent directory and its last component, skipping
// "." and empty components. False when the path names no entry (only the root itself)
// or has a ".." component.
[[nodiscard]] bool beneath_split(const char *path, std::string *dir, std::string *base);

// Called with each directory that beneath_open_dir makes (a descriptor of it), so that
// the session's record of its own entries can note it; set once by that record's module.
using BeneathMadeFn = void (*)(int dir_fd);
void beneath_set_made_hook(BeneathMadeFn hook);

// Test switch: true makes beneath_open_dir walk component by component as it does on
// kernels without openat2.
void beneath_force_walk(bool force);

// Sets the process's confinement directory (opened now and kept open until it is closed
// or opened anew). False with errno set when it cannot be opened as a directory.
[[nodiscard]] bool beneath_set_confinement(const char *dir);
// Closes the confinement directory's descriptor; the confinement stays (a listener holds
// nothing open on it, so a file system can be mounted there or unmounted).
void beneath_close_confinement();
// Opens the confinement directory anew by its name, so that whatever is there now (a
// file system mounted since, a directory put in the old one's place) is the one used.
// False with errno set when it cannot be opened: the confinement stays, and every
// receive root is refused until it can be opened again. True without a confinement.
[[nodiscard]] bool beneath_reopen_confinement();
// The confinement directory as given to beneath_set_confinement, or null.
[[nodiscard]] const char *beneath_confinement();

// The receive root that a session asking for dest gets beneath the confinement
// directory: dest with its leading "/" removed, joined to the directory ("/srv/backup"
// and "srv/backup" both give "DIR/srv/backup"). Empty when dest leaves the directory
// (a ".." component, or a symbolic link among its existing directories); *reason then
// tells why. Must only be called with a confinement directory set.
[[nodiscard]] std::string beneath_confine_root(const char *dest, std::string *reason);

// What is wrong with dest as a receive root, in a few words that name the offending
// path ("srv/f is a file, not a directory"), or "" when nothing is: a ".." component,
// or, among the components of dest that exist already (taken beneath dir_fd, or by
// their names with AT_FDCWD), one that is not a directory, or a symbolic link unless
// follow_links. Missing components are fine (they are made when the first file is
// saved).
[[nodiscard]] std::string beneath_dest_problem(int dir_fd, const char *dest, bool follow_links);

// Opens a session's receive root as an O_PATH directory descriptor. With a confinement
// directory the root must be one that beneath_confine_root produced, and it is resolved
// beneath the directory (created there when missing, with create). Without one it is
// opened by its name ("" is the working directory) and, with create, made with its
// missing parents first. -1 with errno set on failure.
[[nodiscard]] int beneath_open_root(const char *root, bool create);
