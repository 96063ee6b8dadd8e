// What the system tests share: the bound of one wait for the server, and whole-file reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace SystemTest
{
// Bound of one wait for the server (start, answer, exit); waits end as soon as it is there.
constexpr auto kTimeLimit = std::chrono::seconds(60);

// A whole file as text; empty when it cannot be read.
inline std::string ReadText(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A whole file as bytes; empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(std::filesystem::path const& path)
{
    std::string const text = ReadText(path);
    return {text.begin(), text.end()};
}
} // namespace SystemTest
