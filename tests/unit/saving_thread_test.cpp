// The saving thread of a large received content: bytes in order and exact, by both the
// in-place and the copying hand-over, saved on another thread, and a refusing sink that
// stops the saving as it stops a receiver without the thread.
#include "shared/compression.h"
#include "shared/file_receive.h"
#include "shared/protocol.h"
#include "shared/saving_thread.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// Keeps what it is given and the threads that gave it; refuses once it holds limit bytes.
class RecordingSink : public ByteSink {
  public:
    explicit RecordingSink(size_t limit = SIZE_MAX) : limit_(limit) {}
    void expect(uint64_t size) override { expected = size; }
    void put(const uint8_t *bytes, size_t size) override {
        ++puts;
        threads.insert(std::this_thread::get_id());
        bytes_.insert(bytes_.end(), bytes, bytes + size);
    }
    bool refused() const override { return bytes_.size() >= limit_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    uint64_t expected = 0;
    size_t puts = 0;
    std::set<std::thread::id> threads;

  private:
    size_t limit_;
    std::vector<uint8_t> bytes_;
};

TEST(SavingSink, HandsEveryByteInOrderToTheInnerSinkOnItsOwnThread) {
    const size_t size = SAVING_THREAD_MIN_SIZE + 3 * SAVING_THREAD_BUFFER_SIZE + 12345;
    const std::vector<uint8_t> content = pattern(size, 1);
    RecordingSink inner;
    {
        SavingSink saving(&inner, true);
        saving.expect(size);
        // In place through landing, and by copy: a piece larger than a buffer and a small one.
        size_t at = 0;
        for (int i = 0; i < 6; ++i) {
            size_t n = SAVING_THREAD_BUFFER_SIZE * 2; // lowered to a buffer's size
            uint8_t *into = saving.landing(&n);
            ASSERT_NE(into, nullptr);
            ASSERT_EQ(n, SAVING_THREAD_BUFFER_SIZE);
            std::memcpy(into, content.data() + at, n);
            saving.put(into, n);
            at += n;
        }
        saving.put(content.data() + at, 3 * SAVING_THREAD_BUFFER_SIZE + 7);
        at += 3 * SAVING_THREAD_BUFFER_SIZE + 7;
        saving.put(content.data() + at, size - at);
        saving.finish();
        EXPECT_FALSE(saving.refused());
    }
    EXPECT_EQ(inner.expected, size);
    EXPECT_TRUE(inner.bytes() == content);
    ASSERT_EQ(inner.threads.size(), 1u);
    EXPECT_NE(*inner.threads.begin(), std::this_thread::get_id());
}

TEST(SavingSink, SmallContentsAndADisabledSinkStayOnTheCallersThread) {
    const std::vector<uint8_t> content = pattern(SAVING_THREAD_MIN_SIZE, 2);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "small content" : "disabled");
        RecordingSink inner;
        SavingSink saving(&inner, enabled);
        size_t size = enabled ? SAVING_THREAD_MIN_SIZE - 1 : content.size();
        saving.expect(size);
        size_t n = size;
        EXPECT_EQ(saving.landing(&n), nullptr);
        saving.put(content.data(), size);
        EXPECT_EQ(inner.puts, 1u) << "handed over at once, in one piece";
        saving.finish();
        ASSERT_EQ(inner.threads.size(), 1u);
        EXPECT_EQ(*inner.threads.begin(), std::this_thread::get_id());
        EXPECT_EQ(inner.bytes().size(), size);
    }
}

TEST(SavingSink, ARefusalStopsTheSavingAndIsSeenByTheReceiver) {
    const size_t size = SAVING_THREAD_MIN_SIZE * 2;
    const std::vector<uint8_t> content = pattern(size, 3);
    RecordingSink inner(3 * SAVING_THREAD_BUFFER_SIZE);
    SavingSink saving(&inner, true);
    saving.expect(size);
    size_t offered = 0;
    while (offered < size && !saving.refused()) {
        size_t n = std::min(SAVING_THREAD_BUFFER_SIZE, size - offered);
        uint8_t *into = saving.landing(&n);
        ASSERT_NE(into, nullptr);
        std::memcpy(into, content.data() + offered, n);
        saving.put(into, n);
        offered += n;
    }
    saving.finish();
    EXPECT_TRUE(saving.refused());
    EXPECT_LT(offered, size) << "the receiver saw the refusal before the end of the content";
    // Nothing is given to a sink after its refusal.
    EXPECT_EQ(inner.bytes().size(), 3 * SAVING_THREAD_BUFFER_SIZE);
    EXPECT_TRUE(std::equal(inner.bytes().begin(), inner.bytes().end(), content.begin()));
}

// A plain content block received from a socket: the receiver reads straight into the
// saving thread's buffers.
TEST(SavingSink, ReceivesABlockFromTheConnectionInPlace) {
    corvane_test::SocketPair pair;
    const size_t size = SAVING_THREAD_MIN_SIZE + SAVING_THREAD_BUFFER_SIZE / 2 + 3;
    const std::vector<uint8_t> content = pattern(size, 4);
    std::thread sender([&] {
        uint8_t length[8];
        data_store_u64(length, size);
        EXPECT_TRUE(file_test::write_raw(pair.a(), length, sizeof length));
        EXPECT_TRUE(file_test::write_raw(pair.a(), content));
    });
    RecordingSink inner;
    SavingSink saving(&inner, true);
    EXPECT_EQ(file_receive_block(pair.b(), false, &saving), RECEIVE_OK);
    saving.finish();
    sender.join();
    EXPECT_TRUE(inner.bytes() == content);
    EXPECT_EQ(inner.threads.count(std::this_thread::get_id()), 0u);
}

} // namespace
