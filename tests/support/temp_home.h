#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

// A fresh temporary folder used as $HOME for the life of the object; the previous
// $HOME comes back and the folder is removed afterwards.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelk-home-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        else unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data_dir() const { return path_ / "Library/Application Support/pelk-desktop"; }

    // Writes a file with exactly these bytes into the data folder, creating the folder.
    void put(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(data_dir());
        std::ofstream(data_dir() / name, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
};
