#include "shared/send_session.h"

#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/outcome.h"
#include "shared/protocol.h"
#include "shared/report.h"
#include "shared/scanner.h"
#include "shared/send_batch.h"
#include "shared/send_check.h"
#include "shared/send_finish.h"
#include "shared/send_observer.h"
#include "shared/send_payload.h"
#include "shared/send_plan.h"
#include "shared/send_state.h"
#include "shared/spill_list.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "shared/tree_extras.h"
#include "shared/utils.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr double MEBIBYTE = 1048576.0;

} // namespace

namespace {

// -l in a 1.2.0 session: the server speaks nothing newer (an offer stepped down), or the
// user asked for 1.2.0 (the first offer was 1.2.0 and was taken).
void warn_links_passed_over() {
    if (!send_offer_stepped_down())
        log_message(LOG_LEVEL_WARNING,
                    "-l needs protocol %s: symbolic links are passed over, since --protocol %s "
                    "was given",
                    PROTOCOL_VERSION_1_3, PROTOCOL_VERSION);
    else
        log_message(LOG_LEVEL_WARNING,
                    "The server speaks protocol %s: symbolic links are "
                    "passed over (-l needs %s)",
                    PROTOCOL_VERSION, PROTOCOL_VERSION_1_3);
}

} // namespace

DirectoryScanner *send_scanner_create(const Config *config, SpillList *manifest,
                                      uint64_t chunk_size, DirectoryList *directory_list) {
    DirectoryScanner *scanner = directory_scanner_create(
        config->send_directory, config_file_metadata(config),
        chunk_size ? chunk_size : config->chunk_size, config->exclude_patterns,
        config->exclude_count, config->include_patterns, config->include_count, config->max_size,
        config->min_size);
    if (scanner && config->use_files_from &&
        !directory_scanner_set_list(scanner, config->files_from)) {
        directory_scanner_destroy(scanner);
        return nullptr;
    }
    if (scanner) {
        directory_scanner_set_manifest_list(scanner, manifest);
        bool tree = send_tree_records(config);
        // A dry run has no session: it lists links as links when asked to.
        directory_scanner_set_tree(scanner, tree, config->use_links && (tree || config->dry_run),
                                   directory_list);
        directory_scanner_set_never_follow(scanner,
                                           config->use_links || config->never_follow_links);
        directory_scanner_set_one_file_system(scanner, config->one_file_system);
        directory_scanner_set_extras(scanner, tree_extras_options(config));
        if (!config->use_metadata && !config_protocol_1_4(config) && !config->dry_run)
            directory_scanner_warn_private_files(scanner);
        if (config->use_links && !tree && !config->dry_run)
            warn_links_passed_over();
    }
    return scanner;
}
namespace {

// Sends the regular files and records of a chunk of a PLAIN or CHECKS session, one after
// the other in walk order.
int send_chunk_files(Client *client, Chunk *chunk, const Config *config, const SendPlan &plan,
                     Lookahead *look) {
    int fd = client->file_descriptor;
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        // Records in walk order among the files, whatever the chunks' boundaries.
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            if (!send_tree_record(fd, file, config))
                return -1;
            continue;
        }
        send_observer()->item_begin(file->path, file->size);
        if (plan.incremental || send_queries_partial(config, file)) {
            int outcome = plan.incremental
                              ? send_file_incremental(client, file, config, plan.send_fn)
                              : send_file_resumable(client, file, config, plan.send_fn);
            if (outcome == -1)
                return -1;
            send_observer()->item_end(outcome == 0);
            continue;
        }
        Outcome sent = send_file_plain(fd, chunk, i, plan, look);
        if (sent == Outcome::BROKEN)
            return -1;
        if (sent == Outcome::DONE)
            send_report(REPORT_SENT, file->path, file->size);
        send_observer()->item_end(sent == Outcome::DONE);
    }
    return 0;
}

