// The incremental check on the server and the reception of deltas.
#include "shared/file_check.h"

#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/content_sum.h"
#include "shared/delta_basis.h"
#include "shared/dry_run.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/tree_entries.h"
#include "shared/trust.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True while the old copy is as check_judge saw it: same size, modification and
// status-change times.
bool old_copy_unchanged(const OldCopy *old) {
    struct stat now;
    return old->fd.ok() && fstat(old->fd.get(), &now) == 0 &&
           static_cast<uint64_t>(now.st_size) == old->size &&
           now.st_mtim.tv_sec == old->seen.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == old->seen.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == old->seen.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == old->seen.st_ctim.tv_nsec;
}

} // namespace

SignatureSent send_delta_signature(int fd, const Config *config, const OldCopy *old) {
    uint64_t size = delta_signature_serialized_size(old->size, config->delta_block_size);
    if (size == 0 || !old_copy_unchanged(old))
        return SIGNATURE_NOT_SENT;
    // The length is known from the copy's size: it goes first, and the pairs follow as
    // they are computed. A copy that cannot be read to its end gets pairs that match
    // nothing, and a delta against it is refused when it arrives.
    uint8_t length[8];
    data_store_u64(length, size);
    if (!send_status(fd, STATUS_DELTA_SIGNATURE) || !send_n_data(fd, length, sizeof length))
        return SIGNATURE_BROKEN;
    ConnectionSink sink(fd);
    (void)delta_signature_write(old->fd.get(), old->size, config->delta_block_size, &sink);
    return sink.ok() ? SIGNATURE_SENT : SIGNATURE_BROKEN;
}

File *receive_delta_payload(int fd, const Config *config, const char *path, const OldCopy *old,
                            uint64_t new_size) {
    // Without a place for the content (or without saving) the delta is still read and
    // checked to its end, so the stream stays in step.
    std::unique_ptr<FileWriter, void (*)(FileWriter *)> writer(
        config->save_to_disk ? file_writer_open_beneath(config->receive_root_directory, path, true)
                             : nullptr,
        file_writer_abort);
    // A file that cannot be kept is a failed save like any other: the rest of its
    // exchange is read, and the session goes on.
    bool kept = !config->save_to_disk || writer; // file_writer_open_beneath has said why
    DeltaRebuild rebuild(old->fd.get(), old->size, config->delta_block_size, new_size,
                         file_writer_fd(writer.get()));
    ReceiveResult received = file_receive_block(fd, config->use_compression, &rebuild);
    if (received == RECEIVE_BROKEN)
        return nullptr;
    if (received != RECEIVE_OK || (!rebuild.finish() && rebuild.write_error() == 0)) {
        log_message(LOG_LEVEL_ERROR, "Delta for %s does not apply to the old copy: %s", path,
                    rebuild.error() ? rebuild.error() : "it does not decode");
        return nullptr;
    }
    if (rebuild.write_error() != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not save %s: %s: %s", path, rebuild.error(),
                    std::strerror(rebuild.write_error()));
        receiver_report_note(rebuild.error(), path, rebuild.write_error());
        kept = false;
    } else if (!old_copy_unchanged(old)) {
        log_message(LOG_LEVEL_ERROR, "The old copy of %s changed while a delta used it", path);
        receiver_report_note_text(path, "the old copy changed while a delta used it");
        kept = false;
    }
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()))
        return nullptr;
    // The rebuilt copy holds the old one's content: in an untrusted session it opens it
    // to no one the old copy kept out.
    if (file->metadata && !file->metadata->mode_only)
        file->metadata->mode = trust_rebuilt_mode(file->metadata->mode, old->fd.get(), old->seen);
    file->size = new_size;
    if (!kept) {
        file->save_failed = true; // the old copy stays; saving the record fails
        return file.release();
    }
    // Without saving, the rebuilt content was checked and dropped: the record has none.
    if (writer)
        file_content_set_staged(file.get(), writer.release(), new_size); // the File owns it now
    return file.release();
}

