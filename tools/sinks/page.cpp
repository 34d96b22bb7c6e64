/*
 * Turns meter state, stored rows and trend series into JSON, and holds the web page that reads
 * such JSON. deviceJson writes one meter with its readings and raised alarms, taking each alarm's
 * limit out of the alarm text through alarmThreshold. For plots, historyPoints picks and thins
 * stored rows into points that historyJson can write, while trendJson writes a series that is
 * already bucketed. The HTML is an empty frame which the script fills by polling, so member names,
 * element ids and data attributes have to agree between the C++ code, the script and the style
 * sheet. The functions keep no changing state between calls.
 */
#include "tools/sinks/page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"
#include "tools/wire/event_json.h"

namespace velko_sinks {

// The order here is the order of the readings array, and so of the rows in the page's table. Each
// entry must be a key that readingByKey knows, because deviceJson dereferences the result without
// a test. The keys in the script's CARD list are looked up among these, and one that is dropped
// here silently disappears from the overview cards.
const std::vector<const char*> kMainReadings = {
    "A相电压",        "B相电压",      "C相电压",      "A相电流",      "B相电流",      "C相电流",
    "A相有功功率",    "B相有功功率",  "C相有功功率",  "A相功率因数",  "B相功率因数",  "C相功率因数",
    "L12线电压",      "L23线电压",    "L31线电压",    "总有功功率",   "总功率因数",   "频率",
    "三相有功总电能", "第一路温度值", "第一路湿度值", "第二路温度值", "第二路湿度值",
};

// Members are appended to one string in the order of the calls, so every beginObject and
// beginArray needs its matching end on each path. The flag swaps one member for another: the
// result has either "snapshot" or "readings". The page script works on "readings" and would fail
// on an object that carries the full snapshot instead.
std::string deviceJson(const DeviceView& d, bool fullSnapshot)
{
    std::string out;
    velko_wire::JsonWriter w(out);
    w.beginObject().field("data_id", d.dataId);
    velko_wire::labelMembers(w, d.label);
    w.field("state", velko_events::stateText(d.state));
    // The member is left out rather than written empty. The page adds the reason to the state text
    // only when the state is offline and a reason is present.
    if (!d.stateReason.empty()) {
        w.field("reason", d.stateReason);
    }
    // Written even when there has been no round: the page tests "round" first, and on 0 it shows
    // "no round yet" without looking at "time" or "round_ms".
    w.field("round", d.round).field("time", d.time).key("round_ms");
    velko_wire::roundMsValue(w, d.roundMs);
    // d is const, so this is the JsonCpp operator[] that yields a null value for an absent member
    // instead of inserting one. isString is then false and "meter_time" is left out, as it also is
    // while the whole snapshot is null.
    const Json::Value& meterTime = d.snapshot["更新时间"];
    if (meterTime.isString()) {
        w.field("meter_time", meterTime.asString());
    }
    // The full form uses the snapshot's text, while the short form below looks up single members
    // in the parsed snapshot. Both fields of the view therefore have to describe the same round,
    // or the two forms would disagree.
    if (fullSnapshot) {
        w.key("snapshot");
        velko_wire::snapshotValue(w, d.snapshotText);
    } else {
        w.key("readings").beginArray();
        for (const char* key : kMainReadings) {
            const velko_wire::Reading& r = *velko_wire::readingByKey(key);
            w.beginObject()
                .field("key", r.key)
                .field("id", r.id)
                .field("unit", r.unit)
                .key("value");
            // JsonCpp's find takes the key as a begin and end pointer, hence strlen, which counts
            // the bytes of the key and not its characters. It gives a null pointer for a missing
            // member, which keeps "not in the snapshot" apart from a member that is there.
            if (const Json::Value* v = d.snapshot.find(key, key + std::strlen(key))) {
                velko_wire::readingValue(w, r, *v);
            } else {
                // A reading without a value keeps its place in the array with a null value, so the
                // list has the same length and order for every meter. The page shows null as "-".
                w.null();
            }
            w.endObject();
        }
        w.endArray();
    }
    // Written even when there are no alarms, since the page takes the length of this array and
    // loops over it without checking that it exists.
    w.key("alarms").beginArray();
    for (const auto& a : d.alarms) {
        // What the raise said: when, at which value and why.
        w.beginObject().field("time", a.raised.time);
        velko_wire::alarmMembers(w, a.raised);
        // The limit is known only from the text of the message, so it may be absent. The page
        // checks that "threshold" is a number before it adds it to the alarm line or draws it as a
        // dashed line in the chart.
        if (const auto threshold = alarmThreshold(a.raised.message)) {
            w.field("threshold", *threshold);
        }
        w.endObject();
    }
    w.endArray().endObject();
    return out;
}

// Looks the key up and passes the reading on to the overload that takes a Reading. An unknown key
// gives false rather than an error, which lets historyPoints reject unknown and non-numeric keys
// with one test.
bool numericReading(const std::string& key)
{
    const velko_wire::Reading* r = velko_wire::readingByKey(key);
    return r != nullptr && numericReading(*r);
}

// Walks the rows from the last to the first, collects those within the given minutes of the newest
// one, turns the result back to oldest first and thins it to maxPoints. The rows must come in
// oldest first, because the walk stops at the first row that is too old and never looks at those
// before it. The range is counted from the newest stored row and not from the current time, so a
// meter that has been silent for days still gives a plot.
std::vector<HistoryPoint> historyPoints(const std::vector<velko_store::HistoryRow>& rows,
                                        const std::string& key, int minutes,
                                        std::size_t maxPoints)
{
    // This has to stay ahead of the lookup below, which dereferences readingByKey's result and
    // would have a null pointer for an unknown key.
    if (!numericReading(key)) {
        throw std::invalid_argument("\"" + key + "\" is not a numeric reading");
    }
    // The position of the reading is used as an index into kSnapshotKeys, so the two tables must
    // stay in step. Finding the entry once here spares a search by key for each row.
    const presentation::SnapshotKey* source =
        &presentation::kSnapshotKeys[velko_wire::readingIndex(*velko_wire::readingByKey(key))];
    std::vector<HistoryPoint> all;
    // Negative means that no row with a usable time has been seen yet. The first such row from the
    // end sets it, even if its record then turns out to be damaged.
    std::int64_t newest = -1;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::int64_t t = isoSeconds(it->time);
        if (newest < 0) {
            newest = t;
        }
        // The limit itself is still inside: with minutes = 10, a row 600 s older than the newest
        // is kept and one 601 s older ends the walk. A row whose time comes out negative cannot
        // end it and is kept if its record has the right size. 60LL makes the product 64-bit, as
        // an int would overflow above 35791394 minutes.
        if (t >= 0 && newest >= 0 && newest - t > 60LL * minutes) {
            break;
        }
        // The size is checked before the copy because memcpy takes sizeof record bytes whatever
        // the row holds. This protects the read only as long as kSize is not smaller than the
        // struct.
        if (it->record.size() != acquisition::kSize) {
            continue;  // a damaged row: leave a gap in the plot
        }
        velko_Data_t record;
        // Copying into a real struct avoids reading the stored bytes through a cast pointer, which
        // might be misaligned for the struct's fields.
        std::memcpy(&record, it->record.data(), sizeof record);
        // The number as the snapshot has it, without building the snapshot.
        all.push_back({it->id, it->time, presentation::keyValue(*source, record).real});
    }
    // The points were collected newest first. Thinning keeps the order it finds, so the turn has
    // to come before either return.
    std::reverse(all.begin(), all.end());
    // A limit of 0 or 1 means no thinning at all. It also keeps maxPoints - 1 below from being
    // zero or wrapping round, and an empty result leaves here before all.size() - 1 could wrap.
    if (maxPoints < 2 || all.size() <= maxPoints) {
        return all;
    }
    std::vector<HistoryPoint> thin;
    // The step is spread so that the first and the last point are both kept. With 11 points and
    // maxPoints = 4 it is 10 / 3 = 3.33, and the picked indexes are 0, 3, 7 and 10. More points
    // than maxPoints means a step above 1, so no point is picked twice.
    const double step = static_cast<double>(all.size() - 1) / static_cast<double>(maxPoints - 1);
    for (std::size_t i = 0; i < maxPoints; ++i) {
        // Adding 0.5 before the cast rounds to the nearest index; the cast alone would cut a last
        // value of 9.9999 down to 9 and lose the newest point. Points between the picks are
        // dropped, not averaged, so a short peak can be missing from the thinned plot.
        thin.push_back(all[static_cast<std::size_t>(static_cast<double>(i) * step + 0.5)]);
    }
    return thin;
}

