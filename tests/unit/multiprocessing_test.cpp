// The receiving pipeline driven over a socket pair: the test thread plays the client
// with the framed items, the pipeline runs its real threads and writes into a temporary
// receive root.
#include "shared/beneath.h"
#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/metadata.h"
#include "shared/multiprocessing.h"
#include "shared/protocol.h"
#include "shared/receive_pipeline.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"
#include "support/thread_starts.h"
#include "support/thread_wait.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;
using transport_test::read_file;
using transport_test::write_file;

struct Flags {
    bool save_to_disk = true;
    bool use_compression = false;
    bool use_metadata = false;
};

Config *make_config(const std::string &root, Flags flags = {}) {
    return config_create(strdup("1.2.0"), strdup("src"), strdup(root.c_str()), flags.save_to_disk,
                         true, false, flags.use_compression, flags.use_metadata, 3, false, 0);
}

// The shared socket pair with its ends named by role: the test is the client, the
// pipeline under test reads the server end.
struct Pair : corvane_test::SocketPair {
    Pair() { signal(SIGPIPE, SIG_IGN); }
    int client() const { return a(); }
    int server() const { return b(); }
    void close_client() { close_a(); }
    void close_server() { close_b(); }
};

bool send_plain_file(int fd, const std::string &path, const std::string &content) {
    Data block{reinterpret_cast<uint8_t *>(const_cast<char *>(content.data())), content.size()};
    return send_status(fd, STATUS_NEXT) && send_str(fd, path.c_str()) && send_data(fd, &block);
}

// Waits up to timeout for one status on fd; false when none arrives.
bool read_answer(int fd, Status *status, int timeout_ms = 10000) {
    (void)io_flush(fd);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    return receive_status(fd, status);
}

// Runs the handler's pipelined branch on its own thread.
std::future<int> serve_async(Config *config, int fd) {
    return std::async(std::launch::async,
                      [config, fd] { return pipeline_receiver_serve(config, fd); });
}

// The names are appended piece by piece: gcc 12 takes "literal" + std::string for
// overlapping copies (-Wrestrict) in optimised builds.
std::string name_of(int i) {
    return std::string("d").append(std::to_string(i % 7)).append("/f").append(std::to_string(i));
}
std::string nested_name_of(int i) {
    return std::string("n").append(std::to_string(i)).append("/").append(name_of(i));
}
std::string content_of(int i) { return "content of file " + std::to_string(i) + "\n"; }

TEST(PipelineReceiver, FinishedRightAwayIsAnsweredOk) {
    TempTree root;
    Pair pair;
    auto served = serve_async(make_config(root.root()), pair.server());
    ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
    Status answer = STATUS_ERROR;
    ASSERT_TRUE(read_answer(pair.client(), &answer));
    EXPECT_EQ(answer, STATUS_OK);
    EXPECT_EQ(served.get(), 0);
}