namespace {

// Flags of a read of an old copy: never through a link in the last component, never
// blocking on a FIFO that took the file's place.
constexpr int OLD_COPY_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// True when the nanoseconds of a copy's time (whose second agrees) stand for the
// sender's. A 0 on either side is a file system that keeps whole seconds: the seconds
// decide. A receiver's file system may keep less than nanoseconds (NTFS 100 ns, exFAT
// 10 ms): the copy's time is then the sender's cut to that step, which shows as trailing
// decimal zeros. A copy whose nanoseconds end in k zeros (k at most 7, a step of 10 ms)
// is taken for the sender's time cut to 10^k ns. The sender reads a file only 30 ms
// after its time, and a file's time lags the clock by at most a scheduler tick (10 ms),
// so a later version of the file is at least 20 ms younger than the one the copy holds
// and never falls within the copy's step.
bool same_nanoseconds(int64_t copy_nsec, int64_t sender_nsec) {
    if (copy_nsec == 0 || sender_nsec == 0 || copy_nsec == sender_nsec)
        return true;
    int64_t step = 1;
    for (int k = 0; k < 7 && copy_nsec % (step * 10) == 0; k++)
        step *= 10;
    return step > 1 && sender_nsec - sender_nsec % step == copy_nsec;
}

// True when the old copy may be skipped: a regular file with the sender's size and
// modification time that cannot hide a change made within that time.
//
// Older senders (mtime_nsec -1) carry whole seconds, so a source file changed again
// within the second in which its previous version was read looks identical to that
// version. The copy's status-change time is the moment it was saved (restoring its times
// and renaming it in place set it), which follows the sender's read closely. A copy
// saved no later than the second after its modification second may therefore hold
// content that was read before a later change within that same second: it is treated as
// changed (delta or NEXT), which saves it again with a later status-change time, so that
// the next run skips it. Copies saved well after their modification, the usual case, are
// skipped as before. The rule relies on the two machines' clocks agreeing to within a
// second.
//
// This rule alone is not sound: it sees only when the copy was saved, not when the
// sender read the content. A read made within the modification second, saved more than
// a second later (a slow transfer, a long queue before the write), gives a copy whose
// status-change time is well past its modification second, and a change made after the
// read within that second is hidden for good. Only the sender knows when it read, so a
// 1.4.0 sender waits out the timestamp granularity of a file modified just before it is
// read: any later change then gets a later time. Its requests carry nanoseconds, and the
// copy is compared to the nanosecond, with no racily-clean resend, so a tree copied
// right after it was written is skipped on the next run. Where either side has 0
// nanoseconds (a file system that keeps whole seconds, on either machine) the seconds
// alone are compared; the sender waited two seconds for such a file.
bool copy_unchanged(const struct stat &st, uint64_t size, int64_t mtime_sec, int64_t mtime_nsec) {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size ||
        static_cast<int64_t>(st.st_mtim.tv_sec) != mtime_sec)
        return false;
    if (mtime_nsec >= 0)
        return same_nanoseconds(static_cast<int64_t>(st.st_mtim.tv_nsec), mtime_nsec);
    return static_cast<int64_t>(st.st_ctim.tv_sec) > static_cast<int64_t>(st.st_mtim.tv_sec) + 1;
}

} // namespace

CheckLookup::CheckLookup(const Config *config) : config_(config) {}

int CheckLookup::directory(const std::string &dir) {
    if (!root_tried_) {
        root_tried_ = true;
        root_.reset(beneath_open_root(config_->receive_root_directory, false));
        root_errno_ = errno;
    }
    if (!root_.ok()) {
        errno = root_errno_;
        return -1;
    }
    if (!dir_known_ || dir != dir_) {
        dir_.assign(dir); // may throw bad_alloc: the caller catches it
        dir_known_ = true;
        dir_fd_.reset(beneath_open_dir(root_.get(), dir.c_str(), false));
        dir_errno_ = errno;
    }
    errno = dir_errno_;
    return dir_fd_.get();
}

