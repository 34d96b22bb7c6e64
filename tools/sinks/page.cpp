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

const std::vector<const char*> kMainReadings = {
    "A相电压",        "B相电压",      "C相电压",      "A相电流",      "B相电流",      "C相电流",
    "A相有功功率",    "B相有功功率",  "C相有功功率",  "A相功率因数",  "B相功率因数",  "C相功率因数",
    "L12线电压",      "L23线电压",    "L31线电压",    "总有功功率",   "总功率因数",   "频率",
    "三相有功总电能", "第一路温度值", "第一路湿度值", "第二路温度值", "第二路湿度值",
};

std::string deviceJson(const DeviceView& d, bool fullSnapshot)
{
    std::string out;
    velko_wire::JsonWriter w(out);
    w.beginObject().field("data_id", d.dataId).field("state", velko_events::stateText(d.state));
    if (!d.stateReason.empty()) {
        w.field("reason", d.stateReason);
    }
    w.field("round", d.round).field("time", d.time).key("round_ms");
    velko_wire::roundMsValue(w, d.roundMs);
    const Json::Value& meterTime = d.snapshot["更新时间"];
    if (meterTime.isString()) {
        w.field("meter_time", meterTime.asString());
    }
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
            if (const Json::Value* v = d.snapshot.find(key, key + std::strlen(key))) {
                velko_wire::readingValue(w, r, *v);
            } else {
                w.null();
            }
            w.endObject();
        }
        w.endArray();
    }
    w.key("alarms").beginArray();
    for (const auto& a : d.alarms) {
        // What the raise said: when, at which value and why.
        w.beginObject().field("time", a.raised.time);
        velko_wire::alarmMembers(w, a.raised);
        if (const auto threshold = alarmThreshold(a.raised.message)) {
            w.field("threshold", *threshold);
        }
        w.endObject();
    }
    w.endArray().endObject();
    return out;
}

std::vector<HistoryPoint> historyPoints(const std::vector<velko_store::HistoryRow>& rows,
                                        const std::string& key, int minutes,
                                        std::size_t maxPoints)
{
    const velko_wire::Reading* reading = velko_wire::readingByKey(key);
    const presentation::SnapshotKey* source =
        reading != nullptr ? &presentation::kSnapshotKeys[velko_wire::readingIndex(*reading)]
                           : nullptr;
    if (source == nullptr || (source->kind != presentation::KeyKind::Raw &&
                              source->kind != presentation::KeyKind::Scaled)) {
        throw std::invalid_argument("\"" + key + "\" is not a numeric reading");
    }
    std::vector<HistoryPoint> all;
    std::int64_t newest = -1;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::int64_t t = isoSeconds(it->time);
        if (newest < 0) {
            newest = t;
        }
        if (t >= 0 && newest >= 0 && newest - t > 60LL * minutes) {
            break;
        }
        if (it->record.size() != acquisition::kSize) {
            continue;  // a damaged row: leave a gap in the plot
        }
        velko_Data_t record;
        std::memcpy(&record, it->record.data(), sizeof record);
        // The number as the snapshot has it, without building the snapshot.
        all.push_back({it->id, it->time, presentation::keyValue(*source, record).real});
    }
    std::reverse(all.begin(), all.end());
    if (maxPoints < 2 || all.size() <= maxPoints) {
        return all;
    }
    std::vector<HistoryPoint> thin;
    const double step = static_cast<double>(all.size() - 1) / static_cast<double>(maxPoints - 1);
    for (std::size_t i = 0; i < maxPoints; ++i) {
        thin.push_back(all[static_cast<std::size_t>(static_cast<double>(i) * step + 0.5)]);
    }
    return thin;
}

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
            velko_wire::readingValue(w, *r, Json::Value(p.value));
        } else {
            w.value(p.value);
        }
        w.endObject();
    }
    w.endArray().endObject();
    return out;
}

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
        if (p.gapBefore) {
            w.null();
        }
        w.beginArray().value(p.time * 1000).value(p.low).value(p.last).value(p.high).endArray();
    }
    w.endArray().endObject();
    return out;
}

