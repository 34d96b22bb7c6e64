// A fresh temporary directory made the working directory for the lifetime of
// the object, so code that reads ./ini/ sees only what a test puts there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempWorkDir {
public:
    TempWorkDir() : previous_(std::filesystem::current_path())
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

    // Writes a file at a path relative to the directory, making its parents.
    void write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path p = dir_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            throw std::runtime_error("cannot write " + p.string());
        }
    }
    void remove(const std::string& relative) const { std::filesystem::remove_all(dir_ / relative); }

private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};
