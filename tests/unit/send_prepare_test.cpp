// send_prepare_chunk: the loading step between the scan and the sending of a chunk. A
// file that changed since the scan (shrank, vanished, became a FIFO) is left out without
// stopping the session, and the others keep their content and order.
#include "client/client_send.h"
#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

ConfigPtr make_config(bool multithreaded, bool sendfile = false) {
    return ConfigPtr(config_create(strdup("1.2.0"), strdup("src"), strdup("dst"), true,
                                   multithreaded, false, false, false, 5, sendfile, 0));
}

// A chunk of files as the scanner records them: path and size, no content.
ChunkPtr scanned_chunk(const std::vector<std::pair<std::string, size_t>> &entries) {
    std::vector<File *> files;
    for (const auto &[path, size] : entries) {
        File *file = file_create(path.c_str());
        if (!file)
            return nullptr;
        file->size = size;
        files.push_back(file);
    }
    return ChunkPtr(chunk_create(files.data(), static_cast<int>(files.size())));
}

// Appends v as 8 little-endian bytes, and text as its bytes.
void put_u64(std::vector<uint8_t> *wire, uint64_t v) {
    for (int i = 0; i < 8; i++)
        wire->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t> *wire, const std::string &text) {
    wire->insert(wire->end(), text.begin(), text.end());
}

std::string content_of(const File *file) {
    return std::string(reinterpret_cast<const char *>(file->data->data), file->data->size);
}

TEST(SendPrepareChunk, FilesChangedSinceTheScanAreLeftOut) {
    corvane_test::TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("a"), "aaaa"));
    ASSERT_TRUE(file_test::write_file(dir.path("shrunk"), "12345"));
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0); // no writer: an open would wait
    ASSERT_TRUE(file_test::write_file(dir.path("empty"), ""));
    ASSERT_TRUE(file_test::write_file(dir.path("z"), "zz"));
    for (bool multithreaded : {false, true}) {
        SCOPED_TRACE(multithreaded ? "-m" : "single");
        ConfigPtr config = make_config(multithreaded);
        ASSERT_NE(config, nullptr);
        ChunkPtr chunk = scanned_chunk({{dir.path("a"), 4},
                                        {dir.path("shrunk"), 9},
                                        {dir.path("fifo"), 3},
                                        {dir.path("gone"), 1},
                                        {dir.path("empty"), 0},
                                        {dir.path("z"), 2}});
        ASSERT_NE(chunk, nullptr);
        send_reset_partial();
        Chunk *raw = chunk.get();
        const Config *cfg = config.get();
        auto loading = std::async(std::launch::async, [raw, cfg] { send_prepare_chunk(raw, cfg); });
        bool blocked = loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        if (blocked) {
            // Release the waiting open with a writer that goes away at once.
            int writer = open(dir.path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        loading.get();
        ASSERT_FALSE(blocked) << "loading a FIFO waited for a writer";
        ASSERT_EQ(chunk->element_count, 3);
        EXPECT_EQ(std::string(chunk->items[0]->path), dir.path("a"));
        EXPECT_EQ(content_of(chunk->items[0]), "aaaa");
        EXPECT_EQ(std::string(chunk->items[1]->path), dir.path("empty"));
        EXPECT_EQ(chunk->items[1]->content.kind, FILE_CONTENT_MEMORY);
        EXPECT_EQ(chunk->items[1]->data->size, 0u);
        EXPECT_EQ(std::string(chunk->items[2]->path), dir.path("z"));
        EXPECT_EQ(content_of(chunk->items[2]), "zz");
        EXPECT_TRUE(send_partial());
        EXPECT_EQ(send_final_status(0), SEND_PARTIAL);
    }
    send_reset_partial();
}

// A file that grew since the scan travels with the size the scan recorded, as the
// manifest and metadata of the same scan describe it.
TEST(SendPrepareChunk, GrownFileKeepsTheScannedSize) {
    corvane_test::TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("grown"), "0123456789"));
    ConfigPtr config = make_config(false);
    ASSERT_NE(config, nullptr);
    ChunkPtr chunk = scanned_chunk({{dir.path("grown"), 4}});
    ASSERT_NE(chunk, nullptr);
    send_reset_partial();
    send_prepare_chunk(chunk.get(), config.get());
    ASSERT_EQ(chunk->element_count, 1);
    EXPECT_EQ(content_of(chunk->items[0]), "0123");
    EXPECT_FALSE(send_partial());
}

