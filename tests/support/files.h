#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

// Plain file helpers for checking what the code under test left on disk.
namespace test_files {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Everything below `dir` without following links: relative path → "dir", "link → target"
// or "file: " and the bytes. Two equal trees hold the same things.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
    namespace stdfs = std::filesystem;
    std::map<std::string, std::string> tree;
    if (!stdfs::exists(stdfs::symlink_status(dir))) return tree;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
        const std::string name = stdfs::relative(entry.path(), dir).generic_string();
        if (entry.is_symlink())
            tree[name] = "link → " + stdfs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "dir";
        else
            tree[name] = "file: " + read_bytes(entry.path());
    }
    return tree;
}

// A folder that discovery takes for a ComfyUI installation: custom_nodes plus main.py.
inline std::filesystem::path make_comfy_root(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "custom_nodes");
    write_bytes(dir / "main.py", "");
    return dir;
}

inline std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::mask;
}

// Sets the process umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

}  // namespace test_files