// With the write threads held back, the receive thread stops once the lane it wants is
// full (at 100 queued files with one lane, at the lane's share of 100 with several);
// once the write threads run, all 150 files are stored, a repeated path with its later
// content.
TEST(PipelineReceiver, HundredFilesBoundTheQueueAndAll150AreStoredInOrder) {
    for (int lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        TempTree root;
        Pair pair;
        Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_item_destroy);
        ASSERT_NE(queue, nullptr);
        PipelineContextReceiver *ctx =
            pipeline_context_receiver_create(make_config(root.root()), queue, pair.server());
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(pipeline_receiver_set_write_threads(ctx, lanes));
        const int limit = (PIPELINE_QUEUE_CAPACITY + lanes - 1) / lanes;

        std::atomic<pid_t> client_tid{0};
        std::thread client([&] {
            client_tid = corvane_test::this_thread_tid();
            for (int i = 0; i < 150; i++) {
                // "again" is written twice: the later copy must be the one that stays.
                std::string path = i == 10 ? "again" : i == 140 ? "again" : name_of(i);
                std::string content = i == 140 ? "late" : i == 10 ? "early" : content_of(i);
                ASSERT_TRUE(send_plain_file(pair.client(), path, content));
            }
            ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
            ASSERT_TRUE(io_flush(pair.client()));
        });
        PipelineThread receiver{}, writers[PIPELINE_WRITE_THREADS_MAX]{};
        ASSERT_EQ(pipeline_thread_start(&receiver, receive_thread, ctx), 0);

        // The total queued, the fullest lane, and whether the receive thread is done.
        auto queued = [&] {
            pthread_mutex_lock(&ctx->mutex);
            int total = 0, fullest = 0;
            for (int i = 0; i < ctx->lane_count; i++) {
                total += ctx->lanes[i].queue->size;
                fullest = std::max(fullest, ctx->lanes[i].queue->size);
            }
            bool done = ctx->receiver_done;
            pthread_mutex_unlock(&ctx->mutex);
            return std::make_tuple(total, fullest, done);
        };
        // The receive thread waits for room once a lane is full (the client, meanwhile,
        // waits in a write to the socket, not on a lock).
        while (client_tid.load() == 0)
            std::this_thread::yield();
        EXPECT_NE(corvane_test::wait_until_other_blocks({client_tid.load()}), 0)
            << "the receive thread never waited for room";
        // The client may block for a moment while the receive thread still queues (a
        // slow, sanitized run): the lane must fill to its limit within a while, never past.
        auto state = queued();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::get<1>(state) < limit && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = queued();
        }
        auto [total, fullest, done] = state;
        EXPECT_EQ(fullest, limit);
        EXPECT_LE(total, PIPELINE_QUEUE_CAPACITY);
        EXPECT_GE(total, lanes == 1 ? PIPELINE_QUEUE_CAPACITY : limit);
        EXPECT_FALSE(done);

        if (lanes == 1) {
            ASSERT_EQ(pipeline_thread_start(&writers[0], write_thread, ctx), 0);
        } else {
            for (int i = 0; i < lanes; i++)
                ASSERT_EQ(pipeline_thread_start(&writers[i], write_lane_thread, &ctx->lanes[i]), 0);
        }
        EXPECT_EQ(pipeline_thread_join(&receiver), 0);
        for (int i = 0; i < lanes; i++)
            EXPECT_EQ(pipeline_thread_join(&writers[i]), 0);
        client.join();

        EXPECT_TRUE(ctx->finished_ok);
        EXPECT_FALSE(ctx->files_lost);
        EXPECT_FALSE(ctx->save_failed);
        EXPECT_EQ(ctx->files_saved, 150u);
        for (int i = 0; i < lanes; i++) {
            EXPECT_EQ(ctx->lanes[i].queue->size, 0);
            EXPECT_EQ(ctx->lanes[i].queue->capacity, i == 0 ? 100 : limit) << "a lane grew";
        }
        for (int i = 0; i < 150; i++) {
            if (i == 10 || i == 140)
                continue;
            ASSERT_EQ(read_file(root.path(name_of(i))), content_of(i)) << i;
        }
        EXPECT_EQ(read_file(root.path("again")), "late");
        pipeline_context_receiver_destroy(ctx);
    }
}

// Every spelling of a path the saving code resolves to one file goes to one lane, and
// distinct paths spread over all lanes.
TEST(PipelineReceiver, PathsAreRoutedByTheirResolvedForm) {
    const std::vector<std::vector<const char *>> same = {
        {"a/b/c.txt", "a//b/c.txt", "./a/b/c.txt", "a/./b//./c.txt", "/a/b/c.txt", "a/b/c.txt/"},
        {"top", "./top", "top/", "//top"},
    };
    for (int lanes : {2, 4, 7}) {
        for (const auto &forms : same) {
            int lane = pipeline_receiver_lane_of(forms[0], lanes);
            EXPECT_GE(lane, 0);
            EXPECT_LT(lane, lanes);
            for (const char *form : forms)
                EXPECT_EQ(pipeline_receiver_lane_of(form, lanes), lane) << form << " " << lanes;
        }
        std::vector<int> per_lane(static_cast<size_t>(lanes), 0);
        for (int i = 0; i < 1000; i++)
            per_lane[static_cast<size_t>(pipeline_receiver_lane_of(name_of(i).c_str(), lanes))]++;
        for (int n : per_lane)
            EXPECT_GT(n, 1000 / lanes / 2);
    }
    EXPECT_EQ(pipeline_receiver_lane_of("anything", 1), 0);
}

