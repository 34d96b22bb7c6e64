/*
 * Writes lines to two C streams, dropping those below the configured level before a string is
 * built or a lock taken. The line methods take the mutex themselves, while putMain and putDiag
 * expect the caller to hold it. Since std::mutex is not recursive, code that holds it must not
 * call a line method.
 */
#include "tools/sinks/stream_sink.h"

namespace velko_sinks {

StreamSink::StreamSink(std::FILE* main, std::FILE* diagnostics, velko_common::LogSettings log)
    : main_(main), diag_(diagnostics), log_(log)
{
}

void StreamSink::putMain(const std::string& text)
{
    if (broken_) {
        return;
    }
    // fwrite may only fill the buffer, so the flush is what brings a closed pipe to light; from
    // then on the main stream is left alone.
    if (std::fwrite(text.data(), 1, text.size(), main_) != text.size() || std::fflush(main_) != 0) {
        broken_ = true;
    }
}

void StreamSink::putDiag(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), diag_);
    std::fflush(diag_);
}

void StreamSink::noticeLine(const std::string& line, Priority priority)
{
    if (!log_.shows(priority)) {
        return;
    }
    const std::string text = log_.prefix(priority) + line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag(text);
}

void StreamSink::warningLine(const std::string& line)
{
    if (!log_.shows(Priority::Warning)) {
        return;
    }
    const std::string text = log_.prefix(Priority::Warning) + "velko-host: " + line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag(text);
}

void StreamSink::eventLine(Priority priority, const std::string& line)
{
    if (!log_.shows(priority)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_.journal) {
        putDiag(log_.prefix(priority) + line + "\n");
    } else {
        putMain(line + "\n");
    }
}

bool StreamSink::broken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

}  // namespace velko_sinks