// send_chunk with the session's compress-ahead (null without one).
int send_chunk_looking_ahead(Client *client, Chunk *chunk, const Config *config,
                             const SendPlan &plan, CheckBatch *batch, Lookahead *look) {
    if (plan.mode == SendMode::BATCHED) {
        if (batch)
            return send_chunk_batched(client, chunk, config, batch);
        CheckBatchPtr own(send_check_batch_create()); // this chunk's files only
        if (!own || send_chunk_batched(client, chunk, config, own.get()) != 0)
            return -1;
        return send_check_batch_flush(client, own.get(), config);
    }
    if (plan.mode == SendMode::CHUNKS) {
        // The chunk's directory and link records go before its CHUNK message, so that a
        // directory is in place before the files of it in the same chunk.
        int records = send_chunk_tree_records(client->file_descriptor, chunk, config);
        if (records < 0)
            return -1;
        Chunk files_only{chunk->items + records, chunk->element_count - records};
        if (files_only.element_count == 0)
            return 0;
        return send_chunk_serialized(client->file_descriptor, &files_only, plan);
    }
    return send_chunk_files(client, chunk, config, plan, look);
}

} // namespace

int send_chunk(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    return send_chunk_looking_ahead(client, chunk, config, send_plan_make(config), batch, nullptr);
}

int send_chunk(Client *client, Chunk *chunk, const Config *config, const SendPlan &plan,
               CheckBatch *batch) {
    return send_chunk_looking_ahead(client, chunk, config, plan, batch, nullptr);
}

namespace {

// The dry run without a receiver: the walk's files on standard output and their total.
} // namespace

int send_list_files(const Config *config) {
    DirectoryScannerPtr scanner(send_scanner_create(config, nullptr));
    if (!scanner)
        return 1;
    std::fputs("Dry run: files to be transferred\n", stdout);
    int file_count = 0;
    uint64_t total_bytes = 0;
    while (Chunk *raw = directory_scanner_next(scanner.get())) {
        ChunkPtr chunk(raw);
        for (int i = 0; i < chunk->element_count; i++) {
            const File *file = chunk->items[i];
            if (tree_file_kind(file) == TREE_FILE_SYMLINK) {
                // Names are printed escaped: one line per entry whatever they hold.
                std::printf(
                    "  %s -> %s\n", log_escaped(file->path).c_str(),
                    log_escaped(reinterpret_cast<const char *>(file->data->data), file->data->size)
                        .c_str());
                continue;
            }
            std::printf("  %s (%llu bytes)\n", log_escaped(file->path).c_str(),
                        static_cast<unsigned long long>(file->size));
            total_bytes += file->size;
        }
        file_count += chunk->element_count;
    }
    bool complete = directory_scanner_complete(scanner.get());
    std::printf("Total: %d files, %.1f MB\n", file_count,
                static_cast<double>(total_bytes) / MEBIBYTE);
    std::fflush(stdout);
    return complete ? 0 : SEND_PARTIAL;
}

// The chunk of a dry run: records go as in a real run (the receiver's walk for --delete
// keeps what they name), regular files into the batch when the session checks them, else
// each is itemized as sent, as a real run sends it.
namespace {

int dry_run_chunk(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    if (batch)
        return send_chunk_batched(client, chunk, config, batch);
    for (int i = 0; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            if (!send_tree_record(client->file_descriptor, file, config))
                return -1;
            continue;
        }
        send_report(REPORT_SENT, file->path, file->size);
    }
    return 0;
}

// The dry run that asks a 1.4.0 receiver (connected as client, the dry run's session
// options sent): the walk's
// records and checks, the manifest, FINISHED and the receiver's report. 0, -1 or
// SEND_PARTIAL as a session.
} // namespace