namespace {

// Whether a metadata-only change to the regular file base of dir_fd (st: its fstatat)
// may be made on the copy itself: nothing to change, or an inode of one name only that
// the session may change (shared/trust). A change to a file of several hard links would
// reach the other names too; an untrusted session's change to an entry of an earlier
// session would change what it never sent. Both take a whole new copy instead (never a
// delta, which would carry the old content into the new copy's mode).
bool metadata_change_in_place(int dir_fd, const char *base, const struct stat &st,
                              const FileMetadata &owner_mode) {
    if ((st.st_mode & 07777) == (owner_mode.mode & 07777) && st.st_uid == owner_mode.uid &&
        st.st_gid == owner_mode.gid)
        return true;
    if (st.st_nlink > 1)
        return false;
    if (trust_session_trusted())
        return true;
    UniqueFd fd(openat(dir_fd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    return fd.ok() && fstat(fd.get(), &now) == 0 && now.st_ino == st.st_ino &&
           now.st_dev == st.st_dev && trust_metadata_change_allowed(fd.get());
}

} // namespace

namespace {

// True when the copy base of dir_fd (which fstatat showed as st) has size bytes whose
// content sum is want: read through a descriptor of that very file.
bool same_content(int dir_fd, const char *base, const struct stat &st, uint64_t size,
                  const ContentSum &want) {
    if (static_cast<uint64_t>(st.st_size) != size)
        return false;
    UniqueFd in(openat(dir_fd, base, OLD_COPY_FLAGS));
    struct stat now;
    if (!in.ok() || fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        static_cast<uint64_t>(now.st_size) != size)
        return false;
    ContentSum have;
    return content_sum_fd(in.get(), size, &have) && content_sum_equal(have, want);
}

} // namespace

namespace {

// The verdict on an old copy whose content is unchanged: a metadata-only change is
// applied here, logged when it fails; where it may not change the copy in place, the
// copy is replaced as a changed file is.
CheckVerdict judge_unchanged(int dir_fd, const char *base, const struct stat &st,
                             const FileMetadata *owner_mode, const ContentSum *content_sum,
                             int64_t mtime_sec, int64_t mtime_nsec, const char *path) {
    if (!owner_mode || owner_mode->mode == 0)
        return CHECK_UNCHANGED;
    if (!metadata_change_in_place(dir_fd, base, st, *owner_mode))
        return CHECK_WHOLE;
    // A dry run changes nothing.
    if (!dry_run_on()) {
        (void)tree_apply_owner_mode(dir_fd, base, st, *owner_mode, path);
        // Compared by content, the copy may have another time: it gets the sender's.
        if (content_sum && (st.st_mtim.tv_sec != mtime_sec ||
                            (mtime_nsec >= 0 && st.st_mtim.tv_nsec != mtime_nsec))) {
            struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(mtime_sec),
                                         mtime_nsec >= 0 ? static_cast<long>(mtime_nsec) : 0}};
            if (utimensat(dir_fd, base, times, AT_SYMLINK_NOFOLLOW) != 0)
                log_message(LOG_LEVEL_ERROR, "Could not set the time of %s: %s", path,
                            std::strerror(errno));
        }
    }
    // The permission bits tell a chmod alone (set-ID bits may be kept from an untrusted
    // session, owners from a server that may not set them: neither would ever agree).
    if ((st.st_mode & 0777) != (owner_mode->mode & 0777))
        return CHECK_METADATA;
    return CHECK_UNCHANGED;
}

// The old copy base of dir_fd opened into *old for a delta, when it is still the file
// that was looked at (st); else a whole file.
CheckVerdict open_old_copy(int dir_fd, const char *base, const struct stat &st, OldCopy *old) {
    UniqueFd in(openat(dir_fd, base, OLD_COPY_FLAGS));
    struct stat now;
    if (!in.ok() || fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_size != st.st_size)
        return CHECK_WHOLE; // no longer the copy that was looked at: no delta
    old->fd = std::move(in);
    old->size = static_cast<uint64_t>(now.st_size);
    old->seen = now;
    return CHECK_DELTA;
}

} // namespace

