// Rows saved and not yet committed to the history, each one written to a
// spool file as it is saved, so that a killed process loses none of them:
// the next start puts them into the history. The spool lives in a memory
// file system (tmpfs), so that the rows reach the flash once, with their
// commit; what a power cut takes is what was not committed.
//
// Two files take the rows in turns: a commit turns to the other file and,
// once the rows are in the history, empties the one it turned from. A third
// keeps the delivery positions acknowledged since, so that a killed
// process's next start does not send again what its receivers had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velko_store {

struct SpooledRow {
    std::int64_t id = 0;
    std::uint32_t dataId = 0;
    std::string time;
    std::vector<unsigned char> record;
    std::uint64_t round = 0;       // the round's number; 0: not known
    std::int64_t roundTenthMs = -1;  // its time on the line in tenths of a ms; -1: not known
};

// A forwarding output's delivery position of a device (dataId 0: the
// output's own starting point, in `row`), as acknowledged in the history
// file `identity`.
struct SpooledPosition {
    std::uint64_t identity = 0;
    std::string output;
    std::uint32_t dataId = 0;
    std::int64_t row = 0;
    std::int64_t aheadFrom = 0;
    std::int64_t aheadTo = -1;
};

class HistorySpool {
public:
    // The spool of the history at historyPath, in directory dir (which must
    // exist): its files are made there, or taken over from an earlier run.
    // A file there that is not this user's own, or that others may read, is
    // refused. Throws HistoryError.
    HistorySpool(const std::string& dir, const std::string& historyPath);
    ~HistorySpool();
    HistorySpool(const HistorySpool&) = delete;
    HistorySpool& operator=(const HistorySpool&) = delete;

    // The rows both files hold, by id; an entry cut short ends its file.
    std::vector<SpooledRow> rows() const;
    // Appends a row to the file taking rows now. Throws HistoryError.
    void append(const SpooledRow& row);
    // Rows appended from now on go to the other file.
    void turn();
    // The rows of the file turned from are in the history: empties it.
    void release();
    // Empties both files and writes `rows` to the one taking rows.
    void rewrite(const std::vector<SpooledRow>& rows);
    // Removes both files (every row is in the history); the spool is of no
    // use after.
    void remove();
    // Replaces the positions kept with `positions`. Throws HistoryError.
    void keepPositions(const std::vector<SpooledPosition>& positions);
    // The positions kept; none when their file was cut short.
    std::vector<SpooledPosition> positions() const;
    // Rows in the files, counted since they were last emptied.
    std::size_t rowsHeld() const { return held_[0] + held_[1]; }
    const std::string& path(int file) const { return paths_[file]; }

private:
    void empty(int file);
    void closeFiles();

    std::string paths_[2];
    int fds_[2] = {-1, -1};
    std::string positionsPath_;
    int positionsFd_ = -1;
    std::size_t positionsSize_ = 0;  // bytes in the positions file
    std::size_t held_[2] = {0, 0};
    int current_ = 0;
    std::vector<unsigned char> entry_;  // the entry being written: no allocation per row
};

}  // namespace velko_store