std::optional<double> alarmThreshold(const std::string& message)
{
    static const std::string kMark = "阈值:";
    const auto at = message.rfind(kMark);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string text = message.substr(at + kMark.size());
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

const char kPageHtml[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>velko-host</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header><h1>velko-host</h1><span id="updated">connecting…</span></header>
<main id="devices"></main>
</body>
</html>
)";

const char kPageStyle[] =
    R"(body { font-family: sans-serif; margin: 1em; background: #fafafa; color: #222; }
header { display: flex; gap: 1em; align-items: baseline; }
section.device { background: #fff; border: 1px solid #ccc; border-radius: 4px; padding: 0.5em 1em; margin-bottom: 1em; }
.state { font-weight: bold; padding: 0 0.4em; border-radius: 3px; }
.state[data-state="online"] { background: #c8efc8; }
.state[data-state="offline"] { background: #f6c0c0; }
.state[data-state="unknown"] { background: #ddd; }
table.readings { border-collapse: collapse; }
table.readings td { padding: 0 0.6em; border-bottom: 1px solid #eee; }
table.readings td.value { text-align: right; font-variant-numeric: tabular-nums; }
ul.alarms li { color: #a00; }
.trends { display: flex; flex-wrap: wrap; gap: 0.5em; }
svg.trend { background: #fff; border: 1px solid #ddd; }
svg.trend .frame { fill: none; stroke: #bbb; }
svg.trend .line { fill: none; stroke: #1565c0; stroke-width: 1.5; }
svg.trend text { font-size: 10px; fill: #555; }
svg.trend .title { font-size: 12px; fill: #222; }
)";

// Polls /api/devices every two seconds and the trends every ten; every
// text goes in through textContent, and the SVG is the server's own.
const char kPageScript[] = R"('use strict';
const POLL_MS = 2000, TREND_MS = 10000;
let trendKeys = [];
let lastTrend = 0;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function show(v) {
  if (v === null || v === undefined) return '-';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : v.toFixed(3).replace(/0+$/, '').replace(/\.$/, '');
  return String(v);
}

function section(id) {
  let s = document.getElementById('device-' + id);
  if (s) return s;
  s = el('section', 'device');
  s.id = 'device-' + id;
  const h = el('h2');
  h.append('Device ' + id + ' ');
  const st = el('span', 'state');
  h.append(st);
  s.append(h);
  s.append(el('div', 'round'));
  s.append(el('table', 'readings'));
  s.append(el('h3', '', 'Active alarms'));
  s.append(el('ul', 'alarms'));
  s.append(el('div', 'trends'));
  document.getElementById('devices').append(s);
  return s;
}

function render(d) {
  const s = section(d.data_id);
  const st = s.querySelector('.state');
  st.textContent = d.state + (d.reason ? ' (' + d.reason + ')' : '');
  st.dataset.state = d.state;
  s.querySelector('.round').textContent =
    'round ' + d.round + ' at ' + d.time + ' (' + Math.round(d.round_ms) + ' ms on the line)';
  const t = s.querySelector('table.readings');
  t.replaceChildren();
  for (const r of d.readings) {
    const tr = el('tr');
    tr.dataset.key = r.key;
    tr.append(el('td', 'key', r.key), el('td', 'value', show(r.value)), el('td', 'unit', r.unit));
    t.append(tr);
  }
  const ul = s.querySelector('ul.alarms');
  ul.replaceChildren();
  for (const a of d.alarms) {
    const li = el('li', 'alarm', a.name + ': ' + a.value + ' (level ' + a.level + ', ' + a.message + ', since ' + a.time + ')');
    li.dataset.signal = a.signal_id;
    ul.append(li);
  }
  if (d.alarms.length === 0) ul.append(el('li', 'none', 'none'));
}

async function trends(d) {
  const box = section(d.data_id).querySelector('.trends');
  for (const key of trendKeys) {
    const r = await fetch('/api/trend.svg?id=' + d.data_id + '&key=' + encodeURIComponent(key));
    if (!r.ok) continue;
    let holder = box.querySelector('div[data-key="' + CSS.escape(key) + '"]');
    if (!holder) {
      holder = el('div', 'plot');
      holder.dataset.key = key;
      box.append(holder);
    }
    const doc = new DOMParser().parseFromString(await r.text(), 'image/svg+xml');
    holder.replaceChildren(document.importNode(doc.documentElement, true));
  }
}

async function poll() {
  try {
    const r = await fetch('/api/devices');
    const j = await r.json();
    trendKeys = j.trend_keys;
    for (const d of j.devices) render(d);
    const now = Date.now();
    if (now - lastTrend >= TREND_MS) {
      lastTrend = now;
      for (const d of j.devices) await trends(d);
    }
    document.getElementById('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById('updated').textContent = 'no answer from velko-host';
  }
  setTimeout(poll, POLL_MS);
}
poll();
)";

}  // namespace velko_sinks