CheckVerdict check_judge(CheckLookup *lookup, const Config *config, const char *path,
                         bool path_clean, uint64_t size, int64_t mtime_sec, OldCopy *old,
                         const FileMetadata *owner_mode, int64_t mtime_nsec,
                         const ContentSum *content_sum) {
    // Nothing about a file outside the receive root is ever revealed or replaced, and a
    // path cut short by a zero byte would name another file.
    if (!file_path_accepted(path, path_clean))
        return CHECK_REFUSED;
    if (!path_is_confined(path)) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check of a path outside the receive root: %s",
                    path);
        return CHECK_REFUSED;
    }
    std::string dir, base;
    int dir_fd = -1;
    try {
        if (!beneath_split(path, &dir, &base))
            return CHECK_WHOLE; // names the root itself: no old copy
        dir_fd = lookup->directory(dir);
    } catch (const std::bad_alloc &) {
        return CHECK_REFUSED;
    }
    if (dir_fd < 0) {
        if (beneath_refused(errno)) {
            log_message(LOG_LEVEL_ERROR,
                        "Refusing a check of %s: a directory on its way is a symbolic link", path);
            return CHECK_REFUSED;
        }
        return CHECK_WHOLE;
    }
    // A link in the last component is no old copy: it is neither compared nor read, and
    // saving replaces it.
    struct stat st;
    if (fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return CHECK_WHOLE;
    bool unchanged = content_sum ? same_content(dir_fd, base.c_str(), st, size, *content_sum)
                                 : copy_unchanged(st, size, mtime_sec, mtime_nsec);
    if (unchanged) {
        trust_note_confirmed_at(dir_fd, base.c_str()); // a hard link may name it (-H)
        return judge_unchanged(dir_fd, base.c_str(), st, owner_mode, content_sum, mtime_sec,
                               mtime_nsec, path);
    }
    // Blocks below the floor would make the signature a copy of the old content (one
    // checksum per byte or two), so such a session gets whole files.
    if (!config->use_delta || config->delta_block_size < SIGNATURE_MIN_BLOCK_SIZE ||
        !delta_should_attempt(static_cast<uint64_t>(st.st_size), size, config->delta_max_file_size))
        return CHECK_WHOLE;
    return open_old_copy(dir_fd, base.c_str(), st, old);
}

File *receive_delta_file(int fd, const Config *config, const char *check_path, const OldCopy *old,
                         uint64_t new_size, bool *announced) {
    *announced = false;
    SignatureSent sent = send_delta_signature(fd, config, old);
    if (sent == SIGNATURE_NOT_SENT)
        return nullptr;
    // From here on the signature is announced: no more falling back to NEXT.
    *announced = true;
    if (sent == SIGNATURE_BROKEN)
        return nullptr;
    // The client now matches its file of new_size bytes against the signature.
    io_allow_computation(new_size);
    Status answer = STATUS_ERROR;
    if (!receive_status(fd, &answer))
        return nullptr;
    if (answer == STATUS_DELTA_DATA) {
        File *file = receive_delta_payload(fd, config, check_path, old, new_size);
        if (!file)
            (void)send_status(fd, STATUS_ERROR);
        return file;
    }
    if (answer == STATUS_NEXT)
        return receive_whole_file(fd, config, check_path);
    log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to the delta signature of %s",
                status_to_string(answer), check_path);
    return nullptr;
}