// With the kernel copy nothing is loaded, but a FIFO in a file's place is still left out,
// since the copy's own open would wait for a writer.
TEST(SendPrepareChunk, SendfileLeavesOutWhatIsNoLongerARegularFile) {
    corvane_test::TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("a"), "aaaa"));
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
    ConfigPtr config = make_config(false, true);
    ASSERT_NE(config, nullptr);
    ChunkPtr chunk = scanned_chunk({{dir.path("fifo"), 3}, {dir.path("a"), 4}});
    ASSERT_NE(chunk, nullptr);
    send_reset_partial();
    send_prepare_chunk(chunk.get(), config.get());
    ASSERT_EQ(chunk->element_count, 1);
    EXPECT_EQ(std::string(chunk->items[0]->path), dir.path("a"));
    EXPECT_EQ(chunk->items[0]->content.kind, FILE_CONTENT_NONE); // read while it is sent
    EXPECT_TRUE(send_partial());
    send_reset_partial();
}

// Content that the kernel copy reads at sending time is checked just before its message
// starts: a file that shrank since the scan is left out and the session goes on, where its
// message would otherwise end short and stop the whole transfer.
TEST(SendChunk, SendfileLeavesOutAFileThatShrankSinceTheScan) {
    corvane_test::TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("short"), "1234"));
    ASSERT_TRUE(file_test::write_file(dir.path("ok"), "abc"));
    ConfigPtr config = make_config(false, true);
    ASSERT_NE(config, nullptr);
    ChunkPtr chunk = scanned_chunk({{dir.path("short"), 10}, {dir.path("ok"), 3}});
    ASSERT_NE(chunk, nullptr);
    corvane_test::SocketPair pair;
    Client client{};
    client.file_descriptor = pair.a();
    client.ssh_child_pid = -1;
    send_reset_partial();
    EXPECT_EQ(send_chunk(&client, chunk.get(), config.get()), 0);
    pair.close_a();
    std::vector<uint8_t> wire = file_test::read_all(pair.b());

    std::vector<uint8_t> expected = {3, 0, 0, 0}; // NEXT
    put_u64(&expected, dir.path("ok").size());
    put_text(&expected, dir.path("ok"));
    put_u64(&expected, 3);
    put_text(&expected, "abc");
    EXPECT_EQ(wire, expected);
    EXPECT_TRUE(send_partial());
    send_reset_partial();
}

// An incremental session: the receiver asks for a file that shrank since the scan. Its
// content goes out as it is now, in the plain form with its own size, whether the
// kernel copies it or it is read in pieces, and the session goes on.
TEST(SendFileIncremental, AShrunkFileIsSentAsItIsNow) {
    const std::pair<const char *, file_send_fn> senders[] = {{"sendfile", file_send_sendfile},
                                                             {"pieces", file_send_single_calls}};
    for (auto [name, send_fn] : senders) {
        SCOPED_TRACE(name);
        corvane_test::TempTree dir;
        ASSERT_TRUE(file_test::write_file(dir.path("short"), "1234"));
        ConfigPtr config = make_config(false, send_fn == file_send_sendfile);
        ASSERT_NE(config, nullptr);
        config->use_incremental = true;
        ChunkPtr chunk = scanned_chunk({{dir.path("short"), 10}});
        ASSERT_NE(chunk, nullptr);
        corvane_test::SocketPair pair;
        const uint8_t next[4] = {3, 0, 0, 0}; // the receiver's answer to the check
        ASSERT_TRUE(file_test::write_raw(pair.b(), next, sizeof next));
        Client client{};
        client.file_descriptor = pair.a();
        client.ssh_child_pid = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(send_file_incremental(&client, chunk->items[0], config.get(), send_fn), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("shrank from 10 to 4 bytes since the scan"), std::string::npos) << err;
        EXPECT_TRUE(io_flush(pair.a()));
        io_release(pair.a());
        pair.close_a();
        std::vector<uint8_t> wire = file_test::read_all(pair.b());

        std::vector<uint8_t> expected = {6, 0, 0, 0}; // CHECK
        put_u64(&expected, dir.path("short").size());
        put_text(&expected, dir.path("short"));
        put_u64(&expected, 10); // the size the scan recorded
        put_u64(&expected, 0);  // no metadata: modification time 0
        put_u64(&expected, 4);
        put_text(&expected, "1234");
        EXPECT_EQ(wire, expected);
        // The content is not held past its message.
        EXPECT_EQ(chunk->items[0]->content.kind, FILE_CONTENT_NONE);
    }
}

} // namespace
