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
        : path_(make_folder()),
          home_("HOME", path_.string()),
          config_home_("XDG_CONFIG_HOME", std::nullopt),
          data_home_("XDG_DATA_HOME", std::nullopt) {}
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder per-user settings folders go in, the program's data folder within it.
    std::filesystem::path settings_root() const { return path_ / SETTINGS_IN_HOME; }
    std::filesystem::path data_dir() const { return settings_root() / "pelk-desktop"; }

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
    ScopedEnv home_;
    // The home alone decides where settings and the trash go, whatever the machine running
    // the tests sets.
    ScopedEnv config_home_;
    ScopedEnv data_home_;
};

// A fresh folder used as $XDG_RUNTIME_DIR for the life of the object, so the program's
// runtime files (its locks) land outside the home a test looks at.
class TempRuntimeDir {
public:
    TempRuntimeDir() : path_(make_folder()), runtime_("XDG_RUNTIME_DIR", path_.string()) {}
    ~TempRuntimeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRuntimeDir(const TempRuntimeDir&) = delete;
    TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The program's own folder within it.
    std::filesystem::path ours() const { return path_ / "pelk-desktop"; }

private:
    static std::filesystem::path make_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelk-runtime-XXXXXX").string();
        return mkdtemp(pattern.data());
    }

    std::filesystem::path path_;
    ScopedEnv runtime_;
};