// Many write threads create the same missing directories at once (by openat2 and by
// the level-by-level walk); every file lands, and a file that cannot be saved in one of
// the lanes makes the answer ERROR while the others are still stored.
TEST(PipelineReceiver, WriteThreadsShareNewDirectoriesAndReportFailedSaves) {
    ASSERT_GT(pipeline_receiver_default_write_threads(), 0);
    for (bool walk : {false, true}) {
        for (bool blocked : {false, true}) {
            SCOPED_TRACE(std::string(walk ? "walk" : "openat2") + (blocked ? ", blocked" : ""));
            beneath_force_walk(walk);
            TempTree root;
            if (blocked)
                write_file(root.path("blocker"), "a file where a directory is wanted");
            Pair pair;
            Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_item_destroy);
            ASSERT_NE(queue, nullptr);
            PipelineContextReceiver *ctx =
                pipeline_context_receiver_create(make_config(root.root()), queue, pair.server());
            ASSERT_NE(ctx, nullptr);
            ASSERT_TRUE(pipeline_receiver_set_write_threads(ctx, 4));
            auto path_of = [](int i) {
                std::string path = "new/deep/er/";
                if (i % 3)
                    path.append("s").append(std::to_string(i % 5)).append("/");
                return path.append("f").append(std::to_string(i));
            };
            std::thread client([&] {
                for (int i = 0; i < 200; i++) {
                    ASSERT_TRUE(send_plain_file(pair.client(), path_of(i), content_of(i)));
                    if (blocked && i == 100) {
                        ASSERT_TRUE(send_plain_file(pair.client(), "blocker/inner", "x"));
                    }
                }
                ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
                ASSERT_TRUE(io_flush(pair.client()));
            });
            Status answer = STATUS_OK;
            ASSERT_TRUE(pipeline_receiver_run(ctx, &answer));
            client.join();
            beneath_force_walk(false);
            EXPECT_EQ(answer, blocked ? STATUS_ERROR : STATUS_OK);
            EXPECT_EQ(ctx->save_failed, blocked);
            EXPECT_EQ(ctx->files_saved, 200u);
            EXPECT_EQ(ctx->files_failed, blocked ? 1u : 0u);
            for (int i = 0; i < 200; i++)
                ASSERT_EQ(read_file(root.path(path_of(i))), content_of(i)) << i;
            pipeline_context_receiver_destroy(ctx);
        }
    }
}

// A table of transfers that are answered ERROR, never OK and never silence; the files
// that arrived whole before the fault are still stored.
struct FaultCase {
    const char *name;
    Flags flags;
    // Writes the client's side after the handshake; returns false to stop writing and
    // shut the client's sending side down (the peer vanished mid-transfer).
    bool (*client)(int fd);
    std::vector<int> stored; // indices whose file must be on disk
    std::vector<int> absent;
};

bool three_files(int fd) {
    for (int i = 0; i < 3; i++)
        if (!send_plain_file(fd, name_of(i), content_of(i)))
            return false;
    return true;
}

// A compressed file message; with corrupt the frame stops decoding part-way.
bool send_compressed_file(int fd, const std::string &path, const std::string &content,
                          bool corrupt = false) {
    Data plain{reinterpret_cast<uint8_t *>(const_cast<char *>(content.data())), content.size()};
    DataPtr packed(data_compress(&plain, 1));
    if (!packed)
        return false;
    if (corrupt) // past the frame header, in the middle of the compressed blocks
        memset(packed->data + packed->size / 2, 0xff, 64);
    return send_status(fd, STATUS_NEXT) && send_str(fd, path.c_str()) &&
           send_data(fd, packed.get());
}

