// The in-line consumer of the receive loop.
#include "shared/receive_inline.h"

#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/receive_loop.h"
#include "shared/receiver_report.h"
#include "shared/removal.h"

#include <memory>

namespace {

// Saves on the receiving thread: whether every file was stored, (when extras are
// deleted) which files were, so that the removal walk keeps them, the counts for the
// session's log line, and how its files are put in place.
class InlineConsumer : public ReceiveConsumer {
  public:
    InlineConsumer(const Config *config, ReceiveTally *tally) : config_(config), tally_(tally) {}
    // False when the record of saved paths that the removal of extras needs cannot be
    // made.
    [[nodiscard]] bool start() {
        if (!config_->use_delete || !config_->save_to_disk)
            return true;
        saved_.reset(saved_paths_create_beside(config_->receive_root_directory));
        return saved_ != nullptr;
    }
    [[nodiscard]] bool files_ok() const { return ok_; }

    // Streamed to disk as it arrives (or decoded and dropped without save_to_disk).
    ReceiveResult next_file(int fd) override {
        bool saved = false;
        const char *root = config_->save_to_disk ? config_->receive_root_directory : nullptr;
        ReceiveResult read =
            file_receive_to_disk(config_, fd, root, &saved, saved_.get(), &strategy_);
        if (read == RECEIVE_OK && config_->save_to_disk)
            count(saved, nullptr); // the save has named a failed file's path
        return read;
    }
    void take_file(File *file) override {
        FilePtr owned(file);
        if (!config_->save_to_disk)
            return;
        bool stored = file_save_to_disk(config_->receive_root_directory, file, &strategy_);
        if (stored)
            keep(file->path);
        count(stored, file->path);
    }
    void keep(const char *path) override { saved_paths_add(saved_.get(), path); }
    void count(bool stored, const char *path) override {
        if (stored) {
            tally_->files_saved++;
        } else {
            tally_->files_failed++;
            ok_ = false;
            receiver_report_failed(path);
        }
    }
    const SavedPaths *saved_paths() const override { return saved_.get(); }

  private:
    const Config *config_;
    ReceiveTally *tally_;
    bool ok_ = true;
    SaveStrategy strategy_{};
    std::unique_ptr<SavedPaths, void (*)(SavedPaths *)> saved_{nullptr, saved_paths_destroy};
};

constexpr ReceivePolicy INLINE_POLICY{true, true, true};

} // namespace

int receive_inline(const Config *config, int fd, ReceiveTally *tally) {
    ReceiveTally unused;
    if (!tally)
        tally = &unused;
    ReceiveDryRunScope dry_run(&tally->dry_run);
    InlineConsumer consumer(config, tally);
    if (!consumer.start()) {
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    RemovalReport removal;
    ReceiveEnd end = receive_loop_run(&consumer, INLINE_POLICY, config, fd, &removal);
    tally->files_deleted += removal.deleted;
    return receive_loop_answer(fd, config, INLINE_POLICY, end, consumer.files_ok(), removal);
}
