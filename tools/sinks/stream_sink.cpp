#include "tools/sinks/stream_sink.h"

namespace velko_sinks {

StreamSink::StreamSink(std::FILE* main, std::FILE* diagnostics) : main_(main), diag_(diagnostics) {}

void StreamSink::putMain(const std::string& text)
{
    if (broken_) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), main_) != text.size() || std::fflush(main_) != 0) {
        broken_ = true;
    }
}

void StreamSink::putDiag(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), diag_);
    std::fflush(diag_);
}

void StreamSink::noticeLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag(line + "\n");
}

void StreamSink::warningLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag("velko-host: " + line + "\n");
}

bool StreamSink::broken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

}  // namespace velko_sinks
