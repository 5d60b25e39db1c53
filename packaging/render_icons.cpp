// Renders the program's icon for installation, at build time:
//   render-icons hicolor <dir>   <dir>/<N>x<N>/apps/ai.pelk.desktop.png and scalable/apps/ai.pelk.desktop.svg
//   render-icons iconset <dir>   <dir>/icon_<N>x<N>[@2x].png, the input of macOS's iconutil
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <QGuiApplication>
#include <QImage>
#include <QString>

#include "core/assets.h"
#include "core/product.h"
#include "icon/app_icon.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int HICOLOR_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
// Each side is drawn twice, at its own size and doubled, so 512 also gives an image of 1024
// pixels.
constexpr int ICONSET_SIZES[] = {16, 32, 128, 256, 512};

// Creates the missing parent folders itself, so callers pass only the final path. A failed image
// write returns false, while a folder that cannot be created throws.
bool save(const QImage& image, const stdfs::path& file) {
    stdfs::create_directories(file.parent_path());
    if (image.save(QString::fromStdString(file.string()), "PNG")) return true;
    std::fprintf(stderr, "render-icons: could not write %s\n", file.c_str());
    return false;
}

// Stops at the first PNG that fails, leaving the sizes already written in place.
bool write_hicolor(const stdfs::path& dir) {
    const std::string name = std::string(pelk_desktop::APP_ID);
    for (const int side : HICOLOR_SIZES) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        if (!save(pelk_desktop::icon::render(side), dir / size / "apps" / (name + ".png"))) return false;
    }
    const stdfs::path scalable = dir / "scalable" / "apps" / (name + ".svg");
    // The output stream creates no folders, so this one must exist before the SVG is opened.
    stdfs::create_directories(scalable.parent_path());
    std::ofstream(scalable, std::ios::binary) << pelk_desktop::assets::app_icon_svg();
    return true;
}

bool write_iconset(const stdfs::path& dir) {
    for (const int side : ICONSET_SIZES) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        if (!save(pelk_desktop::icon::render(side), dir / ("icon_" + size + ".png"))) return false;
        if (!save(pelk_desktop::icon::render(side * 2), dir / ("icon_" + size + "@2x.png"))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "hicolor" && std::string_view(argv[1]) != "iconset")) {
        std::fprintf(stderr, "usage: render-icons hicolor|iconset <dir>\n");
        return 2;
    }
    // Drawing needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin in this constructor, so the variable has to be set before it.
    // The arguments are checked earlier still, and wrong usage returns 2 without starting Qt.
    QGuiApplication toolkit(argc, argv);
    const stdfs::path dir = argv[2];
    const bool written = std::string_view(argv[1]) == "hicolor" ? write_hicolor(dir) : write_iconset(dir);
    return written ? 0 : 1;
}
