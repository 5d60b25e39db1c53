#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "support/scoped_env.h"
#include "support/system_texts.h"

// A fresh temporary folder used as $HOME for the life of the object; the previous
// $HOME comes back and the folder is removed afterwards.
class TempHome {
public:
    TempHome()
        : path_(make_folder()), runtime_root_(make_folder()), home_("HOME", path_.string()),
          config_home_("XDG_CONFIG_HOME", std::nullopt), data_home_("XDG_DATA_HOME", std::nullopt),
          state_home_("XDG_STATE_HOME", std::nullopt), cache_home_("XDG_CACHE_HOME", std::nullopt),
          runtime_home_("XDG_RUNTIME_DIR", runtime_root_.string()) {}
    ~TempHome() {
        for (const auto& folder : {path_, runtime_root_}) {
            std::error_code ignored;
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                         ignored);
            std::filesystem::remove_all(folder, ignored);
        }
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder per-user settings folders go in, the program's data folder within it.
    std::filesystem::path settings_root() const { return path_ / SETTINGS_IN_HOME; }
    std::filesystem::path data_dir() const { return settings_root() / "pelk-desktop"; }
    // $XDG_RUNTIME_DIR, a folder of its own (0700) outside the home, and the program's
    // runtime folder within it.
    const std::filesystem::path& runtime_root() const { return runtime_root_; }
    std::filesystem::path runtime_dir() const { return runtime_root_ / "pelk-desktop"; }

    // Writes a file with exactly these bytes into the data folder, creating the folder.
    void put(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(data_dir());
        std::ofstream(data_dir() / name, std::ios::binary) << bytes;
    }

private:
    static std::filesystem::path make_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelk-home-XXXXXX").string();
        return mkdtemp(pattern.data());
    }

    std::filesystem::path path_;
    std::filesystem::path runtime_root_;
    ScopedEnv home_;
    // The home alone decides where settings, logs and the trash go, whatever the machine
    // running the tests sets.
    ScopedEnv config_home_;
    ScopedEnv data_home_;
    ScopedEnv state_home_;
    ScopedEnv cache_home_;
    ScopedEnv runtime_home_;
};