// Writes the points in the order given, and an empty vector gives an empty "points" array. Unlike
// historyPoints it accepts a key that is not a known reading and simply echoes it.
std::string historyJson(std::uint32_t dataId, const std::string& key,
                        const std::vector<HistoryPoint>& points)
{
    const velko_wire::Reading* r = velko_wire::readingByKey(key);
    std::string out;
    velko_wire::JsonWriter w(out);
    w.beginObject().field("data_id", dataId).field("key", key).key("points").beginArray();
    for (const auto& p : points) {
        w.beginObject().field("row", p.row).field("time", p.time).key("value");
        if (r != nullptr) {
            // The number is wrapped in a Json::Value so that it goes through the same function as
            // the values in deviceJson, and a reading is written alike in both answers. Without a
            // known reading the bare number is written.
            velko_wire::readingValue(w, *r, Json::Value(p.value));
        } else {
            w.value(p.value);
        }
        w.endObject();
    }
    w.endArray().endObject();
    return out;
}

// Each point becomes an array instead of an object, so the page reads it by position: time, low,
// last, high. The script hands the last three to the chart as lower bar, line and upper bar, so
// their order must not change.
std::string trendJson(std::uint32_t dataId, const velko_wire::Reading& reading,
                      const TrendSeries& series)
{
    std::string out;
    velko_wire::JsonWriter w(out);
    w.beginObject()
        .field("data_id", dataId)
        .field("key", reading.key)
        .field("id", reading.id)
        .field("unit", reading.unit)
        .field("start_ms", series.start * 1000)
        .field("end_ms", series.end * 1000)
        .field("bucket_s", series.bucketS)
        .key("points")
        .beginArray();
    for (const auto& p : series.points) {
        // A null stands in front of a point that follows a gap. The page turns it into an empty
        // row 1 ms after the previous point, so the chart breaks its line there instead of joining
        // the two sides. A null ahead of the very first point has no effect on the page.
        if (p.gapBefore) {
            w.null();
        }
        // The series counts in seconds and JavaScript dates in milliseconds, so a time of 1200 is
        // sent as 1200000. The start and end above are scaled in the same way, since they set the
        // visible window of the same chart; the bucket width stays in seconds, as its name says.
        w.beginArray().value(p.time * 1000).value(p.low).value(p.last).value(p.high).endArray();
    }
    w.endArray().endObject();
    return out;
}