// A content that compresses well, so that a corrupted frame fails only part-way through.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 131) >> 7);
    return bytes;
}

const FaultCase kFaultCases[] = {
    {"a streamed content that stops decoding, then a manifest that waits for every file",
     {.use_compression = true},
     [](int fd) {
         for (int i = 0; i < 3; i++)
             if (!send_compressed_file(fd, name_of(i), content_of(i)))
                 return false;
         if (!send_compressed_file(fd, name_of(3), pattern(PIPELINE_STREAM_PIECE_SIZE * 5 + 3),
                                   true) ||
             !send_status(fd, STATUS_MANIFEST) || !send_int(fd, 4))
             return false;
         for (int i = 0; i < 4; i++)
             if (!send_str(fd, name_of(i).c_str()))
                 return false;
         return send_status(fd, STATUS_FINISHED);
     },
     {0, 1, 2},
     {3}},
    {"an out-of-turn status after files ends the transfer",
     {},
     [](int fd) { return three_files(fd) && send_status(fd, STATUS_DELTA_DATA); },
     {0, 1, 2},
     {}},
    {"a manifest followed by NEXT instead of FINISHED",
     {},
     [](int fd) {
         return three_files(fd) && send_status(fd, STATUS_MANIFEST) && send_int(fd, 3) &&
                send_str(fd, name_of(0).c_str()) && send_str(fd, name_of(1).c_str()) &&
                send_str(fd, name_of(2).c_str()) && send_status(fd, STATUS_NEXT);
     },
     {0, 1, 2},
     {}},
    {"the client stops in the middle of a file",
     {},
     [](int fd) {
         uint8_t size[8] = {0xe8, 0x03, 0, 0, 0, 0, 0, 0}; // 1000 bytes announced, 4 sent
         (void)(three_files(fd) && send_status(fd, STATUS_NEXT) &&
                send_str(fd, name_of(3).c_str()) && send_n_data(fd, size, 8) &&
                send_n_data(fd, "abcd", 4));
         return false;
     },
     {0, 1, 2},
     {3}},
    {"the client stops in the middle of a streamed file",
     {},
     [](int fd) {
         uint8_t size[8] = {0, 0, 0x50, 0, 0, 0, 0, 0}; // 5 MiB announced, 3 MiB sent
         std::string part(3 << 20, 'x');
         (void)(three_files(fd) && send_status(fd, STATUS_NEXT) &&
                send_str(fd, name_of(3).c_str()) && send_n_data(fd, size, 8) &&
                send_n_data(fd, part.data(), part.size()));
         return false;
     },
     {0, 1, 2},
     {3}},
    {"a block that arrives whole but does not decompress is lost, the rest goes on",
     {.use_compression = true},
     [](int fd) {
         for (int i = 0; i < 3; i++) {
             std::string content = content_of(i);
             Data plain{reinterpret_cast<uint8_t *>(content.data()), content.size()};
             DataPtr packed(i == 1 ? nullptr : data_compress(&plain, 3));
             Data garbage{reinterpret_cast<uint8_t *>(const_cast<char *>("not a frame")), 11};
             if (!send_status(fd, STATUS_NEXT) || !send_str(fd, name_of(i).c_str()) ||
                 !send_data(fd, i == 1 ? &garbage : packed.get()))
                 return false;
         }
         return send_status(fd, STATUS_FINISHED);
     },
     {0, 2},
     {1}},
};

TEST(PipelineReceiver, FaultyTransfersAreAnsweredErrorAndKeepWholeFiles) {
    for (const FaultCase &c : kFaultCases) {
        SCOPED_TRACE(c.name);
        TempTree root;
        Pair pair;
        auto served = serve_async(make_config(root.root(), c.flags), pair.server());
        if (!c.client(pair.client())) {
            ASSERT_TRUE(io_flush(pair.client()));
            shutdown(pair.client(), SHUT_WR);
        }
        // The client's sending side is shut at most, so ERROR always reaches it.
        Status answer = STATUS_OK;
        EXPECT_TRUE(read_answer(pair.client(), &answer));
        EXPECT_EQ(answer, STATUS_ERROR);
        EXPECT_EQ(served.get(), -1);
        for (int i : c.stored)
            EXPECT_EQ(read_file(root.path(name_of(i))), content_of(i)) << i;
        for (int i : c.absent)
            EXPECT_NE(access(root.path(name_of(i)).c_str(), F_OK), 0) << i;
    }
}

