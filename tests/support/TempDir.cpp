/*
 * Creates a uniquely named folder under /tmp, reads test files back from it and deletes the whole
 * tree on destruction.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir()
{
    char name[] = "/tmp/korvo-test-XXXXXX";
    if (mkdtemp(name))
        path_ = name;
}

TempDir::~TempDir()
{
    // An empty path means mkdtemp() failed and there is nothing to remove.
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

bool TempDir::exists(const std::string &name) const
{
    return std::filesystem::exists(file(name));
}

std::vector<uint8_t> TempDir::read(const std::string &name) const
{
    std::ifstream f(file(name), std::ios::binary);
    // When the file did not open, the first iterator already equals the end, giving an empty
    // vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string TempDir::readText(const std::string &name) const
{
    std::vector<uint8_t> bytes = read(name);
    return std::string(bytes.begin(), bytes.end());
}
