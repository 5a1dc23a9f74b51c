// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    bool exists(const std::string &name) const;
    // The bytes of a file in the folder (empty when it is missing).
    std::vector<uint8_t> read(const std::string &name) const;
    std::string readText(const std::string &name) const;

private:
    std::string path_;
};
