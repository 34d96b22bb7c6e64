// Captures what the code under test writes to standard output, as lines.
// googletest prints its failure messages to standard output too: when an
// assertion fails while the capture runs, what was captured is written out
// again when the capture ends, so the failure says what it saw.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

class StdoutCapture {
public:
    StdoutCapture() : failuresBefore_(failures()) { testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!done_) {
            end();
        }
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns the lines written, without their newlines.
    std::vector<std::string> lines()
    {
        std::istringstream in(end());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    // Failed assertions of the running test so far.
    static int failures()
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr) {
            return 0;
        }
        const testing::TestResult* result = test->result();
        int failed = 0;
        for (int i = 0; i < result->total_part_count(); ++i) {
            failed += result->GetTestPartResult(i).failed() ? 1 : 0;
        }
        return failed;
    }

    std::string end()
    {
        done_ = true;
        std::string text = testing::internal::GetCapturedStdout();
        if (failures() > failuresBefore_) {
            std::fprintf(stdout, "---- standard output captured while the test failed:\n%s----\n",
                         text.c_str());
            std::fflush(stdout);
        }
        return text;
    }

    int failuresBefore_;
    bool done_ = false;
};
