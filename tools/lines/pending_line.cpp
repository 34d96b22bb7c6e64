/*
 * Stands in for a line until reopen() manages to open it, then forwards calls to it. The setters
 * keep each value as well as passing it on, so that reopen() can give the latest ones to the new
 * line. The mutex covers interrupt(), resume() and the moment the new line is put in place.
 */
#include "tools/lines/pending_line.h"

namespace velko_lines {

PendingLine::PendingLine(const LineSettings& settings)
    : settings_(settings), identity_(identifyLine(settings.port))
{
}

void PendingLine::setSlave(int slave)
{
    slave_ = slave;
    if (line_) {
        line_->setSlave(slave);
    }
}

void PendingLine::setTimeout(int ms)
{
    timeoutMs_ = ms;
    if (line_) {
        line_->setTimeout(ms);
    }
}

void PendingLine::setReadFunction(std::uint8_t function)
{
    readFunction_ = function;
    if (line_) {
        line_->setReadFunction(function);
    }
}

Exchange PendingLine::perform(const SPModbus::Request& request)
{
    if (line_) {
        return line_->perform(request);
    }
    return failedExchange(velko_rtu::Failure::LineLost, "the line is not open");
}

void PendingLine::interrupt()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (line_) {
        line_->interrupt();
    }
}

void PendingLine::resume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
    if (line_) {
        line_->resume();
    }
}

void PendingLine::reopen()
{
    if (line_) {
        line_->reopen();
        return;
    }
    // Opened and set up outside the mutex, so that interrupt() need not wait for a slow connect.
    // If openLine() throws, line_ stays empty and the next reopen() tries again.
    std::unique_ptr<Line> opened = openLine(settings_);
    opened->setSlave(slave_);
    opened->setTimeout(timeoutMs_);
    opened->setReadFunction(readFunction_);
    std::lock_guard<std::mutex> lock(mutex_);
    // An interrupt that came while it was being opened holds for it too.
    if (interrupted_) {
        opened->interrupt();
    }
    line_ = std::move(opened);
}

void PendingLine::close()
{
    if (line_) {
        line_->close();
    }
}

}  // namespace velko_lines