TEST(PipelineReceiver, ChunksAreUnpackedInOrderAndAnEmptyChunkQueuesNothing) {
    TempTree root;
    Pair pair;
    auto served = serve_async(make_config(root.root()), pair.server());
    auto send_chunk_of = [&](int first, int count) {
        std::vector<File *> files;
        for (int i = first; i < first + count; i++) {
            File *f = file_create(name_of(i).c_str());
            std::string content = i == 5 ? "second copy" : content_of(i);
            Data *bytes = data_create_empty(content.size());
            memcpy(bytes->data, content.data(), content.size());
            file_content_set_memory(f, bytes);
            f->size = content.size();
            files.push_back(f);
        }
        Chunk *chunk = chunk_create(files.data(), count);
        DataPtr payload(chunk_serialize(chunk, false));
        chunk_destroy(chunk);
        return payload && send_status(pair.client(), STATUS_CHUNK) &&
               send_data(pair.client(), payload.get());
    };
    ASSERT_TRUE(send_chunk_of(0, 0));
    ASSERT_TRUE(send_chunk_of(0, 4));
    ASSERT_TRUE(send_chunk_of(4, 3));
    ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
    Status answer = STATUS_ERROR;
    ASSERT_TRUE(read_answer(pair.client(), &answer));
    EXPECT_EQ(answer, STATUS_OK);
    EXPECT_EQ(served.get(), 0);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(read_file(root.path(name_of(i))), i == 5 ? "second copy" : content_of(i));
}

// Contents above the piece size travel through the queue in pieces (decoded piece by
// piece when compressed); they land whole, in order with the small files around them,
// with their metadata. A compressed frame that breaks in the middle loses only its file.
TEST(PipelineReceiver, LargeContentsAreStreamedAndStoredWhole) {
    std::string big(PIPELINE_STREAM_PIECE_SIZE * 5 + 3, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 131) >> 7);
    std::string exact(PIPELINE_STREAM_PIECE_SIZE, 'e');
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TempTree root;
        Pair pair;
        auto served = serve_async(
            make_config(root.root(), {.use_compression = compressed, .use_metadata = true}),
            pair.server());
        FileMetadata meta{0100640, getuid(), getgid(), 1600000000, 5};
        auto send_with_meta = [&](const std::string &path, const std::string &content,
                                  bool corrupt = false) {
            Data plain{reinterpret_cast<uint8_t *>(const_cast<char *>(content.data())),
                       content.size()};
            DataPtr packed(compressed ? data_compress(&plain, 1) : nullptr);
            if (compressed && !packed)
                return false;
            if (corrupt) // past the frame header, in the middle of the compressed blocks
                memset(packed->data + packed->size / 2, 0xff, 64);
            return send_status(pair.client(), STATUS_NEXT) &&
                   send_str(pair.client(), path.c_str()) && metadata_send(pair.client(), &meta) &&
                   send_data(pair.client(), compressed ? packed.get() : &plain);
        };
        std::thread client([&] {
            EXPECT_TRUE(send_with_meta("big", "an older copy"));
            EXPECT_TRUE(send_with_meta("big", big));
            EXPECT_TRUE(send_with_meta("small", "tiny"));
            EXPECT_TRUE(send_with_meta("exact", exact));
            if (compressed) {
                EXPECT_TRUE(send_with_meta("broken", big, true));
            }
            EXPECT_TRUE(send_with_meta("sub/big2", big + "2"));
            EXPECT_TRUE(send_status(pair.client(), STATUS_FINISHED));
        });
        client.join();
        Status answer = STATUS_OK;
        ASSERT_TRUE(read_answer(pair.client(), &answer));
        EXPECT_EQ(answer, compressed ? STATUS_ERROR : STATUS_OK);
        EXPECT_EQ(served.get(), compressed ? -1 : 0);
        EXPECT_TRUE(read_file(root.path("big")) == big);
        EXPECT_EQ(read_file(root.path("small")), "tiny");
        EXPECT_TRUE(read_file(root.path("exact")) == exact);
        EXPECT_TRUE(read_file(root.path("sub/big2")) == big + "2");
        EXPECT_NE(access(root.path("broken").c_str(), F_OK), 0);
        struct stat st {};
        ASSERT_EQ(stat(root.path("big").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    }
}

