// The 801 text cache on its own, over a snapshot object, its lock and its
// count of changes as a device keeps them: the text is FastWriter's text of
// the snapshot, made again only once a change is counted, made from the
// published record while another thread holds the snapshot's lock, and from
// the object whenever the object holds more than the 84 keys.
#include "presentation/snapshot_text_cache.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

velko_Data_t recordOf(std::uint16_t base)
{
    velko_Data_t r{};
    for (std::size_t i = 0; i < acquisition::kRegisterCount; ++i) {
        acquisition::setWord(r, acquisition::kFirstRegisterByte + 2 * i,
                             static_cast<std::uint16_t>(base + i));
    }
    const unsigned char stamp[] = {0xE8, 0x07, 3, 7, 9, 5, 2};  // 2024-3-7 9:5:2
    std::memcpy(r.stamp, stamp, sizeof stamp);
    return r;
}

struct LiveSnapshot {
    std::mutex mutex;
    Json::Value snapshot;
    std::atomic<std::uint64_t> changes{0};
    presentation::SnapshotSlots slots;
    static constexpr base::LockRank kText{1, "text"};
    static constexpr base::LockRank kSnapshot{2, "snapshot"};
    static constexpr base::LockRank kSource{3, "source"};
    presentation::SnapshotTextCache cache{mutex, snapshot, changes, {kText, kSnapshot, kSource}};

    // A rebuild as the device makes it: under the lock, the change counted
    // and the record published.
    void rebuild(const velko_Data_t& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        presentation::buildSnapshot(snapshot, slots, record);
        const std::uint64_t n = changes.load() + 1;
        cache.publish(record, n, snapshot.size());
        changes.store(n);
    }
    std::string text()
    {
        std::string out(1 << 16, '\0');
        int used = 0;
        EXPECT_EQ(cache.handOut(&out[0], static_cast<int>(out.size()), used), 0);
        out.resize(static_cast<std::size_t>(used));
        return out;
    }
    std::string fastWriterText()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return Json::FastWriter().write(snapshot);
    }
};

TEST(SnapshotTextCache, BeforeAnyRebuildIsTheTextOfNull)
{
    LiveSnapshot live;
    EXPECT_EQ(live.text(), "null\n");
}

TEST(SnapshotTextCache, IsMadeAgainOnlyOnceAChangeIsCounted)
{
    LiveSnapshot live;
    live.rebuild(recordOf(100));
    const std::string first = live.fastWriterText();
    EXPECT_EQ(live.text(), first);

    // Changed behind the cache's back, with no change counted: the text
    // made before still stands.
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.snapshot["频率"] = 12.5;
    }
    EXPECT_EQ(live.text(), first);

    live.changes.fetch_add(1);
    EXPECT_EQ(live.text(), live.fastWriterText());
    EXPECT_NE(live.text(), first);

    live.rebuild(recordOf(200));
    EXPECT_EQ(live.text(), live.fastWriterText());
}

TEST(SnapshotTextCache, AnObjectWithOtherMembersIsWrittenFromTheObject)
{
    LiveSnapshot live;
    live.rebuild(recordOf(100));
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.snapshot["no such name"] = Json::Value();
        live.changes.fetch_add(1);
    }
    const std::string text = live.text();
    EXPECT_EQ(text, live.fastWriterText());
    EXPECT_NE(text.find("\"no such name\":null"), std::string::npos);

    // A rebuild publishes its record, but the object keeps the extra member.
    live.rebuild(recordOf(300));
    EXPECT_EQ(live.text(), live.fastWriterText());
}

// Another thread holds the snapshot's lock: a text of the 84 keys is made
// from the published record and handed out without waiting for it.
TEST(SnapshotTextCache, IsMadeFromTheRecordWhileTheLockIsHeldElsewhere)
{
    LiveSnapshot live;
    live.rebuild(recordOf(100));
    live.text();
    live.rebuild(recordOf(400));
    const std::string expected = live.fastWriterText();

    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(live.mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto text = std::async(std::launch::async, [&] { return live.text(); });
    const bool waited = text.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_FALSE(waited) << "801 waited for the snapshot's lock";
    EXPECT_EQ(text.get(), expected);
}

}  // namespace