// Reads the limit from the end of an alarm message: a message ending in "阈值:250.5" gives 250.5.
// The number must be the last thing in the text, so "阈值:250.5V" gives no value, and neither does a
// message without the mark. Changing the wording of the messages therefore makes thresholds
// disappear from the page without any error.
std::optional<double> alarmThreshold(const std::string& message)
{
    static const std::string kMark = "阈值:";
    // Searching from the end takes the last mark if the text has several, as only that one can be
    // followed by nothing but the number.
    const auto at = message.rfind(kMark);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // A mark at the very end is fine for substr, which then gives an empty string. The text is
    // kept in a variable because strtod's end pointer points into it and is read below.
    const std::string text = message.substr(at + kMark.size());
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // end still at the start means that no number was found, and anything other than the
    // terminator at end means that text follows it. strtod also accepts "inf" and "nan" and
    // returns infinity for a number too large for a double; isfinite turns these away, since JSON
    // has no way to write them.
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// Both scripts are deferred, so they run after the document is parsed and in this order: the ids
// exist and the chart library is loaded before the page script starts. The script looks up
// "status", "clock", "overview" and "devices" by id, so these must keep their names. If the
// library does not load, the readings still work and the charts show a message instead. The raw
// string ends at the first closing bracket followed by a double quote, so that pair must not
// appear in the markup.
const char kPageHtml[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velko-host</title>
<link rel="stylesheet" href="/javascript/dygraphs/dygraph.min.css">
<link rel="stylesheet" href="/page.css">
<script src="/javascript/dygraphs/dygraph.min.js" defer></script>
<script src="/page.js" defer></script>
</head>
<body>
<header>
<h1>velko-host</h1>
<span id="status" data-state="connecting">connecting…</span>
<span id="clock"></span>
</header>
<section id="overview" aria-label="meters"></section>
<main id="devices"></main>
</body>
</html>
)";

// Colours hang on data-state and data-level, which the script sets; a level is "1" to "4", or
// "none", which matches no rule and stays grey. The order of the rules matters: the card rules for
// level and state weigh the same, so the level rules, coming later, win, and an online card with a
// level 1 alarm has a red left edge instead of a green one. The fixed height of .chart gives the
// chart library a box to draw in.
const char kPageStyle[] = R"css(*, *::before, *::after { box-sizing: border-box; }
body { font-family: sans-serif; margin: 0; padding: 0.5em; background: #f4f5f7; color: #222;
       overflow-wrap: anywhere; }
header { display: flex; flex-wrap: wrap; gap: 0.3em 1em; align-items: baseline; }
h1 { font-size: 1.4em; margin: 0.2em 0; white-space: nowrap; }
h2 { font-size: 1.15em; margin: 0.3em 0; }
h3 { font-size: 1em; margin: 0.8em 0 0.3em; }
#status[data-state="stale"] { color: #fff; background: #6d4c41; padding: 0 0.4em; border-radius: 3px; }
#clock { color: #555; font-variant-numeric: tabular-nums; }
#overview { display: grid; grid-template-columns: repeat(auto-fill, minmax(15em, 1fr)); gap: 0.6em; margin: 0.5em 0 1em; }
.card { background: #fff; border: 1px solid #ccc; border-left: 0.5em solid #9e9e9e; border-radius: 4px; padding: 0.4em 0.7em; min-width: 0; }
.card h2 a { color: inherit; }
.card[data-state="online"] { border-left-color: #2e7d32; }
.card[data-state="offline"] { border-left-color: #c62828; }
.card[data-state="stale"] { border-left-color: #6d4c41; background: #eee; color: #666; }
.card[data-state="stale"] dl.main dd { text-decoration: line-through; }
.card dl.main { display: grid; grid-template-columns: auto 1fr; gap: 0 0.6em; margin: 0.3em 0; }
.card dl.main dt { color: #555; }
.card dl.main dd { margin: 0; text-align: right; font-variant-numeric: tabular-nums; }
.state { font-weight: bold; padding: 0 0.4em; border-radius: 3px; white-space: nowrap; background: #ddd; }
.state[data-state="online"] { background: #c8efc8; color: #1b5e20; }
.state[data-state="offline"] { background: #f6c0c0; color: #7f0000; }
.state[data-state="stale"] { background: #6d4c41; color: #fff; }
.alarm-count { display: inline-block; margin: 0.2em 0; padding: 0 0.5em; border-radius: 3px; background: #e0e0e0; color: #333; }
[data-level="1"] .alarm-count, .alarm-count[data-level="1"] { background: #c62828; color: #fff; }
[data-level="2"] .alarm-count, .alarm-count[data-level="2"] { background: #ef6c00; color: #fff; }
[data-level="3"] .alarm-count, .alarm-count[data-level="3"] { background: #f9a825; color: #222; }
[data-level="4"] .alarm-count, .alarm-count[data-level="4"] { background: #1565c0; color: #fff; }
.card[data-level="1"] { border-color: #c62828; border-left-color: #c62828; }
.card[data-level="2"] { border-color: #ef6c00; border-left-color: #ef6c00; }
.card[data-level="3"] { border-color: #f9a825; border-left-color: #f9a825; }
.card[data-level="4"] { border-color: #1565c0; border-left-color: #1565c0; }
section.device { background: #fff; border: 1px solid #ccc; border-radius: 4px; padding: 0.4em 0.8em; margin-bottom: 1em; min-width: 0; }
section.device[data-state="stale"] { color: #666; background: #eee; }
.round, .tags { color: #555; }
.tags { font-size: 0.9em; }
.ident { color: #555; font-weight: normal; font-size: 0.85em; }
table.readings { border-collapse: collapse; width: 100%; max-width: 40em; }
table.readings td { padding: 0.1em 0.4em; border-bottom: 1px solid #eee; }
table.readings td.value { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.readings td.unit { width: 3em; color: #555; }
table.readings tr.alarm td { font-weight: bold; }
table.readings tr.alarm td.key { border-left: 0.4em solid #9e9e9e; }
table.readings tr.alarm[data-level="1"] { background: #fde0e0; }
table.readings tr.alarm[data-level="1"] td.key { border-left-color: #c62828; }
table.readings tr.alarm[data-level="2"] { background: #fff0e0; }
table.readings tr.alarm[data-level="2"] td.key { border-left-color: #ef6c00; }
table.readings tr.alarm[data-level="3"] { background: #fff8d6; }
table.readings tr.alarm[data-level="3"] td.key { border-left-color: #f9a825; }
table.readings tr.alarm[data-level="4"] { background: #e3effc; }
table.readings tr.alarm[data-level="4"] td.key { border-left-color: #1565c0; }
.flag { font-size: 0.8em; font-weight: bold; margin-left: 0.4em; white-space: nowrap; }
ul.alarms { padding-left: 1.2em; margin: 0.2em 0; }
ul.alarms li.alarm { font-weight: bold; }
ul.alarms li.alarm[data-level="1"] { color: #b71c1c; }
ul.alarms li.alarm[data-level="2"] { color: #e65100; }
ul.alarms li.alarm[data-level="3"] { color: #8d6e00; }
ul.alarms li.alarm[data-level="4"] { color: #0d47a1; }
ul.alarms li.none { color: #555; list-style: none; margin-left: -1.2em; }
.ranges { display: inline-flex; flex-wrap: wrap; gap: 0.2em; margin-left: 0.5em; vertical-align: middle; }
.ranges button { font: inherit; font-size: 0.85em; padding: 0.1em 0.5em; border: 1px solid #999; background: #fff; border-radius: 3px; cursor: pointer; }
.ranges button[aria-pressed="true"] { background: #1565c0; color: #fff; border-color: #1565c0; }
.trends { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 30em), 1fr)); gap: 0.6em; }
figure.trend { margin: 0; min-width: 0; border: 1px solid #ddd; border-radius: 3px; padding: 0.3em; }
figure.trend figcaption { font-size: 0.9em; }
figure.trend .chart { width: 100%; height: 14em; }
figure.trend .empty { color: #777; padding: 2em 0; text-align: center; }
.dygraph-axis-label { font-size: 11px; color: #444; }
.dygraph-xlabel, .dygraph-ylabel { font-size: 11px; color: #555; }
.dygraph-legend { font-size: 11px; background: rgba(255,255,255,0.9); padding: 0 0.3em; }
)css";

// Polls /api/devices every two seconds and the trends every ten; every text
// goes in through textContent. The times are the unit's: /api/devices says
// its zone and offset, and every time on the page, the charts' ticks
// included, is shown on that one 24-hour clock.
const char kPageScript[] = R"js('use strict';
const POLL_MS = 2000, TREND_MS = 10000, ANSWER_MS = 4000;
const RANGES = [[10, '10 min'], [60, '1 h'], [1440, '24 h'], [10080, '7 d']];
// The card's main readings, with a short label each.
const CARD = [['A相电压', 'U a'], ['B相电压', 'U b'], ['C相电压', 'U c'],
              ['A相电流', 'I a'], ['B相电流', 'I b'], ['C相电流', 'I c'],
              ['总有功功率', 'P'], ['三相有功总电能', 'E']];
let zone = {name: 'UTC', offset_s: 0};
let minutes = null;      // the trends' range
let trendKeys = [];
let lastAnswer = null;   // when velko-host last answered
let lastTrend = 0;
let devices = [];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function pad(n) { return String(n).padStart(2, '0'); }
// Milliseconds of the unit's wall clock, read with the UTC getters.
function shifted(ms) { return ms + zone.offset_s * 1000; }
function clockOfShifted(ms, withDate) {
  const d = new Date(ms);
  const t = pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  if (!withDate) return t;
  return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' + t;
}
function clock(ms, withDate) { return clockOfShifted(shifted(ms), withDate); }
function zoneText() {
  const o = Math.abs(zone.offset_s);
  return zone.name + ' (UTC' + (zone.offset_s < 0 ? '-' : '+') + pad(Math.floor(o / 3600)) + ':' +
         pad(Math.floor(o % 3600 / 60)) + ')';
}
// An ISO time of velko-host's on the unit's clock; the text as it is otherwise.
function when(text) {
  const t = Date.parse(text);
  return isNaN(t) ? (text || '-') : clock(t, true);
}
function show(v) {
  if (v === null || v === undefined) return '-';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : v.toFixed(3).replace(/0+$/, '').replace(/\.$/, '');
  return String(v);
}
// The site file's name of the meter; its data id when it has none.
function name(d) { return d.name ? d.name : 'data id ' + d.data_id; }
function tagsText(d) { return Object.entries(d.tags || {}).map(([k, v]) => k + ': ' + v).join(', '); }
function unitOf(d, key) {
  const r = d.readings.find(x => x.key === key);
  return r && r.unit ? ' ' + r.unit : '';
}
// The most severe raised level: 1 is the most severe.
function worst(alarms) {
  let w = null;
  for (const a of alarms) {
    const l = Math.max(1, Math.min(4, a.level || 4));
    if (w === null || l < w) w = l;
  }
  return w === null ? 'none' : String(w);
}
function stateText(d) { return d.state + (d.state === 'offline' && d.reason ? ': ' + d.reason : ''); }

function card(d) {
  const id = 'card-' + d.data_id;
  let c = document.getElementById(id);
  if (!c) {
    c = el('article', 'card');
    c.id = id;
    const h = el('h2');
    const a = el('a');
    a.href = '#device-' + d.data_id;
    h.append(a, ' ', el('span', 'state'));
    c.append(h, el('span', 'alarm-count'), el('dl', 'main'), el('div', 'round'));
    document.getElementById('overview').append(c);
  }
  const link = c.querySelector('h2 a');
  link.textContent = name(d);
  link.title = 'data id ' + d.data_id + (d.tags ? ', ' + tagsText(d) : '');
  const st = c.querySelector('.state');
  st.textContent = stateText(d);
  st.dataset.state = c.dataset.state = d.state;
  c.dataset.level = worst(d.alarms);
  const n = d.alarms.length;
  const count = c.querySelector('.alarm-count');
  count.textContent = n === 0 ? 'no alarms' : n + (n === 1 ? ' alarm' : ' alarms') + ' raised';
  count.dataset.level = c.dataset.level;
  const dl = c.querySelector('dl.main');
  dl.replaceChildren();
  for (const [key, label] of CARD) {
    const r = d.readings.find(x => x.key === key);
    if (!r) continue;
    const dt = el('dt', '', label);
    dt.title = key;
    const dd = el('dd', '', show(r.value) + (r.unit ? ' ' + r.unit : ''));
    dd.dataset.key = key;
    dl.append(dt, dd);
  }
  c.querySelector('.round').textContent = d.round ? 'round ' + d.round + ' at ' + when(d.time) : 'no round yet';
}

function section(d) {
  const id = 'device-' + d.data_id;
  let s = document.getElementById(id);
  if (s) return s;
  s = el('section', 'device');
  s.id = id;
  const h = el('h2');
  h.append(el('span', 'name'), ' ', el('span', 'ident'), ' ', el('span', 'state'));
  const th = el('h3', '', 'Trends');
  const ranges = el('span', 'ranges');
  for (const [m, label] of RANGES) {
    const b = el('button', '', label);
    b.type = 'button';
    b.dataset.minutes = m;
    b.addEventListener('click', () => { minutes = m; lastTrend = 0; syncRanges(); refreshTrends(); });
    ranges.append(b);
  }
  th.append(ranges);
  s.append(h, el('div', 'tags'), el('div', 'round'), el('table', 'readings'), el('h3', '', 'Active alarms'),
           el('ul', 'alarms'), th, el('div', 'trends'));
  document.getElementById('devices').append(s);
  syncRanges();
  return s;
}

function syncRanges() {
  for (const b of document.querySelectorAll('.ranges button'))
    b.setAttribute('aria-pressed', String(Number(b.dataset.minutes) === minutes));
}

function render(d) {
  card(d);
  const s = section(d);
  s.querySelector('.name').textContent = d.name || '';
  s.querySelector('.ident').textContent = 'data id ' + d.data_id;
  s.querySelector('.tags').textContent = tagsText(d);
  const st = s.querySelector('.state');
  st.textContent = stateText(d);
  st.dataset.state = s.dataset.state = d.state;
  s.querySelector('.round').textContent = d.round
    ? 'round ' + d.round + ' at ' + when(d.time) + ' (' + Math.round(d.round_ms) + ' ms on the line)'
    : 'no round yet';
  const raised = new Map();
  for (const a of d.alarms) if (!raised.has(a.key)) raised.set(a.key, []);
  for (const a of d.alarms) raised.get(a.key).push(a);
  const t = s.querySelector('table.readings');
  t.replaceChildren();
  for (const r of d.readings) {
    const tr = el('tr');
    tr.dataset.key = r.key;
    const key = el('td', 'key', r.key);
    const alarms = raised.get(r.key);
    if (alarms) {
      tr.classList.add('alarm');
      tr.dataset.level = worst(alarms);
      key.append(el('span', 'flag', 'alarm, level ' + tr.dataset.level));
    }
    tr.append(key, el('td', 'value', show(r.value)), el('td', 'unit', r.unit));
    t.append(tr);
  }
  const ul = s.querySelector('ul.alarms');
  ul.replaceChildren();
  for (const a of d.alarms) {
    const unit = unitOf(d, a.key);
    let text = a.key + ': ' + show(a.value) + unit + ', level ' + a.level;
    if (typeof a.threshold === 'number') text += ', threshold ' + show(a.threshold) + unit;
    text += ', since ' + when(a.time);
    const li = el('li', 'alarm', text);
    li.title = a.message;
    li.dataset.signal = a.signal_id;
    li.dataset.level = worst([a]);
    ul.append(li);
  }
  if (d.alarms.length === 0) ul.append(el('li', 'none', 'none'));
}

// No answer from velko-host: what the page shows is no longer known to be true.
function stale() {
  const since = lastAnswer === null ? 'the start' : clock(lastAnswer);
  for (const e of document.querySelectorAll('.card, section.device')) {
    e.dataset.state = 'stale';
    const st = e.querySelector('.state');
    st.dataset.state = 'stale';
    st.textContent = 'stale';
    st.title = 'no answer from velko-host since ' + since;
  }
  const status = document.getElementById('status');
  status.dataset.state = 'stale';
  status.textContent = 'no answer from velko-host since ' + since;
}

async function fetchJson(url) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ANSWER_MS);
  try {
    const r = await fetch(url, {signal: ctl.signal, cache: 'no-store'});
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return await r.json();
  } finally {
    clearTimeout(timer);
  }
}

function chartOf(d, key) {
  const box = section(d).querySelector('.trends');
  let f = box.querySelector('figure[data-key="' + CSS.escape(key) + '"]');
  if (!f) {
    f = el('figure', 'trend');
    f.dataset.key = key;
    f.append(el('figcaption'), el('div', 'chart'));
    box.append(f);
  }
  return f;
}

function drawTrend(d, key, j) {
  const f = chartOf(d, key);
  f.querySelector('figcaption').textContent = key + (j.unit ? ' (' + j.unit + ')' : '') + ', ' +
    (RANGES.find(r => r[0] === minutes) || [0, minutes + ' min'])[1] + ', time in ' + zoneText();
  const box = f.querySelector('.chart');
  const thresholds = d.alarms.filter(a => a.key === key && typeof a.threshold === 'number')
                             .map(a => a.threshold);
  const rows = [];
  let lo = Infinity, hi = -Infinity, prev = null;
  for (const p of j.points) {
    if (p === null) {
      if (prev !== null) rows.push([new Date(shifted(prev) + 1), null]);
      continue;
    }
    rows.push([new Date(shifted(p[0])), [p[1], p[2], p[3]]]);
    lo = Math.min(lo, p[1]);
    hi = Math.max(hi, p[3]);
    prev = p[0];
  }
  if (typeof Dygraph === 'undefined' || rows.length === 0) {
    if (box.chart) { box.chart.destroy(); box.chart = null; }
    box.replaceChildren(el('div', 'empty', typeof Dygraph === 'undefined'
      ? 'the charting library is missing (libjs-dygraphs)' : 'no rounds in this range'));
    return;
  }
  for (const t of thresholds) { lo = Math.min(lo, t); hi = Math.max(hi, t); }
  const margin = hi > lo ? (hi - lo) * 0.08 : Math.max(Math.abs(hi) * 0.01, 1);
  const opts = {
    file: rows,
    dateWindow: [shifted(j.start_ms), shifted(j.end_ms)],
    valueRange: [lo - margin, hi + margin],
    xlabel: 'time, ' + zoneText(),
  };
  box.thresholds = thresholds;
  if (box.chart) {
    box.chart.updateOptions(opts);
    return;
  }
  box.replaceChildren();
  box.chart = new Dygraph(box, rows, Object.assign(opts, {
    labels: ['time', key],
    customBars: true,
    labelsUTC: true,     // the times are shifted to the unit's clock
    drawPoints: true,
    pointSize: 2,
    connectSeparatedPoints: false,
    colors: ['#1565c0'],
    ylabel: j.unit || '',
    xLabelHeight: 14,
    yLabelWidth: 14,
    axes: {y: {axisLabelWidth: 44}, x: {pixelsPerLabel: 70}},
    gridLineColor: '#ddd',
    legend: 'onmouseover',
    legendFormatter: data => {
      if (data.x === undefined || data.x === null) return '';
      const s = data.series[0];
      const v = s && s.yHTML !== undefined ? s.y : null;
      const text = clockOfShifted(data.x, true) + '  ' + (v === null || v === undefined ? '-' : show(v)) +
                   (j.unit ? ' ' + j.unit : '');
      return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    },
    underlayCallback: (ctx, area, g) => {
      ctx.save();
      ctx.strokeStyle = '#c62828';
      ctx.fillStyle = '#c62828';
      ctx.setLineDash([6, 4]);
      ctx.font = '11px sans-serif';
      for (const t of box.thresholds || []) {
        const y = g.toDomYCoord(t);
        ctx.beginPath();
        ctx.moveTo(area.x, y);
        ctx.lineTo(area.x + area.w, y);
        ctx.stroke();
        ctx.fillText('threshold ' + show(t) + (j.unit ? ' ' + j.unit : ''), area.x + 4, y - 3);
      }
      ctx.restore();
    },
  }));
}

async function refreshTrends() {
  lastTrend = Date.now();
  for (const d of devices) {
    for (const key of trendKeys) {
      try {
        const j = await fetchJson('/api/trend?id=' + d.data_id + '&key=' + encodeURIComponent(key) +
                                  '&minutes=' + minutes);
        drawTrend(d, key, j);
      } catch (e) {
        // the next round of polling tries again
      }
    }
  }
}

function forgetGone(ids) {
  for (const e of document.querySelectorAll('.card, section.device')) {
    const id = Number(e.id.replace(/^(card|device)-/, ''));
    if (!ids.has(id)) e.remove();
  }
}

async function poll() {
  try {
    const j = await fetchJson('/api/devices');
    lastAnswer = Date.now();
    if (j.zone) zone = j.zone;
    trendKeys = j.trend_keys;
    if (minutes === null) {
      // The site's own reach is a choice of its own, and the first one shown.
      minutes = j.trend_minutes;
      if (!RANGES.some(r => r[0] === minutes)) {
        const label = minutes % 1440 === 0 ? minutes / 1440 + ' d'
                    : minutes % 60 === 0 ? minutes / 60 + ' h' : minutes + ' min';
        RANGES.push([minutes, label]);
        RANGES.sort((a, b) => a[0] - b[0]);
      }
    }
    devices = j.devices;
    for (const d of devices) render(d);
    forgetGone(new Set(devices.map(d => d.data_id)));
    const status = document.getElementById('status');
    status.dataset.state = 'live';
    status.textContent = devices.length + (devices.length === 1 ? ' meter' : ' meters');
    document.getElementById('clock').textContent = 'updated ' + clock(lastAnswer) + ' ' + zoneText();
    if (Date.now() - lastTrend >= TREND_MS) await refreshTrends();
  } catch (e) {
    stale();
  }
  setTimeout(poll, POLL_MS);
}
addEventListener('resize', () => {
  for (const b of document.querySelectorAll('.chart')) if (b.chart) b.chart.resize();
});
poll();
)js";

}  // namespace velko_sinks