TEST(PipelineReceiver, WithoutSaveToDiskNothingIsWritten) {
    TempTree root;
    Pair pair;
    std::string dest = root.path("dest");
    auto served = serve_async(make_config(dest, {.save_to_disk = false}), pair.server());
    ASSERT_TRUE(three_files(pair.client()));
    ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
    Status answer = STATUS_ERROR;
    ASSERT_TRUE(read_answer(pair.client(), &answer));
    EXPECT_EQ(answer, STATUS_OK);
    EXPECT_EQ(served.get(), 0);
    EXPECT_NE(access(dest.c_str(), F_OK), 0);
}

// The removal walk waits for the files queued before the manifest: every one of them
// is in place afterwards, and only the extra file is gone.
TEST(PipelineReceiver, ManifestRemovesExtrasOnlyAfterQueuedFilesAreSaved) {
    TempTree root;
    write_file(root.path("stale/extra.txt"), "old");
    Pair pair;
    auto served = serve_async(make_config(root.root()), pair.server());
    constexpr int COUNT = 150;
    std::thread client([&] {
        for (int i = 0; i < COUNT; i++)
            ASSERT_TRUE(send_plain_file(pair.client(), nested_name_of(i), content_of(i)));
        ASSERT_TRUE(send_status(pair.client(), STATUS_MANIFEST));
        ASSERT_TRUE(send_int(pair.client(), COUNT));
        for (int i = 0; i < COUNT; i++)
            ASSERT_TRUE(send_str(pair.client(), (nested_name_of(i)).c_str()));
        ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
    });
    client.join();
    Status answer = STATUS_ERROR;
    ASSERT_TRUE(read_answer(pair.client(), &answer));
    EXPECT_EQ(answer, STATUS_OK);
    EXPECT_EQ(served.get(), 0);
    for (int i = 0; i < COUNT; i++)
        EXPECT_EQ(read_file(root.path(nested_name_of(i))), content_of(i));
    EXPECT_NE(access(root.path("stale/extra.txt").c_str(), F_OK), 0);
}

// With the write thread not yet running, the receive thread holds the manifest back:
// nothing is removed until the files queued before it have been saved.
TEST(PipelineReceiver, RemovalWalkWaitsForTheWriteThread) {
    TempTree root;
    write_file(root.path("extra.txt"), "old");
    Pair pair;
    Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_item_destroy);
    ASSERT_NE(queue, nullptr);
    PipelineContextReceiver *ctx =
        pipeline_context_receiver_create(make_config(root.root()), queue, pair.server());
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(three_files(pair.client()));
    ASSERT_TRUE(send_status(pair.client(), STATUS_MANIFEST));
    ASSERT_TRUE(send_int(pair.client(), 3));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(send_str(pair.client(), name_of(i).c_str()));
    ASSERT_TRUE(send_status(pair.client(), STATUS_FINISHED));
    ASSERT_TRUE(io_flush(pair.client()));

    PipelineThread receiver{}, writer{};
    ASSERT_EQ(pipeline_thread_start(&receiver, receive_thread, ctx), 0);
    // The receive thread's only wait here is the one for the saves before the manifest.
    EXPECT_NE(corvane_test::wait_until_other_blocks({}), 0) << "the receive thread never waited";
    EXPECT_EQ(read_file(root.path("extra.txt")), "old");
    ASSERT_EQ(pipeline_thread_start(&writer, write_thread, ctx), 0);
    EXPECT_EQ(pipeline_thread_join(&receiver), 0);
    EXPECT_EQ(pipeline_thread_join(&writer), 0);
    EXPECT_TRUE(ctx->finished_ok);
    EXPECT_NE(access(root.path("extra.txt").c_str(), F_OK), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_file(root.path(name_of(i))), content_of(i));
    pipeline_context_receiver_destroy(ctx);
}