File *receive_partial_basis(int fd, const Config *config, const char *path, PartialTarget *target) {
    OldCopy basis;
    const uint64_t new_size = target->record().size;
    SignatureSent sent = SIGNATURE_NOT_SENT;
    if (config->use_delta && config->delta_block_size >= SIGNATURE_MIN_BLOCK_SIZE &&
        target->held() >= DELTA_MIN_FILE_SIZE && new_size <= config->delta_max_file_size &&
        target->open_basis(config, path, &basis.fd, &basis.seen)) {
        basis.size = target->held();
        sent = send_delta_signature(fd, config, &basis);
    }
    if (sent == SIGNATURE_BROKEN)
        return nullptr; // the partial stays
    Status answer = STATUS_NEXT;
    if (sent == SIGNATURE_NOT_SENT) {
        if (!send_status(fd, STATUS_NEXT))
            return nullptr;
    } else {
        // The sender now matches its file of new_size bytes against the signature.
        io_allow_computation(new_size);
        if (!receive_status(fd, &answer))
            return nullptr;
    }
    if (answer == STATUS_NEXT) {
        basis.fd.reset();
        return target->receive(fd, config, path, false); // into a new partial
    }
    if (answer != STATUS_DELTA_DATA) {
        log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to the signature of the partial of %s",
                    status_to_string(answer), path);
        return nullptr;
    }
    File *file = receive_delta_payload(fd, config, path, &basis, new_size);
    if (!file) {
        (void)send_status(fd, STATUS_ERROR); // the delta was refused, or the stream is gone
        return nullptr;
    }
    target->served(config, path); // the rebuilt content is staged in its own temporary
    return file;
}

namespace {

// The per-file check's answer through a prepared partial, as partial_answer_and_receive,
// with the sender's PARTIAL_BASIS (--delta) served here.
File *answer_through_partial(int fd, const Config *config, const char *path,
                             PartialTarget *target) {
    if (target->held() == 0 || !config->use_delta)
        return partial_answer_and_receive(fd, config, path, target);
    if (!partial_send_offer(fd, *target))
        return nullptr;
    io_allow_computation(target->held()); // the sender hashes as many bytes
    Status answer = STATUS_ERROR;
    if (!receive_status(fd, &answer))
        return nullptr;
    if (answer == STATUS_PARTIAL_BASIS)
        return receive_partial_basis(fd, config, path, target);
    return partial_receive_after(fd, config, path, target, answer);
}

} // namespace

File *receive_incremental_check(int fd, const Config *config, bool *skipped) {
    *skipped = false;
    bool path_clean = true;
    CharPtr path(receive_path(fd, &path_clean));
    if (!path) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    uint8_t raw[16];
    if (!receive_n_data(fd, raw, 8) || !receive_n_data(fd, raw + 8, 8)) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    uint64_t check_size = data_load_u64(raw);
    auto check_mtime = static_cast<int64_t>(data_load_u64(raw + 8));
    CheckLookup lookup(config);
    OldCopy old;
    CheckVerdict verdict =
        check_judge(&lookup, config, path.get(), path_clean, check_size, check_mtime, &old);
    // With --partial a large file that is to be sent comes through its partial, which
    // is offered when it holds a prefix of this version of the file.
    PartialTarget partial;
    if ((verdict == CHECK_WHOLE || verdict == CHECK_DELTA) && partial_applies(config, check_size) &&
        partial.prepare(config, path.get(), PartialRecord{check_size, check_mtime, -1}))
        return answer_through_partial(fd, config, path.get(), &partial);
    switch (verdict) {
    case CHECK_REFUSED:
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    case CHECK_UNCHANGED:
    case CHECK_METADATA:
        if (partial_session(config) && !dry_run_on())
            partial_remove(config, path.get()); // the copy is whole: no partial is owed
        receiver_report_unchanged();
        if (send_status(fd, STATUS_OK))
            *skipped = true;
        return nullptr;
    case CHECK_DELTA: {
        bool announced = false;
        File *file = receive_delta_file(fd, config, path.get(), &old, check_size, &announced);
        if (file || announced)
            return file;
        break;
    }
    case CHECK_WHOLE:
        break;
    }
    if (!send_status(fd, STATUS_NEXT))
        return nullptr;
    return receive_whole_file(fd, config, path.get());
}
