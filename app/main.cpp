#include "frmmain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    FrmMain frm;
    frm.Load();
    frm.show();
    return app.exec();
}