// When the write thread cannot be started, the receive thread already running is
// stopped even while the client keeps sending more than a queue's worth of files.
TEST(PipelineReceiver, FailedThreadStartStopsTheRunningThread) {
    TempTree root;
    Pair pair;
    std::atomic<bool> stop_client{false};
    std::thread client([&] {
        for (int i = 0; i < 1000 && !stop_client; i++)
            if (!send_plain_file(pair.client(), name_of(i), content_of(i)))
                return;
        (void)send_status(pair.client(), STATUS_FINISHED);
        (void)io_flush(pair.client());
    });
    pipeline_thread_fail_after(1);
    auto served = serve_async(make_config(root.root()), pair.server());
    EXPECT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(served.get(), -1);
    pipeline_thread_fail_after(-1);
    stop_client = true;
    pair.close_server();
    client.join();
}

// In stdio mode the receive thread answers on the handler thread's write descriptor.
TEST(PipelineReceiver, StdioOverridesReachTheReceiveThread) {
    TempTree root;
    write_file(root.path("same.txt"), "unchanged");
    // Modified well before it was saved, so the check may skip it.
    struct timespec old_times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.path("same.txt").c_str(), old_times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(root.path("same.txt").c_str(), &st), 0);
    Pair to_server, from_server; // the server reads to_server.server(), writes from_server
    auto served = std::async(std::launch::async, [&] {
        io_set_fds(to_server.server(), from_server.server());
        int result = pipeline_receiver_serve(make_config(root.root()), to_server.server());
        io_set_fds(-1, -1);
        return result;
    });
    int out = to_server.client(), in = from_server.client();
    uint64_t size = static_cast<uint64_t>(st.st_size);
    int64_t mtime = st.st_mtim.tv_sec;
    ASSERT_TRUE(send_status(out, STATUS_CHECK));
    ASSERT_TRUE(send_str(out, "same.txt"));
    ASSERT_TRUE(send_n_data(out, &size, 8));
    ASSERT_TRUE(send_n_data(out, &mtime, 8));
    ASSERT_TRUE(io_flush(out));
    Status answer = STATUS_ERROR;
    ASSERT_TRUE(read_answer(in, &answer, 5000)) << "the CHECK answer went elsewhere";
    EXPECT_EQ(answer, STATUS_OK);
    ASSERT_TRUE(send_status(out, STATUS_FINISHED));
    ASSERT_TRUE(io_flush(out));
    ASSERT_TRUE(read_answer(in, &answer, 5000));
    EXPECT_EQ(answer, STATUS_OK);
    EXPECT_EQ(served.get(), 0);
}

TEST(PipelineReceiver, DestroyingAContextReleasesQueuedItems) {
    Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_item_destroy);
    ASSERT_NE(queue, nullptr);
    PipelineContextReceiver *ctx = pipeline_context_receiver_create(make_config("/x"), queue, -1);
    ASSERT_NE(ctx, nullptr);
    const PipelineItem items[] = {
        {PipelineItem::WHOLE_FILE, file_create(name_of(0).c_str()), nullptr},
        {PipelineItem::STREAM_HEAD, file_create(name_of(1).c_str()), nullptr},
        {PipelineItem::PIECE, nullptr, data_create_empty(10)},
        {PipelineItem::STREAM_END, nullptr, nullptr},
        {PipelineItem::STREAM_ABORT, nullptr, nullptr},
    };
    for (const PipelineItem &item : items)
        ASSERT_TRUE(queue_enqueue(ctx->queue, new PipelineItem(item)));
    pipeline_context_receiver_destroy(ctx); // the sanitizer build checks for leaks
}

} // namespace
