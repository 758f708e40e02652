#include "shared/send_finish.h"

#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/manifest.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/report.h"
#include "shared/send_observer.h"
#include "shared/send_state.h"
#include "shared/spill_list.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "shared/tree_extras.h"
#include "shared/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

char *send_manifest_entry(const char *path) {
    if (!path)
        return nullptr;
    return str_dup(path[0] == '/' ? path + 1 : path);
}
int send_directory_metadata(int fd, const DirectoryList *directory_list) {
    if (!directory_list)
        return 0;
    // Deepest first: the walk listed parents before their children.
    bool sent = directory_list->for_each(
        [fd](const File &record) { return tree_metadata_send(fd, record.path, record.metadata); },
        true);
    return sent ? 0 : -1;
}

bool send_manifest(int fd, const SpillList *manifest) {
    if (manifest->size() > INT32_MAX || manifest->failed()) {
        log_message(LOG_LEVEL_ERROR, "The manifest cannot be sent: %s",
                    manifest->failed() ? "it could not be kept" : "it has too many entries");
        return false;
    }
    if (!send_status(fd, STATUS_MANIFEST) || !send_int(fd, static_cast<int>(manifest->size())))
        return false;
    // Entries are stored without their zero byte; each goes out as the string it was.
    std::string entry;
    return manifest->for_each([fd, &entry](const uint8_t *bytes, size_t size) {
        try {
            entry.assign(reinterpret_cast<const char *>(bytes), size);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return send_str(fd, entry.c_str());
    });
}

namespace {

// A server that answers what was never asked cannot be believed about the rest: the
// session ends in failure. Returns -1.
int unasked_answer() {
    log_message(LOG_LEVEL_ERROR,
                "The server sent an answer that was not asked for: ending the session");
    return -1;
}

} // namespace

namespace {

void report_entry(void *, ReceiverReportKind kind, const char *path, const char *reason) {
    if (kind == RECEIVER_REPORT_DELETED)
        report_receiver_deleted(path);
    else
        report_receiver_failed(path, reason);
}

// Reads the receiver's report after its REPORT status into the run's report; *failed
// gets the count of items it could not store.
bool receive_finish_report(int fd, uint64_t *failed) {
    uint64_t deleted = 0;
    if (!receiver_report_receive(fd, ReceiverReportSink{nullptr, report_entry}, &deleted, failed)) {
        log_message(LOG_LEVEL_ERROR, "Could not read the receiver's report");
        return false;
    }
    report_receiver_totals(deleted, *failed);
    return true;
}

} // namespace

int send_finish(Client *client, const SpillList *manifest, const DirectoryList *directory_list) {
    int fd = client->file_descriptor;
    // Hard links, special files and attributes, once every file is in place.
    if (!tree_extras_send(fd, [](const char *path) { send_report(REPORT_SENT, path); }))
        return -1;
    if (manifest && !send_manifest(fd, manifest))
        return -1;
    if (send_directory_metadata(fd, directory_list) != 0)
        return -1;
    // Every answer asked for has been read: anything waiting now was not asked for.
    if (io_input_waiting(fd))
        return unasked_answer();
    Status answer = STATUS_ERROR;
    if (!send_status(fd, STATUS_FINISHED))
        return -1;
    uint64_t failed = 0;
    bool reported = false;
    {
        IoAnswerBound bound(fd);
        if (!receive_status(fd, &answer))
            return -1;
        // A 1.4.0 receiver reports its removals and failures before its answer.
        if (answer == STATUS_REPORT && send_session_speaks_1_4()) {
            if (!receive_finish_report(fd, &failed) || !receive_status(fd, &answer))
                return -1;
            reported = true;
        }
    }
    if (answer != STATUS_OK) {
        if (reported && failed > 0)
            std::fprintf(stderr, "Error: the receiver could not store %llu %s\n",
                         static_cast<unsigned long long>(failed), failed == 1 ? "item" : "items");
        else
            std::fputs("Error: the receiver could not store some files; its log names them\n",
                       stderr);
        return -1;
    }
    // The server closes the connection after its last answer; more bytes instead mean
    // that the answers read were not those of this session's requests.
    if (io_peer_sent_more(fd))
        return unasked_answer();
    return 0;
}

int send_chunk_tree_records(int fd, Chunk *chunk, const Config *config) {
    // Stable: the records keep their walk order, and so do the files behind them.
    File **end =
        std::stable_partition(chunk->items, chunk->items + chunk->element_count, [](const File *f) {
            return f && tree_file_kind(f) != TREE_FILE_REGULAR;
        });
    int records = static_cast<int>(end - chunk->items);
    for (int i = 0; i < records; i++)
        if (!send_tree_record(fd, chunk->items[i], config))
            return -1;
    return records;
}

bool send_tree_record(int fd, const File *record, const Config *config) {
    if (!tree_file_send(fd, record, config->use_metadata))
        return false;
    if (tree_file_kind(record) == TREE_FILE_SYMLINK)
        send_report(REPORT_SENT, record->path);
    return true;
}

namespace {

// The path of the source below the receive root: without a leading "/"; "" or "." for
// the whole root.
const char *tree_of(const char *send_directory) {
    return send_directory[0] == '/' ? send_directory + 1 : send_directory;
}

bool whole_root(const char *tree) { return tree[0] == '\0' || std::strcmp(tree, ".") == 0; }

} // namespace

char *send_tree_marker(const char *send_directory) {
    if (!send_directory || whole_root(tree_of(send_directory)))
        return nullptr;
    const char *tree = tree_of(send_directory);
    size_t length = std::strlen(tree);
    auto *marker = static_cast<char *>(std::malloc(length + 2));
    if (!marker)
        return nullptr;
    std::memcpy(marker, tree, length);
    marker[length] = '/';
    marker[length + 1] = '\0';
    return marker;
}

bool send_manifest_add_tree(SpillList *manifest, const char *send_directory) {
    if (!manifest || !send_directory)
        return false;
    if (whole_root(tree_of(send_directory)))
        return true; // the whole receive root is the transferred tree: no marker
    char *marker = send_tree_marker(send_directory);
    bool added = marker && manifest->add_text(marker);
    std::free(marker);
    return added;
}

bool send_manifest_add_scope(SpillList *manifest, const Config *config, bool *send) {
    *send = true;
    if (!config->use_files_from)
        return send_manifest_add_tree(manifest, config->send_directory);
    // A receiver that reads no markers would remove everything outside the list.
    if (!config_protocol_1_3(config)) {
        *send = false;
        log_message(LOG_LEVEL_WARNING,
                    "The server speaks protocol %s: --delete with --files-from needs 1.3.0, "
                    "nothing is deleted on the receiver",
                    config_protocol_text(config));
        return true;
    }
    // A listed directory beneath another listed one is covered by that one's marker.
    std::vector<std::string> marked;
    try {
        std::set<std::string> listed(config->files_from_directories.begin(),
                                     config->files_from_directories.end());
        for (const std::string &dir : listed) {
            bool covered = false;
            for (size_t slash = dir.find('/'); slash != std::string::npos && !covered;
                 slash = dir.find('/', slash + 1))
                covered = listed.count(dir.substr(0, slash)) != 0;
            if (!covered)
                marked.push_back(dir);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (marked.empty()) {
        *send = false; // no listed directory: nothing of the list can hold extras
        return true;
    }
    if (marked.size() > MANIFEST_MAX_MARKERS) {
        *send = false;
        log_message(LOG_LEVEL_WARNING,
                    "--files-from lists more than %zu directories: nothing is deleted on the "
                    "receiver",
                    MANIFEST_MAX_MARKERS);
        return true;
    }
    if (!manifest || !config->send_directory)
        return false;
    const char *tree = tree_of(config->send_directory);
    for (const std::string &dir : marked) {
        std::string marker;
        try {
            marker = whole_root(tree) ? dir + "/" : std::string(tree) + "/" + dir + "/";
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (!manifest->add_text(marker.c_str()))
            return false;
    }
    return true;
}

int send_end_of_walk(Client *client, const Config *config, bool complete, SpillList *manifest,
                     const DirectoryList *directory_list) {
    bool scoped = true;
    complete =
        complete && (!config->use_delete || send_manifest_add_scope(manifest, config, &scoped));
    if (!complete) {
        send_mark_partial();
        if (config->use_delete)
            std::fputs(config->dry_run ? "Error: the source could not be read completely; "
                                         "nothing would be deleted on the receiver\n"
                                       : "Error: the source could not be read completely; "
                                         "nothing is deleted on the receiver\n",
                       stderr);
    }
    return send_finish(client, config->use_delete && complete && scoped ? manifest : nullptr,
                       directory_list);
}
