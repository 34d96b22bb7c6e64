// A fresh temporary directory made the working directory for the lifetime of
// the object, so code that reads ./ini/ sees only what a test puts there.
#pragma once

#include "tests/support/temp_dir.h"

#include <filesystem>

class TempWorkDir : public TempDir {
public:
    TempWorkDir() : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path());
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }

private:
    std::filesystem::path previous_;
};
