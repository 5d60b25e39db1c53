// The bare twin of the start-up probe: a Qt window with one Chinese label and nothing of the
// program, which reports its first painted frame the same way. What the program's start-up
// costs is measured against it.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "first_frame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    first_frame::Probe probe;
    app.installEventFilter(&probe);
    QWidget window;
    window.resize(1000, 700);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("登录以继续")));
    window.show();
    return app.exec();
}
