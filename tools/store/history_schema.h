// The history file's schema: one table of rows (data id, round time, the
// record's bytes, the round's number and time on the line), its index by id
// range and device, the file's identity and the delivery positions of the
// outputs that forward rows, and a view that decodes each record into named,
// scaled columns for people reading the file.
#pragma once

#include <string>
#include <vector>

namespace velko_store {

// The rows' index groups each range of 2^kBucketShift ids by device: new
// rows of every device go to the end of it, where a commit writes few pages,
// and a device's rows are found one range at a time (device_rows.h).
constexpr int kBucketShift = 10;

// The view that decodes each record into named, scaled columns.
constexpr const char* kReadingsView = "history_readings";

// The statements that bring a history file, new or old, to this build's
// schema, in order, inside one transaction. The readings view is made anew
// each time, so that it follows the record layout of this build.
std::vector<std::string> schemaStatements();

// Columns of the history table that files made before them lack: added,
// NULL in their old rows, when such a file is opened.
struct AddedColumn {
    const char* name;
    const char* type;
};
inline constexpr AddedColumn kAddedColumns[] = {{"round", "INTEGER"},
                                                {"round_tenth_ms", "INTEGER"}};

// The SQL of the readings view.
std::string readingsViewSql();

}  // namespace velko_store
