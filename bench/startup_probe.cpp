// Starts the app exactly as the product does and reports its first painted frame.

#include "app/startup.h"
#include "first_frame.h"

int main(int argc, char** argv) {
    first_frame::Probe probe;
    return pelk_desktop::app::run(argc, argv, [&probe](QWidget&) { qApp->installEventFilter(&probe); });
}