int send_dry_run_session(Client *client, const Config *config, bool checks) {
    dry_run_set(true);
    report_itemize_on();
    std::fputs("Dry run: the receiver's answers (nothing is written)\n", stdout);
    std::unique_ptr<SpillList> manifest;
    if (config->use_delete) {
        manifest.reset(new (std::nothrow) SpillList());
        if (!manifest)
            return -1;
    }
    DirectoryScannerPtr scanner(send_scanner_create(config, manifest.get()));
    CheckBatchPtr batch;
    if (checks)
        batch.reset(send_check_batch_create());
    if (!scanner || (checks && !batch))
        return -1;
    while (Chunk *raw = directory_scanner_next(scanner.get())) {
        ChunkPtr chunk(raw);
        if (dry_run_chunk(client, chunk.get(), config, batch.get()) != 0)
            return -1;
    }
    if (batch && send_check_batch_flush(client, batch.get(), config) != 0)
        return -1;
    return send_final_status(send_end_of_walk(
        client, config, directory_scanner_complete(scanner.get()), manifest.get(), nullptr));
}

namespace {

// Sends every chunk of the walk (with the compress-ahead when the plan has it) and
// flushes the last check batch, which then settles which of directories get their
// metadata at the end. False when the session cannot go on (logged).
bool send_walk(Client *client, const Config *config, const SendPlan &plan,
               DirectoryScanner *scanner, const DirectoryList *directories,
               std::unique_ptr<DirectoryList> *settled) {
    CheckBatchPtr batch;
    if (plan.mode == SendMode::BATCHED) {
        batch.reset(send_check_batch_create()); // batches span chunks
        if (!batch)
            return false;
    }
    // With compression the next chunk is scanned before the current one is sent, so that
    // its first large file compresses while the current one goes out.
    LookaheadPtr look(plan.compress_ahead ? send_lookahead_create() : nullptr);
    ChunkPtr chunk(directory_scanner_next(scanner));
    while (chunk) {
        uint64_t chunk_bytes = 0;
        for (int i = 0; i < chunk->element_count; i++)
            chunk_bytes += chunk->items[i]->size;
        send_prepare_chunk(chunk.get(), config, plan);
        ChunkPtr following;
        if (look) {
            following.reset(directory_scanner_next(scanner));
            send_lookahead_follow(look.get(), following.get());
        }
        if (send_chunk_looking_ahead(client, chunk.get(), config, plan, batch.get(), look.get()) !=
            0) {
            log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
            return false;
        }
        send_observer()->chunk_sent(chunk_bytes);
        chunk = look ? std::move(following) : ChunkPtr(directory_scanner_next(scanner));
    }
    if (look)
        send_lookahead_follow(look.get(), nullptr);
    if (batch && send_check_batch_flush(client, batch.get(), config) != 0) {
        log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
        return false;
    }
    *settled = send_check_batch_settle_directories(batch.get(), config, directories);
    return true;
}

} // namespace

int send_session_run(Client *client, const Config *config, SendObserver *observer) {
    SendObserverScope observing(observer);
    // What the handshake agreed decides how the receiver's last answer is read.
    send_note_session_version(config_protocol_text(config));
    std::unique_ptr<SpillList> manifest;
    bool manifest_ok = true;
    if (config->use_delete) {
        manifest.reset(new (std::nothrow) SpillList());
        manifest_ok = manifest != nullptr;
    }
    // The directories' metadata goes at the end, once their contents are in place.
    std::unique_ptr<DirectoryList> directories;
    if (config->use_metadata && send_tree_records(config)) {
        directories.reset(new (std::nothrow) DirectoryList());
        if (!directories)
            return -1;
    }
    DirectoryScannerPtr scanner(send_scanner_create(config, manifest.get(), 0, directories.get()));
    if (!scanner)
        return -1;
    // The plan of the whole session, decided once now that the handshake is over.
    const SendPlan plan = send_plan_make(config);
    SendObservedSession observed(config);
    int result = -1;
    std::unique_ptr<DirectoryList> settled;
    if (send_walk(client, config, plan, scanner.get(), directories.get(), &settled))
        result = send_end_of_walk(client, config,
                                  directory_scanner_complete(scanner.get()) && manifest_ok,
                                  manifest.get(), settled ? settled.get() : directories.get());
    observed.end();
    return send_final_status(result);
}

int send_session_run_fd(int fd, const Config *config, SendObserver *observer) {
    Client view{};
    view.file_descriptor = fd;
    view.ssh_child_pid = -1;
    return send_session_run(&view, config, observer);
}
